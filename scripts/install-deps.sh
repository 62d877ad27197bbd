#!/usr/bin/env bash
# Installs the Debian packages keystrel builds, tests, benchmarks and runs with, and (for the
# tests) the NATS JWT and NKey libraries for JavaScript from the npm registry. Idempotent:
# what is already there is left alone, and nothing is downloaded from anywhere but the Debian
# archive and the npm registry.
#
# KEYSTREL_MINIMAL_CURL=ON (environment) is for a build configured with -DKEYSTREL_MINIMAL_CURL=ON
# (the container image's), which links libcurl statically: Debian's libcurl is then neither
# built against nor run with, so `build` and `runtime` leave it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mode=${1:-}
case "$mode" in
  "" | build | runtime | image | fuzz | bench) ;;
  *) echo "usage: $0 [build | runtime | image | fuzz | bench]" >&2; exit 2 ;;
esac

# What builds keystrel and keystrelctl, and nothing else: `install-deps.sh build` installs only
# these, for a build configured with -DKEYSTREL_BUILD_TESTS=OFF (the container image's build
# stage, deploy/Dockerfile).
build_packages=(
  build-essential cmake pkg-config
  libnats-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev prometheus-cpp-dev
)
# What the tests, the benchmarks and the scripts around them add (the default, with the above).
test_packages=(
  git ca-certificates curl
  nats-server
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-format-14  # scripts/check-format.sh checks the sources with this one version, as CI does
  clang-tidy-16    # scripts/check-tidy.sh: the first clang-tidy that reads libstdc++'s std::expected
  python3          # the helpers of the benchmark scripts (bench/run-bench.sh, bench/reliability)
  prometheus       # promtool: the tests check deploy/prometheus's rules and the dashboard's queries
  openssl          # the certificates of the tests against TLS-secured NATS servers
)
# Node.js and npm run the NATS JWT and NKey libraries with which the tests make operator-mode
# accounts and users (tests/support/nats/jwt); a machine that has them already keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  test_packages+=(nodejs npm)
fi

packages=("${build_packages[@]}" "${test_packages[@]}")
if [ "$mode" = "build" ]; then
  packages=("${build_packages[@]}")
fi
# `install-deps.sh runtime` installs only what the built programs need to run (the container
# image's last stage): the shared libraries keystrel and keystrelctl link (readelf -d; those
# bring what they link in turn, OpenSSL among it) and the CA certificates.
if [ "$mode" = "runtime" ]; then
  packages=(
    ca-certificates
    libnats3.4 libcurl4 libssl3 libyaml-cpp0.7 libfmt9 libprometheus-cpp-core1.0 libstdc++6
  )
fi
if [ "${KEYSTREL_MINIMAL_CURL:-OFF}" = ON ]; then
  kept=()
  for p in "${packages[@]}"; do
    case "$p" in libcurl4 | libcurl4-openssl-dev) ;; *) kept+=("$p") ;; esac
  done
  packages=("${kept[@]}")
fi
# `install-deps.sh image` installs the tools scripts/build-image.sh builds the container image
# with where no Docker engine runs: buildah, and mmdebstrap for the Debian base images.
if [ "$mode" = "image" ]; then
  packages=(buildah mmdebstrap)
fi
# `install-deps.sh fuzz` also installs the compiler of the libFuzzer build: clang 14's concepts
# support cannot compile libstdc++'s std::expected, which keystrel's error type is built on.
if [ "$mode" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
# `install-deps.sh bench` also installs what bench/run-bench.sh runs beside keystrel: stunnel4
# with openssl (the TLS front of the Vault stand-in and its certificate), and perf, with which
# bench/load/syscalls.sh counts system calls.
if [ "$mode" = "bench" ]; then
  packages+=(stunnel4 openssl linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The tests' JavaScript libraries, exactly as tests/support/nats/jwt/package-lock.json pins
# them (with their checksums), into .deps/nats-jwt, where the tests look for them.
if [ -z "$mode" ] || [ "$mode" = "fuzz" ] || [ "$mode" = "bench" ]; then
  lock="$root/tests/support/nats/jwt/package-lock.json"
  deps="$root/.deps/nats-jwt"
  if [ ! -d "$deps/node_modules" ] || ! cmp -s "$lock" "$deps/package-lock.json"; then
    echo "installing: the NATS JWT and NKey libraries for JavaScript into .deps/nats-jwt" >&2
    rm -rf "$deps"
    mkdir -p "$deps"
    cp "$root/tests/support/nats/jwt/package.json" "$lock" "$deps/"
    (cd "$deps" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
