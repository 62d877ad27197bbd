#!/usr/bin/env bash
# Builds keystrel and runs its tests, with compiler warnings as errors (KEYSTREL_WERROR). One
# mode at a time:
#
# scripts/test.sh builds everything in build and runs every test: unit, integration (a real
# nats-server started by the tests themselves, the Vault stand-in), end-to-end (the real
# build/keystrel), reliability and documentation checks.
#
# scripts/test.sh --unit is the fast lane: it builds only the unit tests (the tests labelled
# "unit": no nats-server, no keystrel process, no documentation checks) in build and runs them.
#
# scripts/test.sh --sanitize builds everything again with AddressSanitizer (leak checks
# included) and UndefinedBehaviorSanitizer in build-asan and runs the suite there, keystrel's
# own processes in the end-to-end tests included; any report fails the test that caused it.
#
# scripts/test.sh --image builds the container image (scripts/build-image.sh, with buildah) and
# runs the tests labelled "image" against it: the image's own programs, run as its user. The
# other modes leave those tests out.
#
# Each test's time-out is set by its labels in cmake/keystrel.cmake (twice as long in the
# sanitizer build). KEYSTREL_JOBS sets the parallel build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  "" | --unit | --sanitize | --image) ;;
  *) echo "usage: $0 [--unit | --sanitize | --image]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh

jobs=${KEYSTREL_JOBS:-$(nproc)}
# configure DIR [CMAKE_ARGS...]: the build type and warning settings of every mode.
configure() { cmake -S . -B "$@" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTREL_WERROR=ON >/dev/null; }

case "$mode" in
  --image)
    KEYSTREL_IMAGE_BUILDER=buildah ./scripts/build-image.sh  # installs buildah itself
    configure build
    cmake --build build -j "$jobs" --target image_tests
    # The image was just built: a test that finds none fails instead of skipping.
    KEYSTREL_IMAGE_REQUIRED=1 ctest --test-dir build --output-on-failure -j "$jobs" -L image
    ;;
  --unit)
    configure build
    cmake --build build -j "$jobs" --target unit_tests
    ctest --test-dir build --output-on-failure -j "$jobs" -L '^unit$'
    ;;
  --sanitize)
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # -O1 -g1: what the sanitizers need for usable reports, and a third less compile time than
    # -O2 -g; assertions stay on. The test programs share a precompiled header here: the
    # default build compiles each of them on its own includes.
    configure build-asan -DKEYSTREL_SANITIZE=ON -DKEYSTREL_PCH=ON \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
    cmake --build build-asan -j "$jobs"
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE image
    ;;
  *)
    configure build
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs" -LE image
    ;;
esac
