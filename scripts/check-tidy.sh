#!/usr/bin/env bash
# Checks keystrel's own code (runkit/, internal/, cmd/, tools/, bench/, fuzz/: every source file
# of a configured build and the headers they include) against the naming rule of .clang-tidy,
# with clang-tidy 16. Prints each name that breaks it and fails when there is one.
#
#   scripts/check-tidy.sh [BUILD_DIR]    (default: build, configured as scripts/test.sh does)
#
# clang-tidy reads the build's compile_commands.json, made for g++: the script hands it a copy
# with the flags clang reads otherwise. clang before 17 knows C++23 as c++2b, and before 19 it
# does not claim the C++20 concepts that libstdc++ asks before it shows std::expected (keystrel's
# Result), which clang 16 compiles (clang 14 cannot: hence version 16). Headers are read from
# the source tree rather than through the build's per-library include folders, so that each is
# named at its own path. KEYSTREL_JOBS sets the parallel checks (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
clang_tidy=clang-tidy-16
command -v "$clang_tidy" >/dev/null || ./scripts/install-deps.sh
[ -f "$build/compile_commands.json" ] || {
  echo "check-tidy: no $build/compile_commands.json; configure $build first" >&2
  exit 2
}
jobs=${KEYSTREL_JOBS:-$(nproc)}
src=$(pwd -P)
build=$(cd "$build" && pwd -P)

db=$(mktemp -d -t keystrel-tidy-XXXXXX)
trap 'rm -rf "$db"' EXIT
python3 - "$build" "$src" "$db" <<'EOF'
import json, re, sys
build, src, db = sys.argv[1:]
commands = json.load(open(f"{build}/compile_commands.json"))
own = re.compile(re.escape(src) + r"/(runkit|internal|cmd|tools|bench|fuzz)/")
kept = []
for entry in commands:
    if not own.match(entry["file"]):
        continue
    command = re.sub(r" -I" + re.escape(build) + r"/include/\S+", "", entry["command"])
    command = command.replace(" -std=c++23", " -std=c++2b").replace(" -Wno-error=restrict", "")
    command = command.replace(" -Werror", "")
    command += (f" -I{src} -U__cpp_concepts -D__cpp_concepts=202002L"
                " -Wno-builtin-macro-redefined")
    kept.append(dict(entry, command=command))
json.dump(kept, open(f"{db}/compile_commands.json", "w"))
print("\n".join(e["file"] for e in kept), file=open(f"{db}/files", "w"))
EOF

count=$(wc -l <"$db/files")
xargs -a "$db/files" -P "$jobs" -n 4 "$clang_tidy" -p "$db" --quiet \
  --header-filter="^$src/(runkit|internal|cmd|tools|bench|fuzz)/" >"$db/out" 2>"$db/err" || true
# One line per finding, at its place in the tree, each once (a header is read by many files).
grep -E '(error|warning):' "$db/out" | sed "s|^$src/||" | sort -u >"$db/found" || true
if [ -s "$db/found" ]; then
  cat "$db/found"
  echo "check-tidy: $(wc -l <"$db/found") names break .clang-tidy's rule ($count files read)" >&2
  exit 1
fi
if grep -q 'error' "$db/err"; then
  grep 'error' "$db/err" >&2
  echo "check-tidy: clang-tidy failed" >&2
  exit 1
fi
echo "check-tidy: $count files follow .clang-tidy's naming rule"
