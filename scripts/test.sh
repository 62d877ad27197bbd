#!/usr/bin/env bash
# Builds keystrel and runs every test: unit, integration (a real nats-server started by the
# tests themselves, the Vault stand-in) and end-to-end (the real build/keystrel).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
