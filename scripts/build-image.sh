#!/usr/bin/env bash
# Builds keystrel's container image from deploy/Dockerfile and tags it keystrel:1.0.0 (or
# $KEYSTREL_IMAGE).
#
# With a working Docker engine this is `docker build`. Without one, the script installs buildah
# and mmdebstrap (scripts/install-deps.sh image) and builds with buildah in chroot isolation,
# which needs no container runtime and no daemon. The base images the Dockerfile's FROM lines
# name (debian:bookworm, debian:bookworm-slim) are taken from the image store when it has them;
# when it does not, they are made with mmdebstrap from the Debian archive that apt uses on this
# machine (nothing else has to be reachable) and imported under those names: bookworm is
# Debian's minbase, bookworm-slim the same without documentation, manual pages and locales,
# like the published images.
#
# The buildah path needs root (chroot isolation and the image store in /var/lib/containers).
# Settings (environment): KEYSTREL_IMAGE (keystrel:1.0.0); KEYSTREL_IMAGE_BUILDER, docker or
# buildah (default: docker when its engine answers); STORAGE_DRIVER, buildah's storage driver
# (vfs is taken where overlay mounts are refused).
set -euo pipefail
cd "$(dirname "$0")/.."

image=${KEYSTREL_IMAGE:-keystrel:1.0.0}
builder=${KEYSTREL_IMAGE_BUILDER:-}
dockerfile=deploy/Dockerfile
ignorefile=deploy/Dockerfile.dockerignore
suite=bookworm
started=$SECONDS

log() { echo "build-image: $*" >&2; }
die() {
  log "$*"
  exit 1
}

docker_works() { command -v docker >/dev/null && timeout 30 docker info >/dev/null 2>&1; }

# The commit the image's programs name (`keystrel --version`, /info): the build context holds no
# .git. "-dirty" after it when tracked files differ from it, as a build from the checkout says.
commit=unknown
if head=$(git rev-parse --verify HEAD 2>/dev/null) &&
  [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  commit=$head
  [ -z "$(GIT_OPTIONAL_LOCKS=0 git status --porcelain --untracked-files=no 2>/dev/null)" ] ||
    commit="$commit-dirty"
fi

case "$builder" in
  "" | docker | buildah) ;;
  *) die "KEYSTREL_IMAGE_BUILDER is docker or buildah, not $builder" ;;
esac
if [ "$builder" = docker ] || { [ -z "$builder" ] && docker_works; }; then
  log "building $image with docker"
  # BuildKit reads deploy/Dockerfile.dockerignore beside the Dockerfile.
  DOCKER_BUILDKIT=1 docker build -f "$dockerfile" --build-arg KEYSTREL_COMMIT="$commit" \
    -t "$image" .
  log "$image built in $((SECONDS - started)) s"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || die "no Docker engine here, and buildah's chroot isolation needs root"
./scripts/install-deps.sh image
export BUILDAH_ISOLATION=chroot

tmp=$(mktemp -d -t keystrel-image-XXXXXX)
working=""  # the working container of an import in progress
pids=()     # the mmdebstrap runs in progress
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$working" ]; then buildah rm "$working" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A working container from scratch that can be mounted proves that the store works; where the
# kernel refuses overlay mounts (inside some containers), vfs always does.
storage_works() {
  local c rc=0
  c=$(buildah from scratch 2>/dev/null) || return 1
  buildah mount "$c" >/dev/null 2>&1 || rc=1
  buildah rm "$c" >/dev/null 2>&1 || true
  return $rc
}
if ! storage_works; then
  [ -z "${STORAGE_DRIVER:-}" ] || die "buildah's storage driver $STORAGE_DRIVER does not work here"
  log "the default storage driver does not work here; using vfs"
  export STORAGE_DRIVER=vfs
  storage_works || die "buildah's store does not work here, not even with vfs"
fi

# The images the FROM lines name, without the names of earlier stages.
base_images() {
  awk 'toupper($1) == "FROM" {
         i = 2; while ($i ~ /^--/) i++
         if (!($i in stage)) print $i
         if (toupper($(i + 1)) == "AS") stage[$(i + 2)] = 1
       }' "$dockerfile" | awk '!seen[$0]++'
}

present() { buildah inspect --type image "$1" >/dev/null 2>&1; }

# The dpkg settings of the slim variant: the files they exclude are not installed now, nor by
# any later apt-get install in an image built on it.
slim_options=(
  --dpkgopt='path-exclude=/usr/share/doc/*'
  --dpkgopt='path-include=/usr/share/doc/*/copyright'
  --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/groff/*'
  --dpkgopt='path-exclude=/usr/share/info/*'
  --dpkgopt='path-exclude=/usr/share/lintian/*'
  --dpkgopt='path-exclude=/usr/share/linda/*'
  --dpkgopt='path-exclude=/usr/share/locale/*'
  --dpkgopt='path-include=/usr/share/locale/locale.alias'
)

# The apt settings of both base images, as Debian's published images have them: apt keeps
# neither its package cache nor the downloaded packages after an install (an image built on
# them would carry both), and fetches no translations.
apt_clean='DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb /var/cache/apt/*.bin || true"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Acquire::Languages "none";
'

# Writes the root file system of base image $1 as a tarball $2 (in the background: the caller
# waits). No device nodes (the runtime provides /dev), and no host name or resolver
# configuration of this machine (the runtime provides those too).
make_base() {
  local name=$1 tar=$2 options=()
  case "$name" in
    "debian:$suite") ;;
    "debian:$suite-slim") options=("${slim_options[@]}") ;;
    *) die "the image store has no $name, and this script makes only debian:$suite and debian:$suite-slim" ;;
  esac
  printf '%s' "$apt_clean" >"$tmp/apt-clean.conf"
  # mmdebstrap's own clean-up asks apt where its package cache is, which these settings hide:
  # the hook removes the cache itself.
  # shellcheck disable=SC2016  # $1 is the root that mmdebstrap passes to the hook
  mmdebstrap --variant=minbase --format=tar --skip=output/dev "${options[@]}" \
    --customize-hook="upload $tmp/apt-clean.conf /etc/apt/apt.conf.d/docker-clean" \
    --customize-hook='rm -f "$1/etc/hostname" "$1/etc/resolv.conf" "$1"/var/cache/apt/*.bin' \
    "$suite" "$tar" "${sources[@]}" >"$tar.log" 2>&1 &
}

# Imports the root file system in tarball $2 as image $1, configured like Debian's own images.
import_base() {
  local name=$1 tar=$2 mnt
  working=$(buildah from scratch)
  mnt=$(buildah mount "$working")
  tar --numeric-owner -xpf "$tar" -C "$mnt"
  buildah umount "$working" >/dev/null
  buildah config --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    --cmd bash "$working"
  buildah commit --rm --quiet "$working" "$name" >/dev/null
  working=""
}

missing=()
for name in $(base_images); do
  present "$name" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  # One "deb URI SUITE COMPONENT" line per Debian archive of $suite that apt uses here.
  archives=$(./scripts/debian-archives.sh "$suite") ||
    die "no Debian $suite archive to make the base images from"
  mapfile -t sources < <(sed 's/^/deb /' <<<"$archives")
  log "making ${missing[*]} with mmdebstrap from: ${sources[*]}"
  for name in "${missing[@]}"; do
    make_base "$name" "$tmp/${name//[:\/]/_}.tar"
    pids+=($!)
  done
  for i in "${!missing[@]}"; do
    tar="$tmp/${missing[$i]//[:\/]/_}.tar"
    if ! wait "${pids[$i]}"; then
      tail -n 30 "$tar.log" >&2
      die "mmdebstrap could not make ${missing[$i]}"
    fi
    import_base "${missing[$i]}" "$tar"
    rm -f "$tar"
    log "imported ${missing[$i]}"
  done
  pids=()
fi

previous=$(buildah images --quiet --noheading "$image" 2>/dev/null | head -n 1 || true)
log "building $image with buildah (chroot isolation)"
buildah build --isolation chroot --pull=never -f "$dockerfile" --ignorefile "$ignorefile" \
  --build-arg KEYSTREL_COMMIT="$commit" -t "$image" .
# The image this build replaced keeps no name: drop it rather than let every build leave one.
current=$(buildah images --quiet --noheading "$image" | head -n 1)
if [ -n "$previous" ] && [ "$previous" != "$current" ] &&
  buildah images --quiet --noheading --filter dangling=true | grep -qx "$previous"; then
  buildah rmi "$previous" >/dev/null
fi
log "$image built in $((SECONDS - started)) s"
