#!/bin/bash
# Downloads Debian source packages through a private apt configuration whose
# source (deb-src) entries are derived from this machine's own Debian entries
# (same mirror, suites, keys), and unpacks them. Nothing is installed and the
# machine's apt state is not touched.
#
# Usage: fetch_sources.sh WORK_DIR PACKAGE...
# Leaves WORK_DIR/src/PACKAGE (unpacked, Debian patches applied). Kept there:
# a second run downloads nothing.
set -euo pipefail
work=$(realpath -m "$1"); shift
release=bookworm              # the packages the target would run on Debian 12
log() { echo "mips: $*" >&2; }

# The machine's Debian entries for $release (and its -updates and -security
# suites), component main, as one-line source entries with their options.
# shellcheck source=scripts/lib/apt_sources.sh
. "$(dirname "$0")/../lib/apt_sources.sh"
source_entries() {
  local uri dist opts found=1
  while read -r uri dist opts; do
    echo "deb-src ${opts:+$opts }$uri $dist main"
    found=0
  done < <(apt_debian_entries "$release(-.*)?")
  return $found
}

missing=()
for p in "$@"; do
  [ -f "$work/src/$p/.unpacked" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_dir=$work/apt
mkdir -p "$work/dsc" "$work/src"
apt_private_config "$apt_dir"
rm -f "$apt_dir"/sources.list.d/*
if ! source_entries >"$apt_dir/sources.list.d/debian-src.list"; then
  log "no apt source for the Debian archive ($release, component main) found"
  exit 1
fi
log "fetching source packages: ${missing[*]}"
apt-get -qq "${apt_opts[@]}" update
# apt fetches as its unprivileged user when it can write there.
if id _apt >/dev/null 2>&1; then chown _apt "$work/dsc"; fi
for p in "${missing[@]}"; do
  (cd "$work/dsc" && apt-get -qq "${apt_opts[@]}" source --download-only "$p" >/dev/null)
  dsc=$(ls -t "$work/dsc/${p}"_*.dsc | head -n1)
  rm -rf "$work/src/$p" "$work/src/$p.tmp"
  dpkg-source --no-check -x "$dsc" "$work/src/$p.tmp" >/dev/null
  mv "$work/src/$p.tmp" "$work/src/$p"
  # dpkg-source leaves a copy of the upstream tarball beside what it unpacked.
  rm -f "$work/src/${p}"_*.orig.tar.*
  sed -n 's/^Version: //p' "$dsc" >"$work/src/$p/.unpacked"
  log "  $p $(cat "$work/src/$p/.unpacked")"
done
