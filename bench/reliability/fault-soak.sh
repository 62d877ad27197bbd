#!/usr/bin/env bash
# Fault runs too long for the test suite, with keystrel exactly as deployed (its own durable
# consumer and its 120-second acknowledgement wait). Everything runs on loopback, is bounded
# in count and time, and stops by itself.
#
#   bench/reliability/fault-soak.sh kill [--rounds N] [--count N] [--processes N]
#       N keystrel processes in one queue group under load; every few seconds one of them is
#       killed with SIGKILL and started again. Its unacknowledged commands come back after the
#       acknowledgement wait and must all be answered.
#   bench/reliability/fault-soak.sh nats-restart [--rounds N] [--count N] [--processes N]
#       the nats-server is restarted (same port and store) every few seconds under load.
#   bench/reliability/fault-soak.sh nats-outage [--outage SECONDS] [--processes N]
#       the nats-server is stopped for SECONDS (default 150: longer than libnats's own 60
#       reconnection attempts 2 seconds apart) and started again; each keystrel, with its
#       default settings, must still be alive and answer commands within 15 seconds of the
#       server's return. Prints the seconds each took.
#
# Prints the load generator's result line and each process's count of responses it could not
# publish; exit status 0 when every command was answered, or its loss was reported by keystrel.
# Environment: BUILD_DIR (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=${1:-}
shift || true
rounds=5
count=60000
processes=3
outage=150
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --processes) processes=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    *) mode=bad; break ;;
  esac
done
case "$mode" in kill | nats-restart | nats-outage) ;; *)
  echo "usage: $0 kill|nats-restart|nats-outage [--rounds N] [--count N] [--processes N]" \
    "[--outage SECONDS]" >&2; exit 2 ;;
esac

build_dir=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel keystrelctl loadgen >/dev/null
loadgen="$build_dir/loadgen"

tmp=$(mktemp -d -t keystrel-soak-XXXXXX)
nats_pid=""
declare -A ks_pid ks_port
cleanup() {
  for i in "${!ks_pid[@]}"; do kill "${ks_pid[$i]}" 2>/dev/null || true; done
  [ -n "$nats_pid" ] && kill "$nats_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
nats_port=$(free_port)
nats_url="nats://127.0.0.1:$nats_port"

start_nats() {
  nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/js" >>"$tmp/nats.log" 2>&1 &
  nats_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nats-server did not start" >&2
  exit 1
}

# start_keystrel I: process I of the group (a new HTTP port each time).
start_keystrel() {
  local port
  port=$(free_port)
  env -i PATH="$PATH" TZ=UTC NATS_URL="$nats_url" NATS_SUBJECT_PREFIX=wf.cmd.keystrel \
    NATS_QUEUE_GROUP=soak SERVER_HOST=127.0.0.1 SERVER_PORT="$port" SERVICE_NAME=keystrel \
    SERVICE_TYPE=secret-manager SERVICE_ENDPOINT="http://127.0.0.1:$port" \
    ENGINE_URL=http://127.0.0.1:1 HEARTBEAT_INTERVAL=1h VAULT_STORAGE_BACKEND=memory \
    "$build_dir/keystrel" >>"$tmp/ks-$1.out" 2>>"$tmp/ks-$1.err" &
  ks_pid[$1]=$!
  ks_port[$1]=$port
}

publish_failures() {
  curl -fs "http://127.0.0.1:${ks_port[$1]}/metrics" 2>/dev/null |
    awk '/^keystrel_response_publish_failures_total/ {print $2}'
}

start_nats
"$loadgen" prepare --nats "$nats_url" >/dev/null
for i in $(seq 1 "$processes"); do start_keystrel "$i"; done
sleep 1

# answered_within SECONDS: whether an echo command is answered within SECONDS (a new command
# every second); prints the seconds it took.
answered_within() {
  local start now
  start=$(date +%s.%N)
  while :; do
    if "$build_dir/keystrelctl" --nats "$nats_url" --timeout 1 echo message=back \
      >/dev/null 2>&1; then
      now=$(date +%s.%N)
      python3 -c "print(f'{$now - $start:.1f}')"
      return 0
    fi
    now=$(date +%s.%N)
    python3 -c "import sys; sys.exit(0 if $now - $start < $1 else 1)" || return 1
  done
}

if [ "$mode" = nats-outage ]; then
  answered_within 15 >/dev/null || { echo "keystrel does not answer before the outage" >&2; exit 1; }
  kill "$nats_pid"
  wait "$nats_pid" 2>/dev/null || true
  echo "nats-server stopped for $outage seconds" >&2
  sleep "$outage"
  start_nats
  back=$(date +%s.%N)
  status=0
  # The group answers, and every process is alive, takes commands again (/ready: connected
  # and taking from its consumer) and never gave up, each within 15 seconds of the return.
  if took=$(answered_within 15); then
    echo "first answer ${took}s after the server's return"
  else
    echo "no answer within 15 seconds of the server's return" >&2
    status=1
  fi
  for i in $(seq 1 "$processes"); do
    url="http://127.0.0.1:${ks_port[$i]}"
    ready=""
    while :; do
      now=$(date +%s.%N)
      if [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/ready")" = 200 ]; then
        ready=$(python3 -c "print(f'{$now - $back:.1f}')")
        break
      fi
      python3 -c "import sys; sys.exit(0 if $now - $back < 15 else 1)" || break
      sleep 0.1
    done
    live=$(curl -s -o /dev/null -w '%{http_code}' "$url/live")
    echo "process $i: /live $live, /ready 200 after ${ready:-more than 15}s"
    [ "$live" = 200 ] && [ -n "$ready" ] || status=1
    if grep -q "reconnecting gave up" "$tmp/ks-$i.err"; then
      echo "process $i gave up reconnecting" >&2
      status=1
    fi
    grep -E "NATS connection|Subscri" "$tmp/ks-$i.err" | tail -4 | sed "s/^/  process $i: /"
  done
  exit "$status"
fi

# Long enough for the last redeliveries: keystrel's acknowledgement wait is 120 seconds.
"$loadgen" run --nats "$nats_url" --label "soak-$mode" --count "$count" --in-flight 32 \
  --run-id "soak" --answer-wait-ms 150000 --slot-timeout-ms 5000 >"$tmp/result" &
load_pid=$!

lost_reported=0
for r in $(seq 1 "$rounds"); do
  sleep 3
  kill -0 "$load_pid" 2>/dev/null || break
  if [ "$mode" = kill ]; then
    i=$(((r - 1) % processes + 1))
    f=$(publish_failures "$i")
    lost_reported=$((lost_reported + ${f:-0}))
    kill -9 "${ks_pid[$i]}"
    wait "${ks_pid[$i]}" 2>/dev/null || true
    echo "round $r: killed process $i (pid ${ks_pid[$i]})" >&2
    start_keystrel "$i"
  else
    kill "$nats_pid"
    wait "$nats_pid" 2>/dev/null || true
    echo "round $r: nats-server stopped, starting it again" >&2
    start_nats
  fi
done

status=0
wait "$load_pid" || status=$?
cat "$tmp/result"
for i in $(seq 1 "$processes"); do
  f=$(publish_failures "$i")
  echo "process $i: responses not published: ${f:-?}"
  lost_reported=$((lost_reported + ${f:-0}))
done
missing=$(sed -n 's/.* missing=\([0-9]*\).*/\1/p' "$tmp/result")
echo "missing=${missing:-?} reported as unpublished=$lost_reported"
if [ "$status" -ne 0 ] && [ "${missing:-1}" -gt "$lost_reported" ]; then
  echo "commands were lost without keystrel reporting them" >&2
  exit 1
fi
exit 0
