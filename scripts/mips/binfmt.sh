#!/bin/bash
# Makes MIPS binaries executable on this machine: registers qemu-user-static's
# qemu-mips with binfmt_misc when no enabled entry is there yet, mounting
# binfmt_misc first if needed. The entry is the one the package ships for
# systemd-binfmt; its F flag opens the emulator at registration, so MIPS
# programs also start inside the tests' private mount namespaces.
set -euo pipefail
dir=/proc/sys/fs/binfmt_misc
conf=/usr/lib/binfmt.d/qemu-mips.conf
log() { echo "mips: $*" >&2; }

if [ ! -e "$dir/status" ]; then
  log "mounting binfmt_misc on $dir"
  mount -t binfmt_misc binfmt_misc "$dir"
fi
if [ -f "$dir/qemu-mips" ] && head -n1 "$dir/qemu-mips" | grep -qx enabled; then
  exit 0
fi
[ -f "$conf" ] || { log "$conf missing (package qemu-user-static)"; exit 1; }
[ "$(cat "$dir/status")" = enabled ] || echo 1 >"$dir/status"
[ -f "$dir/qemu-mips" ] && echo -1 >"$dir/qemu-mips"   # disabled: replace it
log "registering qemu-mips with binfmt_misc"
grep -m1 '^:qemu-mips:' "$conf" >"$dir/register"
