#!/usr/bin/env bash
# Prints the Debian archives that apt on this machine takes the packages of release SUITE
# (bookworm) from, one "URI SUITE COMPONENT" line each in apt's order: the release, its updates
# and its security archive, through whatever mirror or proxy apt is configured with. The
# scripts that fetch from the archive (scripts/build-image.sh, scripts/build-curl.sh) take their
# sources from here, so that none of them names a host.
#
#   scripts/debian-archives.sh SUITE
#
# apt knows an archive's origin once it has read the archive's Release file: where it has read
# none yet and this runs as root, it updates its lists first. Fails when no archive is found.
set -euo pipefail

suite=${1:?usage: $0 SUITE}

archives() {
  # shellcheck disable=SC2016  # apt's own format fields
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Origin: Debian' |
    awk -v s="$suite" '$2 == s || index($2, s "-") == 1' | awk '!seen[$0]++'
}

found=$(archives)
if [ -z "$found" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  found=$(archives)
fi
if [ -z "$found" ]; then
  echo "debian-archives: apt has no Debian $suite archive here (apt-get update reads them)" >&2
  exit 1
fi
printf '%s\n' "$found"
