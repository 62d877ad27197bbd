#!/usr/bin/env bash
# Builds keystrel's libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) in their own build folder and runs each for a bounded time, starting from the seeds in
# fuzz/corpus/<target>. Inputs that break a target are copied to tests/fuzz_regressions/<target>/
# for the regression suite; the corpus a run grows stays in the build folder.
#
# Usage: fuzz/run-fuzz.sh [--seconds N] [--jobs N] [target...]
#   --seconds N  time per target (default 60)
#   --jobs N     parallel fuzzing processes per target (libFuzzer's fork mode, default 1)
#   target       decode_command inputs base64 duration config response_writer set_secret
#                request_reader parse_url baggage tracestate (default: all)
# Environment: BUILD_DIR (default build-fuzz), CXX/CC (default clang++-16/clang-16).
# Exit status 1 when some target found a failing input.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--jobs N] [target...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(decode_command inputs base64 duration config response_writer set_secret
                                     request_reader parse_url baggage tracestate)

./scripts/install-deps.sh fuzz
build_dir=$(realpath -m "${BUILD_DIR:-build-fuzz}")
src=$PWD
CC=${CC:-clang-16} CXX=${CXX:-clang++-16} \
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSTREL_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

found=0
for t in "${targets[@]}"; do
  work="$build_dir/fuzz/work/$t"
  crashes="$work/crashes"
  mkdir -p "$work/corpus" "$crashes"
  rm -f "$crashes"/*  # only this run's findings are reported and saved
  # Fork mode goes on after a failing input (saving each one); -max_total_time bounds the run;
  # -timeout turns a hang into a failing input; -rss_limit_mb turns runaway memory into one.
  log="$work/run.log"
  (cd "$work" && "$build_dir/fuzz/fuzz_$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
      -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -artifact_prefix=crashes/ corpus "$src/fuzz/corpus/$t" >"$log" 2>&1) || true
  runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  n=$(find "$crashes" -type f | wc -l)
  printf '%-16s %8s inputs in %ss, coverage %s, corpus %s, failing inputs %s\n' "$t" \
    "${runs:-0}" "$seconds" "${cov:-?}" "$(find "$work/corpus" -type f | wc -l)" "$n"
  if [ "$n" -gt 0 ]; then
    found=1
    mkdir -p "tests/fuzz_regressions/$t"
    cp "$crashes"/* "tests/fuzz_regressions/$t/"
    grep -hE 'property broken|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' \
      "$log" "$work"/*.log 2>/dev/null | sort | uniq -c | sed 's/^/    /' || true
  fi
done
exit "$found"
