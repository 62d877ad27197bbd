#!/usr/bin/env bash
# Builds the minimal libcurl that keystrel links with -DKEYSTREL_MINIMAL_CURL=ON (the container
# image's build stage): Debian's own curl source package for this release (the archive's
# current version, Debian's patches and security fixes applied), configured for HTTP and HTTPS
# over OpenSSL and nothing else, as a static library in PREFIX.
#
#   scripts/build-curl.sh PREFIX          builds it, unless PREFIX holds one already
#   scripts/build-curl.sh --check PREFIX  compares the build in PREFIX with the archive
#
# Debian's libcurl4, which the default build links, loads LDAP with SASL, GnuTLS, Kerberos,
# RTMP, SSH, PSL, IDN, HTTP/2, brotli and zstd. keystrel uses none of them: it limits every
# transfer to http and https. PREFIX/.source names the package version the build came from.
# Nothing upgrades it: to take a newer Debian release of curl (a security update), remove
# PREFIX and configure again. --check says whether that is due: it prints one line and exits 0
# when the build is the archive's current version, 1 when the archive has a newer one, 2 when
# it cannot tell. It reads apt's own lists (as of apt's last update), offline.
#
# The source comes from the Debian archives that apt on this machine uses
# (scripts/debian-archives.sh), through whatever mirror or proxy apt is configured with. The
# script keeps the source lists it makes from them in a folder of its own, leaving the system's
# apt configuration alone.
set -euo pipefail

usage="usage: $0 [--check] PREFIX"
check=""
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
prefix=${1:?$usage}
. /etc/os-release  # VERSION_CODENAME: the release (bookworm)

# The version of Debian's curl source package that apt would install now: that of the libcurl4
# candidate, from its Source field when a binary-only upload gave the binary a version of its own.
archive_version() {
  apt-cache show --no-all-versions libcurl4 2>/dev/null | awk '
    /^Version:/ { version = $2 }
    /^Source:/ && $3 ~ /^\(/ { source = substr($3, 2, length($3) - 2) }
    END { print source != "" ? source : version }'
}

if [ -n "$check" ]; then
  built=$(cat "$prefix/.source" 2>/dev/null || true)
  current=$(archive_version)
  if [ -z "$built" ]; then
    echo "no libcurl built in $prefix"
    exit 2
  elif [ -z "$current" ]; then
    echo "libcurl $built in $prefix; apt's lists name no curl to compare it with"
    exit 2
  elif dpkg --compare-versions "$current" gt "$built"; then
    echo "libcurl $built in $prefix is older than the archive's curl $current:" \
      "remove $prefix and configure again to build the current one"
    exit 1
  fi
  echo "libcurl $built in $prefix is the archive's current curl"
  exit 0
fi

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
exec 9>"$prefix/.lock"
flock 9
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/.source" ]; then exit 0; fi

for tool in apt-get dpkg-source make cc; do
  command -v "$tool" >/dev/null || {
    echo "build-curl: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d -t keystrel-curl-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial"
# The source packages of each archive apt takes this release's packages from.
archives=$("$(dirname "$0")/debian-archives.sh" "$VERSION_CODENAME")
while read -r uri suite component; do
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$component"
  printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n'
done <<<"$archives" >"$work/sources/debian-src.sources"
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/sources"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
  -o "APT::Sandbox::User=root" -qq
)
echo "build-curl: fetching Debian's curl source package" >&2
apt-get "${apt_opts[@]}" update
(cd "$work" && apt-get "${apt_opts[@]}" source curl >/dev/null)
src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -1)
version=$(find "$work" -maxdepth 1 -name 'curl_*.dsc' | sed 's/.*curl_\(.*\)\.dsc$/\1/' | head -1)
[ -n "$src" ] && [ -n "$version" ] || { echo "build-curl: no curl source unpacked" >&2; exit 1; }

echo "build-curl: building libcurl $version (HTTP and HTTPS over OpenSSL)" >&2
cd "$src"
# Debian's packaging regenerates configure; its tarball's own configure matches its sources.
./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
  --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-ntlm \
  --disable-alt-svc --disable-cookies --without-zlib --without-brotli --without-zstd \
  --without-libpsl --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 \
  --without-libssh --without-gssapi >"$work/configure.log" 2>&1 || {
  tail -30 "$work/configure.log" >&2
  exit 1
}
make -j "$(nproc)" -C lib >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null
echo "$version" >"$prefix/.source"
