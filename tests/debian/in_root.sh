#!/bin/bash
# Runs a command chrooted into a Debian root, with /proc, /sys and /dev
# mounted there in a private mount namespace: the mounts end with the command
# and never show on the host.
#
# Usage: in_root.sh ROOT COMMAND [ARG...]
# Environment: WL_ROOT_ARCHIVES=DIR  bind-mounted as the root's apt archive
#              cache, so that downloads outlive a fresh copy of the root
set -euo pipefail
root=$(realpath "$1")
shift
exec unshare --mount --propagation private -- /bin/bash -c '
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  if [ -n "${WL_ROOT_ARCHIVES:-}" ]; then
    mkdir -p "$WL_ROOT_ARCHIVES/partial"
    mount --bind "$WL_ROOT_ARCHIVES" "$root/var/cache/apt/archives"
  fi
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"' in_root "$root" "$@"
