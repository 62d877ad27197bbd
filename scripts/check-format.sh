#!/usr/bin/env bash
# Checks that every tracked C and C++ source file is formatted as the repository's .clang-format
# says, with clang-format 14 (the version scripts/install-deps.sh installs and CI runs: another
# version formats some constructs differently). Prints each difference and fails when there is
# one.
#
# scripts/check-format.sh --fix formats those files in place instead, with the same version.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  "" | --fix) ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

clang_format=clang-format-14
command -v "$clang_format" >/dev/null || ./scripts/install-deps.sh

files=()
while IFS= read -r -d '' f; do files+=("$f"); done \
  < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hh' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C or C++ files tracked here" >&2; exit 1; }

if [ "$mode" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" -i --style=file
  exit
fi
unformatted=()
for f in "${files[@]}"; do
  if ! report=$("$clang_format" --dry-run -Werror --style=file "$f" 2>&1); then
    unformatted+=("$f")
    head -n 12 <<<"$report"  # the first differences, so that the log shows what to change
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format" \
    "(scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
