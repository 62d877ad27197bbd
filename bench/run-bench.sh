#!/usr/bin/env bash
# keystrel's command-path benchmark. In one run and on one nats-server (JetStream, file store,
# loopback only) it measures, with bench/load's load generator playing the engine:
#   - the baseline worker (the broker path alone: receive, publish a fixed response, acknowledge)
#   - keystrel echo, set_secret/get_secret on the in-memory store, get_secret on the Vault
#     stand-in, and echo with 1, 2 and 4 keystrel processes in one queue group
#   - keystrel's idle resident memory, after 100,000 and after 200,000 commands, and the time
#     from start to /ready and to the first answered command
# and prints a table with keystrel's throughput as a ratio of the baseline's. Figures only:
# the script fails only when something does not run or a command goes unanswered.
#
# Usage: bench/run-bench.sh [--count N] [--in-flight N] [--memory-count N] [--repeat N]
#   --count N         measured commands per throughput run (default 20000)
#   --in-flight N     commands in flight in the throughput runs (default 32)
#   --memory-count N  commands per memory run (default 100000)
#   --repeat N        rounds of all throughput runs, taken in turn so that a noisy neighbour
#                     slows all of them alike; the table shows each run's median (default 3)
# Environment: BUILD_DIR (default build-bench), CMAKE_BUILD_TYPE (default RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."

count=20000
in_flight=32
memory_count=100000
latency_count=2000
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --memory-count) memory_count=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    *) echo "usage: $0 [--count N] [--in-flight N] [--memory-count N] [--repeat N]" >&2; exit 2 ;;
  esac
done

build_dir=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel vault-standin loadgen baseline-worker \
  library-floor >/dev/null
loadgen="$build_dir/loadgen"

tmp=$(mktemp -d -t keystrel-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now_ms() { date +%s%3N; }

# nats-server picks its own port and writes it to a ports file.
nats-server -js -a 127.0.0.1 -p -1 -sd "$tmp/js" --ports_file_dir "$tmp" >"$tmp/nats.log" 2>&1 &
nats_pid=$!
pids+=("$nats_pid")
for _ in $(seq 1 100); do
  ls "$tmp"/*.ports >/dev/null 2>&1 && break
  sleep 0.05
done
nats_url=$(python3 -c 'import json,sys,glob; print(json.load(open(glob.glob(sys.argv[1]+"/*.ports")[0]))["nats"][0])' "$tmp")
nats_url=${nats_url/localhost/127.0.0.1}

vault_token="bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
"$build_dir/vault-standin" --root-token "$vault_token" >"$tmp/vault.addr" 2>"$tmp/vault.log" &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$tmp/vault.addr" ] && break; sleep 0.05; done
vault_addr=$(head -1 "$tmp/vault.addr")

# A trace collector that accepts every export, so that keystrel traces as it does in service
# (every command sampled unless a run says otherwise).
python3 -u -c '
import http.server as h
class Sink(h.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
server = h.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
print(server.server_address[1])
server.serve_forever()' >"$tmp/collector.port" &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$tmp/collector.port" ] && break; sleep 0.05; done
otlp_endpoint="http://127.0.0.1:$(head -1 "$tmp/collector.port")"
sampler=1.0

worker_pids=()
run_seq=0

# A token of its own for each keystrel on the Vault stand-in: keystrel revokes its token when
# it stops.
vault_child_token() {
  curl -fs -X POST -H "X-Vault-Token: $vault_token" -d '{"policies":["root"]}' \
    "$vault_addr/v1/auth/token/create" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["auth"]["client_token"])'
}

# start_keystrel GROUP BACKEND: one keystrel process in queue group GROUP ("memory"/"vault").
start_keystrel() {
  local group=$1 backend=$2 port token=""
  port=$(free_port)
  [ "$backend" = vault ] && token=$(vault_child_token)
  env -i PATH="$PATH" TZ=UTC \
    NATS_URL="$nats_url" NATS_SUBJECT_PREFIX=wf.cmd.keystrel NATS_QUEUE_GROUP="$group" \
    SERVER_HOST=127.0.0.1 SERVER_PORT="$port" SERVICE_NAME=keystrel SERVICE_TYPE=secret-manager \
    SERVICE_ENDPOINT="http://127.0.0.1:$port" ENGINE_URL=http://127.0.0.1:1 HEARTBEAT_INTERVAL=1h \
    VAULT_STORAGE_BACKEND="$backend" VAULT_ADDRESS="$vault_addr" VAULT_AUTH_METHOD=token \
    VAULT_TOKEN="$token" OTEL_EXPORTER_OTLP_ENDPOINT="$otlp_endpoint" \
    OTEL_TRACES_SAMPLER_ARG="$sampler" \
    "$build_dir/keystrel" >"$tmp/ks-$group-$port.out" 2>"$tmp/ks-$group-$port.err" &
  local pid=$!
  pids+=("$pid")
  worker_pids+=("$pid")
  last_port=$port
}

start_baseline() {
  "$build_dir/baseline-worker" --nats "$nats_url" --queue-group "$1" >"$tmp/baseline.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  worker_pids+=("$pid")
}

stop_workers() {
  for p in "${worker_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${worker_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  worker_pids=()
}

# Waits until the workers answer (one probe command per worker, bounded).
wait_answering() {
  local i
  for i in $(seq 1 "$1"); do
    run_seq=$((run_seq + 1))
    "$loadgen" probe --nats "$nats_url" --run-id "probe$run_seq" --wait-ms 15000 || {
      echo "workers did not answer" >&2
      exit 1
    }
  done
}

prepare() { "$loadgen" prepare --nats "$nats_url" >/dev/null; }

pid_args() {
  local p
  for p in "${worker_pids[@]}"; do printf -- '--pid %s ' "$p"; done
}

# measure LABEL WORKLOAD COUNT IN_FLIGHT: one load run against the running workers.
measure() {
  run_seq=$((run_seq + 1))
  # shellcheck disable=SC2046
  "$loadgen" run --nats "$nats_url" --label "$1" --workload "$2" --count "$3" --in-flight "$4" \
    --warmup 500 --run-id "r$run_seq" $(pid_args) | tee -a "$tmp/results"
}

# scenario LABEL WORKLOAD PROCESSES KIND [SAMPLER]: fresh stream and queue group, workers
# (keystrel tracing with the ratio SAMPLER, default 1.0), throughput run.
scenario() {
  local label=$1 workload=$2 n=$3 kind=$4 i
  sampler=${5:-1.0}
  prepare
  for i in $(seq 1 "$n"); do
    case "$kind" in
      baseline) start_baseline "g-$label" ;;
      *) start_keystrel "g-$label" "$kind" ;;
    esac
  done
  wait_answering "$n"
  measure "$label" "$workload" "$count" "$in_flight"
  if [ "$n" -eq 1 ] && [ "$workload" = echo ]; then
    measure "$label/1" "$workload" "$latency_count" 1
  fi
  stop_workers
}

echo "nats-server $(nats-server --version | awk '{print $2}') at $nats_url; $(nproc) cores;" \
  "count=$count in-flight=$in_flight" >&2
: >"$tmp/results"
for _ in $(seq 1 "$repeat"); do
  scenario baseline echo 1 baseline
  scenario echo echo 1 memory
  scenario echo-untraced echo 1 memory 0
  scenario secrets secrets 1 memory
  scenario vault-get get 1 vault
  scenario echo-x2 echo 2 memory
  scenario echo-x4 echo 4 memory
done

# Memory: idle, then after memory_count and 2 * memory_count echo commands in one process.
sampler=1.0
prepare
start_keystrel g-memory memory
wait_answering 1
sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/${worker_pids[0]}/status")
# How much of that is the process's own memory, and how much shared libraries' pages.
idle_split=$(awk '/^Pss:/ {p=$2} /^Private_Dirty:/ {d=$2} /^Shared_Clean:/ {s=$2}
  /^Private_Clean:/ {c=$2} END {printf "PSS %.1f MiB, own dirty (heap, stacks, data) %.1f MiB, file-backed (library code) %.1f MiB", p/1024, d/1024, (s+c)/1024}' \
  "/proc/${worker_pids[0]}/smaps_rollup")
stop_workers
# What libcurl and libnats alone take, initialised and connected, in a process of their own.
"$build_dir/library-floor" --nats "$nats_url" >"$tmp/floor.out" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
for _ in $(seq 1 100); do grep -q ready "$tmp/floor.out" && break; sleep 0.05; done
sleep 1
floor_kib=$(awk '/VmRSS/ {print $2}' "/proc/$floor_pid/status")
kill "$floor_pid"
wait "$floor_pid" 2>/dev/null || true
prepare
start_keystrel g-memory memory
wait_answering 1
measure memory-1 echo "$memory_count" "$in_flight" >/dev/null
after1_kib=$(awk '/VmRSS/ {print $2}' "/proc/${worker_pids[0]}/status")
measure memory-2 echo "$memory_count" "$in_flight" >/dev/null
after2_kib=$(awk '/VmRSS/ {print $2}' "/proc/${worker_pids[0]}/status")
hwm_kib=$(awk '/VmHWM/ {print $2}' "/proc/${worker_pids[0]}/status")
stop_workers

# Start-up: from launch to /ready answering 200, and to the first answered command.
ready_ms=()
answer_ms=()
for _ in 1 2 3 4 5; do
  prepare
  t0=$(now_ms)
  start_keystrel "g-start-$RANDOM" memory
  until curl -fs -o /dev/null "http://127.0.0.1:$last_port/ready"; do
    if [ $(($(now_ms) - t0)) -gt 15000 ]; then echo "keystrel never became ready" >&2; exit 1; fi
    sleep 0.005
  done
  ready_ms+=($(($(now_ms) - t0)))
  wait_answering 1
  answer_ms+=($(($(now_ms) - t0)))
  stop_workers
done

field() { sed -n "s|.* $2=\([^ ]*\).*|\1|p" <<<" $1"; }
# The median run of a label by throughput.
line_of() {
  grep "^label=$1 " "$tmp/results" | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^cmd\/s=/) {
    split($i, kv, "="); print kv[2] "\t" $0}}' | sort -n | cut -f2- |
    awk '{l[NR] = $0} END {if (NR) print l[int((NR + 1) / 2)]}'
}

base=$(line_of baseline)
base_rate=$(field "$base" cmd/s)
base_p99=$(field "$(line_of baseline/1)" p99)
base_p99_load=$(field "$base" p99)

echo
printf '%-16s %5s %7s %6s %10s %10s %10s %10s %9s %7s %4s %6s\n' run procs cmd/s ratio p50 p90 \
  p99 max peakRSS cpu/cmd lost errors
for label in baseline baseline/1 echo echo/1 echo-untraced echo-untraced/1 secrets vault-get \
  echo-x2 echo-x4; do
  l=$(line_of "$label")
  [ -n "$l" ] || continue
  procs=1
  case "$label" in echo-x2) procs=2 ;; echo-x4) procs=4 ;; esac
  rate=$(field "$l" cmd/s)
  ratio=$(awk -v a="$rate" -v b="$base_rate" 'BEGIN {printf "%.2f", a / b}')
  case "$label" in */1) ratio=- ;; esac
  missing=$(field "$l" missing)
  printf '%-16s %5s %7s %6s %10s %10s %10s %10s %7sMi %5sus %4s %6s\n' "$label" "$procs" \
    "$rate" "$ratio" "$(field "$l" p50)" "$(field "$l" p90)" "$(field "$l" p99)" \
    "$(field "$l" max)" "$(awk -v k="$(field "$l" hwm_kib)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(field "$l" cpu_us_per_cmd)" "$missing" "$(field "$l" not_success)"
done
echo "(medians of $repeat rounds; \"/1\": one command in flight, for latency; other runs:" \
  "$in_flight in flight, $count commands; cpu/cmd: the workers' processor time per command)"
echo
echo_p99=$(field "$(line_of echo/1)" p99)
echo_p99_load=$(field "$(line_of echo)" p99)
echo_rate=$(field "$(line_of echo)" cmd/s)
awk -v r="$echo_rate" -v b="$base_rate" -v p="$echo_p99" -v bp="$base_p99" \
  -v pl="$echo_p99_load" -v bpl="$base_p99_load" -v idle="$idle_kib" -v inf="$in_flight" 'BEGIN {
  printf "goal: echo throughput >= 0.90 x baseline: %.2f %s\n", r / b, (r / b >= 0.9 ? "met" : "MISSED")
  printf "goal: echo p99 <= 1.2 x baseline (1 in flight): %.2f %s (%s in flight: %.2f)\n", \
    (p + 0) / (bp + 0), ((p + 0) / (bp + 0) <= 1.2 ? "met" : "MISSED"), inf, \
    (pl + 0) / (bpl + 0)
  printf "goal: idle RSS < 10 MiB: %.1f MiB %s\n", idle / 1024, (idle < 10240 ? "met" : "MISSED")
}'
printf 'memory: idle %.1f MiB, after %d commands %.1f MiB, after %d %.1f MiB (growth %+d KiB), peak %.1f MiB\n' \
  "$(awk -v k="$idle_kib" 'BEGIN {print k / 1024}')" "$memory_count" \
  "$(awk -v k="$after1_kib" 'BEGIN {print k / 1024}')" "$((2 * memory_count))" \
  "$(awk -v k="$after2_kib" 'BEGIN {print k / 1024}')" "$((after2_kib - after1_kib))" \
  "$(awk -v k="$hwm_kib" 'BEGIN {print k / 1024}')"
echo "idle memory in detail: $idle_split"
printf 'idle memory floor: libcurl and libnats alone, initialised and connected: %.1f MiB (keystrel above it: %.1f MiB)\n' \
  "$(awk -v k="$floor_kib" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$idle_kib" -v f="$floor_kib" 'BEGIN {print (k - f) / 1024}')"
echo "start-up: to /ready ${ready_ms[*]} ms; to first answer ${answer_ms[*]} ms"
