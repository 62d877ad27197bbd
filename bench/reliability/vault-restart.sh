#!/usr/bin/env bash
# get_secret and set_secret at a steady rate through a Vault restart: one keystrel with the
# Vault store against the Vault stand-in process, which a third of the way through refuses
# connections for a while and then answers sealed for a while (a restart with auto-unseal),
# keeping its state. Everything runs on loopback, is bounded in count and time, and stops by
# itself.
#
#   bench/reliability/vault-restart.sh [--rate N] [--seconds N] [--down-ms N] [--sealed-ms N]
#                                      [--request-retries N]
#
# Defaults: 100 commands per second for 15 seconds, down 1000 ms, then sealed 500 ms, and
# keystrel's own default for vault.request_retries. Prints the load generator's result line, then
#   failed=<commands answered with an error or never answered> retries=<Vault requests sent again>
# Environment: BUILD_DIR (default build-bench), where keystrel, loadgen and vault-standin are
# built, with JOBS parallel jobs (default: every processor); KEYSTREL_BIN, another keystrel
# binary to measure instead (an older build, say).
set -euo pipefail
cd "$(dirname "$0")/../.."

rate=100
seconds=15
down_ms=1000
sealed_ms=500
request_retries=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --down-ms) down_ms=$2; shift 2 ;;
    --sealed-ms) sealed_ms=$2; shift 2 ;;
    --request-retries) request_retries=$2; shift 2 ;;
    *)
      echo "usage: $0 [--rate N] [--seconds N] [--down-ms N] [--sealed-ms N] [--request-retries N]" >&2
      exit 2 ;;
  esac
done

build_dir=${BUILD_DIR:-build-bench}
./scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target keystrel loadgen vault-standin >/dev/null
keystrel=${KEYSTREL_BIN:-$build_dir/keystrel}

tmp=$(mktemp -d -t keystrel-vault-restart-XXXXXX)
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
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

nats_port=$(free_port)
nats_url="nats://127.0.0.1:$nats_port"
nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/js" >"$tmp/nats.log" 2>&1 &
pids+=($!)
wait_port "$nats_port"

root=bench-root-token
vault_port=$(free_port)
"$build_dir/vault-standin" --port "$vault_port" --root-token "$root" >"$tmp/vault.out" 2>&1 &
pids+=($!)
wait_port "$vault_port"
vault="http://127.0.0.1:$vault_port"

http_port=$(free_port)
env -i PATH="$PATH" TZ=UTC NATS_URL="$nats_url" NATS_SUBJECT_PREFIX=wf.cmd.keystrel \
  NATS_QUEUE_GROUP=bench SERVER_HOST=127.0.0.1 SERVER_PORT="$http_port" SERVICE_NAME=keystrel \
  ENGINE_URL=http://127.0.0.1:1 HEARTBEAT_INTERVAL=1h VAULT_STORAGE_BACKEND=vault \
  VAULT_ADDRESS="$vault" VAULT_AUTH_METHOD=token VAULT_TOKEN="$root" \
  ${request_retries:+VAULT_REQUEST_RETRIES=$request_retries} OTEL_SDK_DISABLED=true \
  "$keystrel" >"$tmp/ks.out" 2>"$tmp/ks.err" &
pids+=($!)
"$build_dir/loadgen" prepare --nats "$nats_url" >/dev/null
wait_port "$http_port"

count=$((rate * seconds))
"$build_dir/loadgen" run --nats "$nats_url" --label vault-restart --workload secrets \
  --count "$count" --rate "$rate" --in-flight 512 --run-id vault-restart \
  --slot-timeout-ms 60000 --answer-wait-ms 60000 >"$tmp/result" &
load=$!

sleep "$(awk "BEGIN { print $seconds / 3 }")"
curl -fsS -X PUT -H "X-Vault-Token: $root" \
  -d "{\"down_ms\":$down_ms,\"sealed_ms\":$sealed_ms}" "$vault/_standin/restart"
echo "Vault restarted: down ${down_ms} ms, then sealed ${sealed_ms} ms" >&2

wait "$load" || true
cat "$tmp/result"
failed=$(awk '{
  for (i = 1; i <= NF; i++) {
    split($i, kv, "=")
    if (kv[1] == "not_success" || kv[1] == "missing") n += kv[2]
  }
} END { print n + 0 }' "$tmp/result")
retries=$(curl -fs "http://127.0.0.1:$http_port/metrics" 2>/dev/null |
  awk '/^keystrel_vault_request_retries_total/ {print $2}')
echo "failed=$failed retries=${retries:-none}"
