#!/bin/bash
# Builds the Debian packages from the working tree (committed or not) with
# dpkg-buildpackage -us -uc -b, in a copy under WORK/src so that neither the
# build's leftovers nor the .debs (dpkg-buildpackage writes them beside the
# source directory) land in the checkout; then runs lintian on them.
#
# Usage: build_debs.sh WORK
# Leaves the .debs in WORK/debs and lintian's report in WORK/lintian.txt.
# Exit status 1 when the build fails or lintian reports an error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "$1")
log() { echo "debian-test: $*" >&2; }

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$work/src/wrenlink-$version
rm -rf "$work/src" "$work/debs"
mkdir -p "$src" "$work/debs"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$src"

log "dpkg-buildpackage -us -uc -b (wrenlink $version)"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  log "the package build failed (whole log: $work/build.log)"
  exit 1
fi
mv "$work"/src/*.deb "$work/debs/"
mv "$work"/src/*.changes "$work"/src/*.buildinfo "$work/debs/"
ls "$work/debs"/*.deb | sed 's#.*/#  #'

# lintian: no errors; the warnings that stay are listed in debian/README.source
lintian --tag-display-limit 0 --display-level '>=warning' "$work"/debs/*.changes >"$work/lintian.txt" 2>&1 || true
sed 's/^/  lintian: /' "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then
  log "lintian reports errors"
  exit 1
fi
