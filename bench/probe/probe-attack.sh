#!/usr/bin/env bash
# Runs the attacks on the probe server against a running keystrel, one after the other, and
# prints for each its resident memory before and at most during the attack and the time /live
# took meanwhile (a probe every 100 ms on a new connection). Figures only: it fails only when
# something does not run.
#
#   trailer-flood   16 connections, 48 MiB/s: chunked POST /live, trailer fields without end
#   short-trailers  16 connections, 16 MiB/s: the same with 3-byte trailer lines
#   slow-reader     600 connections, 32 MiB/s: 4000 pipelined GET /metrics each, 2 KiB receive
#                   buffers, never reading
#   body-holder     250 connections, 64 MiB/s: POST /live announcing 1 MiB - 1 of body, all but
#                   its last byte sent
#
# Usage: bench/probe/probe-attack.sh --port P [--pid PID] [--seconds S] [attack...]
#   --port P     keystrel's HTTP port on 127.0.0.1
#   --pid PID    keystrel's process (default: the one listening on the port)
#   --seconds S  how long each attack runs (default 5)
#   attack       any of the above (default: all, in that order)
# Environment: BUILD_DIR (default build-bench), where probe-attack is built.
set -euo pipefail
cd "$(dirname "$0")/../.."

port=""
pid=""
seconds=5
attacks=()
usage="usage: $0 --port P [--pid PID] [--seconds S] [attack...]"
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --pid) pid=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) attacks+=("$1"); shift ;;
  esac
done
[ -n "$port" ] || { echo "$usage" >&2; exit 2; }
[ ${#attacks[@]} -gt 0 ] || attacks=(trailer-flood short-trailers slow-reader body-holder)
if [ -z "$pid" ]; then
  pid=$(ss -ltnpH "sport = :$port" | grep -oE 'pid=[0-9]+' | head -1 | cut -d= -f2)
  [ -n "$pid" ] || { echo "nothing listens on port $port" >&2; exit 1; }
fi

build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j 4 --target probe-attack >/dev/null

for a in "${attacks[@]}"; do
  case "$a" in
    trailer-flood) args=(--connections 16 --rate 48) ;;
    short-trailers) args=(--connections 16 --rate 16) ;;
    slow-reader) args=(--connections 600 --rate 32) ;;
    body-holder) args=(--connections 250 --rate 64) ;;
    *) echo "unknown attack $a" >&2; exit 2 ;;
  esac
  "$build_dir/probe-attack" --port "$port" --pid "$pid" --attack "$a" --seconds "$seconds" "${args[@]}"
  sleep 3  # the server closes what the attack left before the next one
done
