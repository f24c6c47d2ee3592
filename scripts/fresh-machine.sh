#!/bin/bash
# Proves the main job on a fresh Debian 12 machine: a throwaway copy of a
# minimal Debian 12 root (the debian stage's cached base root when there is
# one, else one made here with debootstrap from this machine's Debian mirror,
# as that stage makes it; the cache is only read), the committed tree (git
# archive of HEAD) in it, and `bash scripts/run.sh --no-wait` run there as
# root in a chroot, so that every package the job needs comes from the
# project's own scripts. Then it prints how long the whole command, its
# installs, configure, build and tour took, and the tour's last line.
#
# The chroot runs in new mount and PID namespaces of its own, its root a
# mount of its own (bound onto itself), with /proc, /sys, /dev (with
# /dev/pts, /dev/net/tun for the tunnel) and fresh tmpfs /run and /tmp: its
# mounts never show on the host and end with it, as do its processes. It
# shares the host's network, to reach the package archive. The copy is
# deleted at the end; the host's configuration is not touched.
#
# Usage: bash scripts/fresh-machine.sh [--cpus N] [--debootstrap | --base DIR] [--keep-log DIR]
#                                      [-- RUN_ARGS...]
#   --cpus N        run it on N of this machine's cores (nproc inside says N)
#   --debootstrap   a new root even when the cache has one
#   --base DIR      a copy of this Debian 12 root instead (only read)
#   --keep-log DIR  where the timestamped log goes (default build/fresh)
#   RUN_ARGS        more options for run.sh, after --no-wait (e.g. --page)
# A developer's tool, run as root; not a test stage.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

usage() { sed -n '/^# Usage:/,/^# A developer/p' "$0" | sed 's/^# \{0,1\}//' >&2; }
cpus='' fresh_root=0 given_base='' logdir=$src/build/fresh
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=${2:?}; shift 2 ;;
    --debootstrap) fresh_root=1; shift ;;
    --base) given_base=$(realpath "${2:?}"); shift 2 ;;
    --keep-log) logdir=${2:?}; shift 2 ;;
    --) shift; break ;;
    -h | --help) usage; exit 0 ;;
    *) usage; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "fresh-machine.sh: run it as root (chroot, namespaces)" >&2
  exit 1
fi
log() { echo "fresh-machine: $*" >&2; }

# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
cache=$WRENLINK_CACHE/debian
mkdir -p "$logdir"
logdir=$(realpath "$logdir")
work=$(mktemp -d /var/tmp/wrenlink-fresh.XXXXXX)
root=$work/root

# The copy is removed only when nothing is mounted in it any more (the
# chroot's mounts live in its own namespace, so none should be).
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    log "still mounted under $work; left in place:"
    findmnt -rn -o TARGET | grep "^$work/" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The base root: a copy of the debian stage's (its lock keeps another run
# from remaking it while it is copied), or one made here as that stage makes
# it, beside the copy and deleted with it; or a copy of the root given.
if [ -n "$given_base" ]; then
  [ -x "$given_base/bin/bash" ] || { log "$given_base is no Debian root"; exit 2; }
  log "copying the Debian 12 root $given_base ($(du -sh "$given_base" | cut -f1)) to $root"
  cp -a "$given_base" "$root"
elif cache_hold debian && [ $fresh_root = 0 ] && [ -f "$cache/base.stamp" ] && [ -x "$cache/base/lib/systemd/systemd" ]; then
  log "copying the cached Debian 12 base root ($(du -sh "$cache/base" | cut -f1)) to $root"
  cp -a "$cache/base" "$root"
  cache_release
else
  cache_release
  if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap (no service)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
      --no-install-recommends debootstrap >/dev/null
  fi
  log "debootstrap of a Debian 12 root in $work"
  tests/debian/make_base.sh "$work"
  mv "$work/base" "$root"
fi

# As a machine just installed: no package lists yet (apt-get update is the
# job's), this machine's resolver, and nothing of the project but its tree.
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin
mkdir -p "$root/var/lib/apt/lists/partial"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/root/wrenlink"
git -C "$src" archive --format=tar HEAD | tar -x -C "$root/root/wrenlink"
log "HEAD $(git -C "$src" rev-parse --short HEAD) unpacked in /root/wrenlink"

pin=()
[ -n "$cpus" ] && pin=(taskset -c "0-$((cpus - 1))")
stamp=$(date -u +%Y%m%dT%H%M%SZ)
out=$logdir/run-$stamp.log
command="bash scripts/run.sh --no-wait${*:+ $*}"
log "running: $command (log with times: $out)"

# Each line of the run with the seconds since its start, to the log and here.
timestamps() {
  local t0=$1 line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    printf '%8.3f %s\n' "$(bc_sub "$EPOCHREALTIME" "$t0")" "$line" >>"$out"
  done
}
bc_sub() { # A B: A - B for two EPOCHREALTIME values, as seconds with decimals
  local a=${1/./} b=${2/./} d
  d=$((a - b))
  printf '%d.%06d' $((d / 1000000)) $((d % 1000000))
}

t0=$EPOCHREALTIME
set +e
# shellcheck disable=SC2016  # expanded by the shells inside
"${pin[@]}" unshare --mount --propagation private --pid --fork --kill-child -- /bin/bash -c '
  set -e
  root=$1
  # The root a mount of its own, as a machine'"'"'s is: unshare --propagation
  # (the tour'"'"'s) changes the propagation of the root mount.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/wrenlink && exec bash scripts/run.sh --no-wait \"\$@\"" run "${@:2}"' \
  fresh "$root" "$@" </dev/null 2>&1 | timestamps "$t0"
rc=${PIPESTATUS[0]}
set -e
total=$(bc_sub "$EPOCHREALTIME" "$t0")

# The phases, from the lines that start them: the installs (install-deps.sh
# and the lab's packages) until configuring, then configure, build, and the
# tour from its first heading to the end.
at() { awk -v p="$1" 'index($0, p) { print $1; exit }' "$out"; }
configure=$(at '== Configuring ')
building=$(at '== Building ==')
tour=$(at '== Tour of wrenlink and sablewatch ==')
last=$(grep -v '^[[:space:]]*$' "$out" | tail -n1 | sed 's/^ *[0-9.]* //')
echo
echo "fresh-machine: $command ended with status $rc"
printf 'fresh-machine: whole command     %6.1f s\n' "$total"
if [ -n "$configure" ]; then
  printf 'fresh-machine: installs          %6.1f s\n' "$configure"
  if [ -n "$building" ] && [ -n "$tour" ]; then
    awk -v a="$configure" -v b="$building" -v t="$tour" -v c="$total" 'BEGIN {
      printf "fresh-machine: configure         %6.1f s\n", b - a
      printf "fresh-machine: build             %6.1f s\n", t - b
      printf "fresh-machine: tour              %6.1f s\n", c - t }'
  fi
fi
echo "fresh-machine: the tour's last line: $last"
echo "fresh-machine: log with times: $out"
exit "$rc"
