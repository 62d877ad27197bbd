#!/usr/bin/env bash
# Builds keystrel and runs every test: unit, integration (a real nats-server started by the
# tests themselves, the Vault stand-in) and end-to-end (the real build/keystrel).
#
# scripts/test.sh --sanitize builds everything again with AddressSanitizer (leak checks
# included) and UndefinedBehaviorSanitizer in build-asan and runs the suite there, keystrel's
# own processes in the end-to-end tests included; any report fails the test that caused it.
#
# scripts/test.sh --image builds the container image (scripts/build-image.sh, with buildah) and
# runs the tests labelled "image" against it: the image's own programs, run as its user. The
# other modes leave those tests out.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
if [ "${1:-}" = "--image" ]; then
  ./scripts/install-deps.sh image
  KEYSTREL_IMAGE_BUILDER=buildah ./scripts/build-image.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target image_tests
  # The image was just built: a test that finds none fails instead of skipping.
  KEYSTREL_IMAGE_REQUIRED=1 ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 \
    -L image
  exit
fi
if [ "${1:-}" = "--sanitize" ]; then
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # -O1 -g1: what the sanitizers need for usable reports, and a third less compile time than
  # -O2 -g; assertions stay on.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTREL_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE image
  exit
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -LE image
