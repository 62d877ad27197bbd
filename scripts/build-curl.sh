#!/usr/bin/env bash
# Builds the libcurl that keystrel links: Debian's own curl source package for this release
# (the archive's current version, Debian's patches and security fixes applied), configured for
# HTTP and HTTPS over OpenSSL and nothing else, as a static library in PREFIX.
#
#   scripts/build-curl.sh PREFIX
#
# Debian's libcurl4 links LDAP with SASL, GnuTLS, Kerberos, RTMP, SSH, PSL, IDN, HTTP/2, brotli
# and zstd. keystrel uses none of them: it limits every transfer to http and https. Those
# libraries alone took about 3.3 MiB resident in every keystrel process. CMake runs this script
# when PREFIX holds no library yet; PREFIX/.source names the package version it was built from.
# To take a newer Debian release of curl (a security update), remove PREFIX and configure again.
# It downloads from the Debian archive only (deb.debian.org, or the mirrors that
# KEYSTREL_DEBIAN_MIRROR and KEYSTREL_DEBIAN_SECURITY_MIRROR name), and keeps apt's source lists
# in a folder of its own, leaving the system's apt configuration alone.
set -euo pipefail

prefix=${1:?usage: $0 PREFIX}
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
# . /etc/os-release names the release (bookworm); the archive is the one the system uses.
. /etc/os-release
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial"
mirror=${KEYSTREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${KEYSTREL_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cat >"$work/sources/debian-src.sources" <<EOF
Types: deb-src
URIs: ${mirror}
Suites: ${VERSION_CODENAME} ${VERSION_CODENAME}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: ${security_mirror}
Suites: ${VERSION_CODENAME}-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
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
