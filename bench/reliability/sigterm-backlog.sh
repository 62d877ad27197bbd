#!/usr/bin/env bash
# A rolling update in the middle of a backlog, measured: two keystrel processes of one queue
# group, a backlog of commands queued at once, SIGTERM to one of them once about a tenth were
# answered, and a new process started in its place once it has exited.
#
#   bench/reliability/sigterm-backlog.sh [--count N] [--at N] [--in-flight-setting N]
#     --count N               commands queued (default 20000)
#     --at N                  answers (of both processes) before the SIGTERM (default 2050)
#     --in-flight-setting N   NATS_MAX_IN_FLIGHT of the processes (default: unset, 1)
#
# Prints the load generator's result line (answered, duplicates, missing) and:
#   stall_after_sigterm_ms    the longest time after the SIGTERM in which the other process
#                             answered nothing (sampled every 100 ms from its /metrics)
#   stopped_after_ms          from the SIGTERM to the stopped process's exit
#   replacement_first_ms      from the replacement's start to its first answered command
#   stopped_answered, other_answered, replacement_answered   each process's commands
#   handed_back               commands the stopped process handed back (its last /metrics)
# Exit status 0 when every command was answered, 1 otherwise. Environment: BUILD_DIR (default
# build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

count=20000
at=2050
in_flight_setting=""
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --at) at=$2; shift 2 ;;
    --in-flight-setting) in_flight_setting=$2; shift 2 ;;
    *) echo "usage: $0 [--count N] [--at N] [--in-flight-setting N]" >&2; exit 2 ;;
  esac
done

build_dir=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel loadgen >/dev/null
loadgen="$build_dir/loadgen"

tmp=$(mktemp -d -t keystrel-sigterm-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now_ms() { date +%s%3N; }

nats_port=$(free_port)
nats_url="nats://127.0.0.1:$nats_port"
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/js" >"$tmp/nats.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && break
  sleep 0.1
done

declare -A ks_pid ks_port
# start_keystrel NAME: one process of the group.
start_keystrel() {
  local port
  port=$(free_port)
  local extra=()
  [ -n "$in_flight_setting" ] && extra+=("NATS_MAX_IN_FLIGHT=$in_flight_setting")
  env -i PATH="$PATH" TZ=UTC NATS_URL="$nats_url" NATS_SUBJECT_PREFIX=wf.cmd.keystrel \
    NATS_QUEUE_GROUP=rolling SERVER_HOST=127.0.0.1 SERVER_PORT="$port" SERVICE_NAME=keystrel \
    SERVICE_TYPE=secret-manager SERVICE_ENDPOINT="http://127.0.0.1:$port" \
    ENGINE_URL=http://127.0.0.1:1 HEARTBEAT_INTERVAL=1h VAULT_STORAGE_BACKEND=memory \
    OTEL_SDK_DISABLED=true "${extra[@]}" \
    "$build_dir/keystrel" >"$tmp/$1.out" 2>"$tmp/$1.err" &
  ks_pid[$1]=$!
  ks_port[$1]=$port
  pids+=("$!")
}

# metric NAME PROCESS: the sum of a counter's samples on the process's /metrics (empty when
# it does not answer).
metric() {
  curl -fs --max-time 1 "http://127.0.0.1:${ks_port[$2]}/metrics" 2>/dev/null |
    awk -v n="$1" '$1 == n || index($1, n "{") == 1 {s += $2; seen = 1} END {if (seen) print s}'
}
answered() { metric keystrel_commands_total "$1"; }

wait_ready() {
  for _ in $(seq 1 300); do
    curl -fs -o /dev/null "http://127.0.0.1:${ks_port[$1]}/ready" && return 0
    sleep 0.05
  done
  echo "$1 never became ready" >&2
  exit 1
}

"$loadgen" prepare --nats "$nats_url" >/dev/null
start_keystrel stopped
start_keystrel other
wait_ready stopped
wait_ready other

# Every command is queued at once: the in-flight bound of the load generator is the count.
"$loadgen" run --nats "$nats_url" --label sigterm-backlog --count "$count" --in-flight "$count" \
  --run-id rolling --answer-wait-ms 180000 --slot-timeout-ms 180000 >"$tmp/result" &
load_pid=$!
pids+=("$load_pid")

until [ $(($(answered stopped || echo 0) + $(answered other || echo 0))) -ge "$at" ]; do
  kill -0 "$load_pid" 2>/dev/null || break
  sleep 0.01
done
stopped_answered=$(answered stopped || echo 0)
handed_back=$(metric keystrel_commands_handed_back_total stopped || echo 0)
t_term=$(now_ms)
kill -TERM "${ks_pid[stopped]}"

# Watch the other process while the stopped one ends, then start the replacement.
last=$(answered other || echo 0)
last_change=$t_term
stall=0
stopped_after=""
replacement_first=""
replacement_started=""
while kill -0 "$load_pid" 2>/dev/null; do
  t=$(now_ms)
  now=$(answered other || echo "$last")
  if [ "$now" != "$last" ]; then
    last=$now
    last_change=$t
  elif [ $((t - last_change)) -gt "$stall" ]; then
    stall=$((t - last_change))
  fi
  if [ -z "$stopped_after" ] && ! kill -0 "${ks_pid[stopped]}" 2>/dev/null; then
    wait "${ks_pid[stopped]}" 2>/dev/null || true
    stopped_after=$((t - t_term))
    start_keystrel replacement
    replacement_started=$(now_ms)
  elif [ -z "$stopped_after" ]; then
    handed_back=$(metric keystrel_commands_handed_back_total stopped || echo "$handed_back")
    stopped_answered=$(answered stopped || echo "$stopped_answered")
  fi
  if [ -n "$replacement_started" ] && [ -z "$replacement_first" ] &&
    [ "$(answered replacement || echo 0)" -gt 0 ]; then
    replacement_first=$(($(now_ms) - replacement_started))
  fi
  sleep 0.1
done

status=0
wait "$load_pid" || status=$?
cat "$tmp/result"
echo "stall_after_sigterm_ms=$stall stopped_after_ms=${stopped_after:-?}" \
  "replacement_first_ms=${replacement_first:-none}"
echo "stopped_answered=$stopped_answered other_answered=$(answered other || echo ?)" \
  "replacement_answered=$(answered replacement || echo ?) handed_back=$handed_back"
exit "$status"
