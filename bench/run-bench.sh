#!/usr/bin/env bash
# keystrel's command-path benchmark. In one run and on one nats-server (JetStream, file store,
# loopback only) it measures, with bench/load's load generator playing the engine:
#   - the baseline worker (the broker path alone: receive, publish a fixed response, acknowledge)
#     on the push consumer the server fills ahead, and as baseline-pull on the group's pull
#     consumer, one message asked for at a time as keystrel's consumer asks (the least a worker
#     must do that holds only the command it handles)
#   - keystrel echo, set_secret/get_secret on the in-memory store, get_secret and set_secret on
#     the Vault stand-in over plain HTTP and over TLS (stunnel4 in front of the stand-in, with a
#     certificate made here that keystrel trusts through VAULT_CACERT), and echo with 1, 2 and
#     4 keystrel processes in one queue group
#   - with --go-peer, the Go worker of the side-by-side peers: its echo, and its get_secret
#     reading the same secret store through Go's pooled HTTP client over plain HTTP and over
#     TLS, each beside keystrel's get_secret untraced (the peer traces nothing)
#   - with --in-flight-commands, a series of echo and get_secret-over-TLS runs, one per value of
#     keystrel's NATS_MAX_IN_FLIGHT
#   - keystrel's idle resident memory, after 100,000 and after 200,000 commands, and the time
#     from start to /ready and to the first answered command
# and prints a table with keystrel's throughput as a ratio of the baseline's. Figures only:
# the script fails only when something does not run or a command goes unanswered.
#
# Usage: bench/run-bench.sh [--count N] [--in-flight N] [--memory-count N] [--repeat N]
#                           [--in-flight-commands N,N,...] [--go-peer GOWORKER] [--only LIST]
#   --count N         measured commands per throughput run (default 20000)
#   --in-flight N     commands in flight in the throughput runs (default 32)
#   --in-flight-commands LIST
#                     comma-separated values of NATS_MAX_IN_FLIGHT (e.g. 1,4,16,64): one echo
#                     and one get_secret-over-TLS run for each, with at least that many commands
#                     in flight from the load generator
#   --go-peer GOWORKER
#                     the Go worker binary of the side-by-side peers (built by their build.sh),
#                     run as get_secret over plain HTTP and TLS beside keystrel
#   --memory-count N  commands per memory run (default 100000)
#   --repeat N        rounds of all throughput runs, taken in turn so that a noisy neighbour
#                     slows all of them alike; the table shows each run's median (default 3)
#   --only LIST       comma-separated run labels to take (e.g. baseline,echo-untraced,go-echo),
#                     plus "memory" and "startup" for those parts; default: everything
#   --other-keystrel BIN
#                     another keystrel binary (an earlier build, say), run as other-echo and
#                     other-echo-untraced in the same rounds as keystrel's echo runs, for a
#                     before and after that one noisy period cannot skew
# Environment: BUILD_DIR (default build-bench), CMAKE_BUILD_TYPE (default RelWithDebInfo),
# KEYSTREL_BIN (the keystrel binary to measure, default $BUILD_DIR/keystrel: another build of it
# measured by the same script, for a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."

count=20000
in_flight=32
memory_count=100000
latency_count=2000
repeat=3
series=""
go_peer=""
only=""
other_bin=""
usage="usage: $0 [--count N] [--in-flight N] [--memory-count N] [--repeat N]"
usage+=" [--in-flight-commands N,N,...] [--go-peer GOWORKER] [--only LABEL,...]"
usage+=" [--other-keystrel BIN]"
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --memory-count) memory_count=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --in-flight-commands) series=${2//,/ }; shift 2 ;;
    --go-peer) go_peer=$2; shift 2 ;;
    --only) only=",$2,"; shift 2 ;;
    --other-keystrel) other_bin=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
for n in $series; do
  case "$n" in '' | *[!0-9]* | 0) echo "--in-flight-commands: not a positive number: $n" >&2; exit 2 ;; esac
done
if [ -n "$go_peer" ] && [ ! -x "$go_peer" ]; then echo "--go-peer: not a program: $go_peer" >&2; exit 2; fi
if [ -n "$other_bin" ] && [ ! -x "$other_bin" ]; then
  echo "--other-keystrel: not a program: $other_bin" >&2
  exit 2
fi

build_dir=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel vault-standin loadgen baseline-worker \
  library-floor >/dev/null
loadgen="$build_dir/loadgen"
keystrel_bin=${KEYSTREL_BIN:-$build_dir/keystrel}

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
# The secret that the Go peer's get_secret reads (keystrel's get workload stores its own).
curl -fs -o /dev/null -X POST -H "X-Vault-Token: $vault_token" -d '{"data":{"value":"bench-value"}}' \
  "$vault_addr/v1/secret/data/bench"

# The same stand-in on TLS: stunnel4 in front of it, with a certificate for 127.0.0.1 made here.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/vault-key.pem" -out "$tmp/vault-cert.pem" \
  >/dev/null 2>&1
vault_ca="$tmp/vault-cert.pem"
tls_port=$(free_port)
printf 'foreground = yes\npid =\n[vault]\naccept = 127.0.0.1:%s\nconnect = %s\ncert = %s\nkey = %s\n' \
  "$tls_port" "${vault_addr#http://}" "$vault_ca" "$tmp/vault-key.pem" >"$tmp/stunnel.conf"
stunnel4 "$tmp/stunnel.conf" >"$tmp/stunnel.log" 2>&1 &
pids+=("$!")
vault_tls_addr="https://127.0.0.1:$tls_port"
for _ in $(seq 1 100); do
  curl -fs -o /dev/null --cacert "$vault_ca" -H "X-Vault-Token: $vault_token" \
    "$vault_tls_addr/v1/sys/mounts" && break
  sleep 0.05
done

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

# A token of its own for each keystrel on the Vault stand-in, as each instance of a deployment
# has its own. keystrel leaves a static token (VAULT_AUTH_METHOD=token) valid when it stops: it
# revokes only the token of its own login (approle, kubernetes).
vault_child_token() {
  curl -fs -X POST -H "X-Vault-Token: $vault_token" -d '{"policies":["root"]}' \
    "$vault_addr/v1/auth/token/create" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["auth"]["client_token"])'
}

# start_keystrel GROUP BACKEND [BIN]: one keystrel process (BIN, default the one measured) in
# queue group GROUP, on the in-memory store ("memory") or the Vault stand-in over plain HTTP
# ("vault") or TLS ("vault-tls"), with NATS_MAX_IN_FLIGHT set to $max_in_flight when that is set.
start_keystrel() {
  local group=$1 backend=$2 bin=${3:-$keystrel_bin} port token="" address=$vault_addr tls=()
  port=$(free_port)
  case "$backend" in
    vault) token=$(vault_child_token) ;;
    vault-tls)
      token=$(vault_child_token)
      backend=vault address=$vault_tls_addr tls=(VAULT_CACERT="$vault_ca")
      ;;
  esac
  env -i PATH="$PATH" TZ=UTC "${tls[@]}" ${max_in_flight:+NATS_MAX_IN_FLIGHT=$max_in_flight} \
    NATS_URL="$nats_url" NATS_SUBJECT_PREFIX=wf.cmd.keystrel NATS_QUEUE_GROUP="$group" \
    SERVER_HOST=127.0.0.1 SERVER_PORT="$port" SERVICE_NAME=keystrel SERVICE_TYPE=secret-manager \
    SERVICE_ENDPOINT="http://127.0.0.1:$port" ENGINE_URL=http://127.0.0.1:1 HEARTBEAT_INTERVAL=1h \
    VAULT_STORAGE_BACKEND="$backend" VAULT_ADDRESS="$address" VAULT_AUTH_METHOD=token \
    VAULT_TOKEN="$token" OTEL_EXPORTER_OTLP_ENDPOINT="$otlp_endpoint" \
    OTEL_TRACES_SAMPLER_ARG="$sampler" \
    "$bin" >"$tmp/ks-$group-$port.out" 2>"$tmp/ks-$group-$port.err" &
  local pid=$!
  pids+=("$pid")
  worker_pids+=("$pid")
  last_port=$port
}

# start_go_peer GROUP ADDRESS [CA]: the Go worker, reading secrets at ADDRESS.
start_go_peer() {
  local ca=()
  [ -n "${3:-}" ] && ca=(-vault-cacert "$3")
  "$go_peer" -url "$nats_url" -subject "wf.cmd.keystrel.>" -queue "$1" -vault "$2" \
    -vault-token "$vault_token" "${ca[@]}" >"$tmp/go-peer.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  worker_pids+=("$pid")
}

# start_baseline GROUP [--pull]
start_baseline() {
  "$build_dir/baseline-worker" --nats "$nats_url" --queue-group "$@" >"$tmp/baseline.out" 2>&1 &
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

# Whether the part LABEL is to be taken (--only).
wanted() { [ -z "$only" ] || [[ "$only" == *",$1,"* ]]; }

# scenario LABEL WORKLOAD PROCESSES KIND [SAMPLER [LOAD_IN_FLIGHT]]: fresh stream and queue
# group, workers (keystrel tracing with the ratio SAMPLER, default 1.0), throughput run with
# LOAD_IN_FLIGHT commands in flight (default --in-flight).
scenario() {
  local label=$1 workload=$2 n=$3 kind=$4 load_in_flight=${6:-$in_flight} i
  wanted "$label" || return 0
  sampler=${5:-1.0}
  prepare
  for i in $(seq 1 "$n"); do
    case "$kind" in
      baseline) start_baseline "g-$label" ;;
      baseline-pull) start_baseline "g-$label" --pull ;;
      go) start_go_peer "g-$label" "$vault_addr" ;;
      go-tls) start_go_peer "g-$label" "$vault_tls_addr" "$vault_ca" ;;
      other) start_keystrel "g-$label" memory "$other_bin" ;;
      *) start_keystrel "g-$label" "$kind" ;;
    esac
  done
  wait_answering "$n"
  measure "$label" "$workload" "$count" "$load_in_flight"
  if [ "$n" -eq 1 ] && [ "$workload" = echo ] && [ -z "$max_in_flight" ]; then
    measure "$label/1" "$workload" "$latency_count" 1
  fi
  stop_workers
}

echo "nats-server $(nats-server --version | awk '{print $2}') at $nats_url; $(nproc) cores;" \
  "count=$count in-flight=$in_flight" >&2
: >"$tmp/results"
max_in_flight=""
series_labels=()
for n in $series; do series_labels+=("echo@$n" "vault-get-tls@$n"); done
for _ in $(seq 1 "$repeat"); do
  scenario baseline echo 1 baseline
  scenario baseline-pull echo 1 baseline-pull
  scenario echo echo 1 memory
  [ -z "$other_bin" ] || scenario other-echo echo 1 other
  scenario echo-untraced echo 1 memory 0
  [ -z "$other_bin" ] || scenario other-echo-untraced echo 1 other 0
  scenario secrets secrets 1 memory
  scenario vault-get get 1 vault
  scenario vault-set set 1 vault
  scenario vault-get-tls get 1 vault-tls
  scenario vault-set-tls set 1 vault-tls
  if [ -n "$go_peer" ]; then
    # The peer traces nothing: keystrel is set beside it untraced as well (echo-untraced
    # above is the command path alone, beside go-echo).
    scenario go-echo echo 1 go
    scenario vault-get-untraced get 1 vault 0
    scenario go-get get 1 go
    scenario vault-get-tls-untraced get 1 vault-tls 0
    scenario go-get-tls get 1 go-tls
  fi
  scenario echo-x2 echo 2 memory
  scenario echo-x4 echo 4 memory
  for n in $series; do
    max_in_flight=$n
    load=$((n > in_flight ? n : in_flight))
    scenario "echo@$n" echo 1 memory 1.0 "$load"
    scenario "vault-get-tls@$n" get 1 vault-tls 1.0 "$load"
    max_in_flight=""
  done
done

# idle_rss KIND: the resident memory of one fresh worker (keystrel on the in-memory store, or
# with "go" the Go peer), started, one command answered, a second's rest; also its split into
# the process's own pages and shared libraries' pages, in idle_split.
idle_rss() {
  prepare
  case "$1" in
    go) start_go_peer g-idle "$vault_addr" ;;
    *) start_keystrel g-idle memory ;;
  esac
  wait_answering 1
  sleep 1
  [ "$1" = go ] || idle_split=$(awk '/^Pss:/ {p=$2} /^Private_Dirty:/ {d=$2} /^Shared_Clean:/ {s=$2}
    /^Private_Clean:/ {c=$2} END {printf "PSS %.1f MiB, own dirty (heap, stacks, data) %.1f MiB, file-backed (library code) %.1f MiB", p/1024, d/1024, (s+c)/1024}' \
    "/proc/${worker_pids[0]}/smaps_rollup")
  echo "$1 idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/${worker_pids[0]}/status")" \
    "threads=$(awk '/Threads/ {print $2}' "/proc/${worker_pids[0]}/status")" >>"$tmp/idle"
  stop_workers
}

# The median of the idle resident memory of KIND, in KiB.
idle_median() {
  sed -n "s/^$1 idle_kib=\([0-9]*\).*/\1/p" "$tmp/idle" | sort -n |
    awk '{l[NR] = $0} END {if (NR) print l[int((NR + 1) / 2)]}'
}

# Memory: idle (keystrel and, with --go-peer, the Go peer, in turn for --repeat rounds), what
# the libraries alone take, then keystrel after memory_count and 2 * memory_count echo commands
# in one process.
measure_memory() {
  local _
  sampler=1.0
  : >"$tmp/idle"
  for _ in $(seq 1 "$repeat"); do
    idle_rss keystrel
    [ -z "$go_peer" ] || idle_rss go
  done
  idle_kib=$(idle_median keystrel)
  go_idle_kib=$(idle_median go)
  idle_threads=$(sed -n 's/^keystrel .*threads=\([0-9]*\).*/\1/p' "$tmp/idle" | head -1)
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
}

# Start-up: from launch to /ready answering 200, and to the first answered command.
measure_startup() {
  local t0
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
}

idle_kib="" go_idle_kib=""
ready_ms=()
answer_ms=()
! wanted memory || measure_memory
! wanted startup || measure_startup

field() { sed -n "s|.* $2=\([^ ]*\).*|\1|p" <<<" $1"; }
# The median run of a label by throughput.
line_of() {
  { grep "^label=$1 " "$tmp/results" || true; } | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^cmd\/s=/) {
    split($i, kv, "="); print kv[2] "\t" $0}}' | sort -n | cut -f2- |
    awk '{l[NR] = $0} END {if (NR) print l[int((NR + 1) / 2)]}'
}

base=$(line_of baseline)
base_rate=$(field "$base" cmd/s)
base_p99=$(field "$(line_of baseline/1)" p99)
base_p99_load=$(field "$base" p99)

echo
printf '%-24s %5s %7s %6s %10s %10s %10s %10s %9s %7s %4s %6s\n' run procs cmd/s ratio p50 p90 \
  p99 max peakRSS cpu/cmd lost errors
for label in baseline baseline/1 baseline-pull baseline-pull/1 echo echo/1 other-echo other-echo/1 echo-untraced echo-untraced/1 \
  other-echo-untraced other-echo-untraced/1 secrets vault-get \
  vault-set vault-get-tls vault-set-tls go-echo vault-get-untraced go-get vault-get-tls-untraced go-get-tls \
  echo-x2 echo-x4 "${series_labels[@]}"; do
  l=$(line_of "$label")
  [ -n "$l" ] || continue
  procs=1
  case "$label" in echo-x2) procs=2 ;; echo-x4) procs=4 ;; esac
  rate=$(field "$l" cmd/s)
  ratio=$(awk -v a="$rate" -v b="$base_rate" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
  case "$label" in */1) ratio=- ;; esac
  missing=$(field "$l" missing)
  printf '%-24s %5s %7s %6s %10s %10s %10s %10s %7sMi %5sus %4s %6s\n' "$label" "$procs" \
    "$rate" "$ratio" "$(field "$l" p50)" "$(field "$l" p90)" "$(field "$l" p99)" \
    "$(field "$l" max)" "$(awk -v k="$(field "$l" hwm_kib)" 'BEGIN {printf "%.1f", k / 1024}')" \
    "$(field "$l" cpu_us_per_cmd)" "$missing" "$(field "$l" not_success)"
done
echo "(medians of $repeat rounds; \"/1\": one command in flight, for latency; other runs:" \
  "$in_flight in flight, $count commands; cpu/cmd: the workers' processor time per command;" \
  "-tls: the Vault stand-in behind stunnel4; go-: the Go peer; @N: NATS_MAX_IN_FLIGHT=N, at" \
  "least N in flight)"
echo
echo_p99=$(field "$(line_of echo/1)" p99)
echo_p99_load=$(field "$(line_of echo)" p99)
echo_rate=$(field "$(line_of echo)" cmd/s)
if [ -n "$base_rate" ] && [ -n "$echo_rate" ]; then
  awk -v r="$echo_rate" -v b="$base_rate" -v p="$echo_p99" -v bp="$base_p99" \
    -v pl="$echo_p99_load" -v bpl="$base_p99_load" -v inf="$in_flight" 'BEGIN {
    printf "goal: echo throughput >= 0.90 x baseline: %.2f %s\n", r / b, (r / b >= 0.9 ? "met" : "MISSED")
    if (bp > 0 && bpl > 0)
      printf "goal: echo p99 <= 1.2 x baseline (1 in flight): %.2f %s (%s in flight: %.2f)\n", \
        p / bp, (p / bp <= 1.2 ? "met" : "MISSED"), inf, pl / bpl
  }'
fi
# paired A B FIELD: FIELD of run A over FIELD of run B, round by round (the k-th run of A with
# the k-th of B, taken minutes apart at most): "median (round 1, round 2, ...)", or nothing.
paired() {
  local a b
  a=$({ grep "^label=$1 " "$tmp/results" || true; } | sed -n "s|.* $3=\([^ ]*\).*|\1|p")
  b=$({ grep "^label=$2 " "$tmp/results" || true; } | sed -n "s|.* $3=\([^ ]*\).*|\1|p")
  [ -n "$a" ] && [ -n "$b" ] || return 0
  local ratios
  ratios=$(paste <(echo "$a") <(echo "$b") | awk '$1 != "" && $2 > 0 {printf "%.2f\n", $1 / $2}')
  [ -n "$ratios" ] || return 0
  printf '%s (%s)\n' "$(sort -n <<<"$ratios" | awk '{r[NR] = $1} END {
    printf "%.2f", (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2)}')" \
    "$(paste -sd ' ' <<<"$ratios")"
}
# goal_paired WHAT A B FIELD OP LIMIT: a goal on paired A B FIELD.
goal_paired() {
  local p
  p=$(paired "$2" "$3" "$4")
  [ -n "$p" ] || return 0
  awk -v p="$p" -v what="$1" -v op="$5" -v lim="$6" 'BEGIN {split(p, x, " "); v = x[1] + 0
    ok = (op == "<=" ? v <= lim : v >= lim)
    printf "goal: %s %s %s: %s %s\n", what, op, lim, p, (ok ? "met" : "MISSED")}'
}
goal_paired "echo-untraced cpu/cmd over the baseline's" echo-untraced baseline cpu_us_per_cmd "<=" 1.1
goal_paired "echo (traced) cpu/cmd over the baseline's" echo baseline cpu_us_per_cmd "<=" 1.1
p=$(paired echo-untraced baseline-pull cpu_us_per_cmd)
[ -z "$p" ] || echo "echo-untraced cpu/cmd over the pull baseline's: $p"
p=$(paired baseline-pull baseline cpu_us_per_cmd)
[ -z "$p" ] || echo "pull baseline cpu/cmd over the push baseline's: $p"
goal_paired "echo-untraced rate over the other keystrel's" echo-untraced other-echo-untraced cmd/s ">=" 1.0
goal_paired "echo (traced) rate over the other keystrel's" echo other-echo cmd/s ">=" 1.0
p=$(paired echo-untraced other-echo-untraced cpu_us_per_cmd)
[ -z "$p" ] || echo "echo-untraced cpu/cmd over the other keystrel's: $p"
p=$(paired echo-untraced go-echo rss_kib)
[ -z "$p" ] || echo "resident memory after the echo run, over the Go peer's after its echo run: $p"
# keystrel's Vault path against the Go peer's, same run.
vs_go() {
  local ks go
  ks=$(line_of "$1") go=$(line_of "$2")
  [ -n "$ks" ] && [ -n "$go" ] || return 0
  awk -v r="$(field "$ks" cmd/s)" -v gr="$(field "$go" cmd/s)" -v c="$(field "$ks" cpu_us_per_cmd)" \
    -v gc="$(field "$go" cpu_us_per_cmd)" -v what="$3" 'BEGIN {
    printf "goal: %s rate >= 1.0 x the Go peer: %.2f %s; cpu/cmd <= 1.0 x: %.2f %s\n", what, \
      r / gr, (r / gr >= 1.0 ? "met" : "MISSED"), c / gc, (c / gc <= 1.0 ? "met" : "MISSED")
  }'
}
vs_go vault-get-tls-untraced go-get-tls "get_secret over TLS (untraced)"
vs_go vault-get-untraced go-get "get_secret over plain HTTP (untraced)"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
if [ -n "$idle_kib" ]; then
  printf 'goal: idle RSS < 10 MiB: %s MiB %s\n' "$(mib "$idle_kib")" \
    "$([ "$idle_kib" -lt 10240 ] && echo met || echo MISSED)"
  if [ -n "$go_idle_kib" ]; then
    printf 'goal: idle RSS <= the Go peer'"'"'s: %s MiB against %s MiB (%.2f) %s\n' \
      "$(mib "$idle_kib")" "$(mib "$go_idle_kib")" \
      "$(awk -v a="$idle_kib" -v b="$go_idle_kib" 'BEGIN {print a / b}')" \
      "$([ "$idle_kib" -le "$go_idle_kib" ] && echo met || echo MISSED)"
  fi
  printf 'memory: idle %s MiB (%s threads), after %d commands %s MiB, after %d %s MiB (growth %+d KiB), peak %s MiB\n' \
    "$(mib "$idle_kib")" "$idle_threads" "$memory_count" "$(mib "$after1_kib")" \
    "$((2 * memory_count))" "$(mib "$after2_kib")" "$((after2_kib - after1_kib))" "$(mib "$hwm_kib")"
  echo "idle memory in detail: $idle_split"
  printf 'idle memory floor: libcurl and libnats alone, initialised and connected: %s MiB (keystrel above it: %s MiB)\n' \
    "$(mib "$floor_kib")" "$(mib $((idle_kib - floor_kib)))"
fi
[ ${#ready_ms[@]} -eq 0 ] || echo "start-up: to /ready ${ready_ms[*]} ms; to first answer ${answer_ms[*]} ms"
