#!/usr/bin/env bash
# System calls and context switches per command, counted by the kernel (perf stat on the
# raw_syscalls:sys_enter tracepoint and the context-switches event), for keystrel's untraced echo
# and for the baseline worker (on the push consumer, and as baseline-pull on the pull consumer
# as keystrel reads it), each alone on a fresh nats-server. Counts, unlike processor time,
# hardly move with the machine's load, so they show a change to the command path that the
# throughput runs cannot tell from noise.
#
#   bench/load/syscalls.sh [--count N] [--in-flight N] [--keystrel BIN]...
#     --count N       measured commands per worker (default 10000, after 2000 to warm up)
#     --in-flight N   commands in flight (default 32)
#     --keystrel BIN  a keystrel binary to count (repeatable; default $BUILD_DIR/keystrel)
#
# Prints one line per worker: its rate, processor time, system calls and context switches per
# command. perf (which scripts/install-deps.sh bench installs) needs access to tracepoints: root,
# or a perf_event_paranoid that allows it. Environment: BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

count=10000
in_flight=32
bins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --keystrel) bins+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--count N] [--in-flight N] [--keystrel BIN]..." >&2; exit 2 ;;
  esac
done
./scripts/install-deps.sh bench
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel loadgen baseline-worker >/dev/null
[ ${#bins[@]} -gt 0 ] || bins=("$build_dir/keystrel")
loadgen="$build_dir/loadgen"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# count LABEL BIN: one worker (BIN, "baseline" or "baseline-pull") on its own nats-server.
count_one() {
  local label=$1 bin=$2 tmp port url http worker perf_pid
  tmp=$(mktemp -d -t keystrel-syscalls-XXXXXX)
  port=$(free_port)
  url="nats://127.0.0.1:$port"
  nats-server -js -a 127.0.0.1 -p "$port" -sd "$tmp/js" >"$tmp/nats.log" 2>&1 &
  local nats_pid=$!
  for _ in $(seq 1 100); do "$loadgen" prepare --nats "$url" >/dev/null 2>&1 && break; sleep 0.05; done
  if [ "$bin" = baseline ] || [ "$bin" = baseline-pull ]; then
    local pull=()
    [ "$bin" = baseline ] || pull=(--pull)
    "$build_dir/baseline-worker" --nats "$url" "${pull[@]}" >"$tmp/worker.out" \
      2>"$tmp/worker.err" &
  else
    http=$(free_port)
    env -i PATH="$PATH" TZ=UTC NATS_URL="$url" \
      NATS_SUBJECT_PREFIX=wf.cmd.keystrel NATS_QUEUE_GROUP=syscalls SERVER_HOST=127.0.0.1 \
      SERVER_PORT="$http" SERVICE_ENDPOINT="http://127.0.0.1:$http" ENGINE_URL=http://127.0.0.1:1 \
      HEARTBEAT_INTERVAL=1h OTEL_SDK_DISABLED=true "$bin" >"$tmp/worker.out" 2>"$tmp/worker.err" &
  fi
  worker=$!
  "$loadgen" probe --nats "$url" --run-id probe --wait-ms 15000 >/dev/null
  "$loadgen" run --nats "$url" --workload echo --count 2000 --in-flight "$in_flight" \
    --run-id warm --label warm --pid "$worker" >/dev/null
  perf stat -e raw_syscalls:sys_enter,context-switches -p "$worker" -o "$tmp/stat" &
  perf_pid=$!
  sleep 0.3
  local result
  result=$("$loadgen" run --nats "$url" --workload echo --count "$count" --in-flight "$in_flight" \
    --run-id measured --label "$label" --pid "$worker")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  local rate cpu
  rate=$(grep -o 'cmd/s=[0-9]*' <<<"$result")
  cpu=$(grep -o 'cpu_us_per_cmd=[0-9]*' <<<"$result")
  awk -v label="$label" -v n="$count" -v rate="$rate" -v cpu="$cpu" '
    /raw_syscalls:sys_enter/ { gsub(",", "", $1); sys = $1 / n }
    /context-switches/ { gsub(",", "", $1); cs = $1 / n }
    END { printf "%-22s %s %s syscalls/cmd=%.2f context_switches/cmd=%.2f\n", label, rate, cpu, sys, cs }
  ' "$tmp/stat"
  kill "$worker" 2>/dev/null || true
  wait "$worker" 2>/dev/null || true
  kill "$nats_pid" 2>/dev/null || true
  wait "$nats_pid" 2>/dev/null || true
  rm -rf "$tmp"
}

count_one baseline baseline
count_one baseline-pull baseline-pull
for b in "${bins[@]}"; do count_one "$(basename "$b")" "$b"; done
