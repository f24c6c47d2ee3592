#!/bin/bash
# Makes the minimal Debian 12 root the gateway test installs into: debootstrap
# (minbase with systemd as init) from the Debian mirror this machine's apt
# sources name, with apt lists for that mirror inside. Cached: a later run
# reuses WORK/base while WORK/base.stamp exists.
#
# Usage: make_base.sh WORK
set -euo pipefail
work=$(realpath -m "$1")
base=$work/base
log() { echo "debian-test: $*" >&2; }
[ -f "$work/base.stamp" ] && [ -x "$base/lib/systemd/systemd" ] && exit 0

# The Debian entries of this machine's apt sources, deb822 or one-line form:
# "URI SUITE" pairs for bookworm and its updates and security suites.
# shellcheck source=scripts/lib/apt_sources.sh
. "$(dirname "$0")/../../scripts/lib/apt_sources.sh"
debian_sources() {
  apt_debian_entries 'bookworm(-updates|-security)?' | cut -d' ' -f1,2
}

mapfile -t sources < <(debian_sources | sort -u)
mirror=
for s in "${sources[@]}"; do
  [ "${s#* }" = bookworm ] && { mirror=${s% *}; break; }
done
[ -n "$mirror" ] || { log "the apt sources name no Debian bookworm mirror"; exit 1; }

log "debootstrap of Debian 12 (minbase, systemd) from $mirror"
rm -rf "$base" "$work/base.stamp"
mkdir -p "$work"
# systemd-sysv makes systemd the init; the rest are what the checks run.
debootstrap --variant=minbase --include=systemd-sysv,procps,kmod \
  bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log" >&2; log "debootstrap failed"; exit 1; }

# The guest's apt sees the same mirrors as this machine.
: >"$base/etc/apt/sources.list"
for s in "${sources[@]}"; do
  echo "deb ${s% *} ${s#* } main" >>"$base/etc/apt/sources.list"
done
cp /etc/resolv.conf "$base/etc/resolv.conf"
"$(dirname "$0")/in_root.sh" "$base" apt-get update -qq >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; log "apt-get update in the new root failed"; exit 1; }
# debootstrap's own downloads are not needed again.
rm -f "$base"/var/cache/apt/archives/*.deb "$base"/var/cache/apt/*.bin
touch "$work/base.stamp"
log "base root ready ($(du -sh "$base" | cut -f1))"
