#!/usr/bin/env bash
# Runs keystrel locally with the in-memory store: installs what it needs (Debian packages),
# builds, starts a nats-server with JetStream in a temporary directory, creates the stream that
# captures the command, response and reply subjects, and runs keystrel in the foreground.
# Ctrl-C or SIGTERM stops keystrel in order; nats-server and its directory go away when the
# script ends.
#
# Settings (environment): NATS_PORT (4222), SERVER_PORT (8080), BUILD_DIR (build); every
# keystrel variable (ENGINE_URL, HEARTBEAT_INTERVAL, SERVICE_NAME, ...) is passed on.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target keystrel keystrelctl

nats_port=${NATS_PORT:-4222}
http_port=${SERVER_PORT:-8080}
nats_url="nats://127.0.0.1:${nats_port}"
prefix=${NATS_SUBJECT_PREFIX:-wf.cmd.keystrel}

tmp=$(mktemp -d -t keystrel-run-XXXXXX)
nats_pid=""
cleanup() {
  if [ -n "$nats_pid" ]; then
    kill "$nats_pid" 2>/dev/null || true
    wait "$nats_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

nats-server -js -a 127.0.0.1 -p "$nats_port" -sd "$tmp/jetstream" >"$tmp/nats-server.log" 2>&1 &
nats_pid=$!

# The stream can be created as soon as the server accepts connections.
created=""
for _ in $(seq 1 50); do
  if ! kill -0 "$nats_pid" 2>/dev/null; then break; fi
  if "$build_dir/keystrelctl" --nats "$nats_url" --subject-prefix "$prefix" create-stream \
      >/dev/null 2>&1; then
    created=yes
    break
  fi
  sleep 0.2
done
if [ -z "$created" ]; then
  echo "nats-server did not come up on port $nats_port:" >&2
  cat "$tmp/nats-server.log" >&2
  exit 1
fi

cat >&2 <<INFO
nats-server (JetStream) runs at $nats_url; stream KEYSTREL captures $prefix.>, wf.resp.>, wf.reply.>
keystrel's probes: http://127.0.0.1:$http_port/health /ready /live /info /metrics
Send it a command from another terminal:
  $build_dir/keystrelctl --nats $nats_url echo message=hello
  $build_dir/keystrelctl --nats $nats_url set_secret key=db value=s3cret
  $build_dir/keystrelctl --nats $nats_url get_secret key=db
Stop with Ctrl-C.
INFO

export NATS_URL="$nats_url"
export NATS_SUBJECT_PREFIX="$prefix"
export NATS_QUEUE_GROUP="${NATS_QUEUE_GROUP:-keystrel}"
export SERVER_HOST="${SERVER_HOST:-127.0.0.1}"
export SERVER_PORT="$http_port"
export SERVICE_NAME="${SERVICE_NAME:-keystrel}"
export SERVICE_TYPE="${SERVICE_TYPE:-secret-manager}"
export SERVICE_ENDPOINT="${SERVICE_ENDPOINT:-http://127.0.0.1:$http_port}"
export VAULT_STORAGE_BACKEND=memory
# Not exec'd, so that the clean-up above still runs after it. A SIGTERM or SIGINT to this script
# is passed on to keystrel, which stops in order; the script then waits for it and cleans up.
"$build_dir/keystrel" &
keystrel_pid=$!
trap 'kill -TERM "$keystrel_pid" 2>/dev/null || true' TERM INT
status=0
while :; do
  wait "$keystrel_pid" && status=0 || status=$?
  kill -0 "$keystrel_pid" 2>/dev/null || break
done
exit "$status"
