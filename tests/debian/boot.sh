#!/bin/bash
# Packs the prepared root (prepare_root.sh) as the machine's initramfs and
# boots it under qemu with Debian's kernel and systemd as init: the whole
# root lives in RAM, so no disk driver module is needed. Reads the serial
# console: the checks (guest/checks.sh) print "WLD PASS|FAIL ..." and
# "WLD END". The machine is given WL_DEBIAN_TIMEOUT seconds (default 900).
#
# Usage: boot.sh WORK KERNEL_ENV
# Leaves the console in WORK/console.log. Exit status 0 when every check
# passed.
set -euo pipefail
work=$(realpath -m "$1") kernel_env=$2
timeout_s=${WL_DEBIAN_TIMEOUT:-900}
root=$work/root console=$work/console.log
# shellcheck disable=SC1090
. "$kernel_env"

# Documentation and apt's lists are no use to the machine and would only
# take its memory.
(cd "$root" && find . \( -path './usr/share/doc/*' -o -path './usr/share/man/*' \
    -o -path './usr/share/locale/*' -o -path './usr/share/info/*' \
    -o -path './var/lib/apt/lists/*' -o -path './var/cache/apt/*' \) -prune -o -print |
  "$BUSYBOX" cpio -o -H newc 2>/dev/null) >"$work/root.cpio"
echo "debian-test: machine root $(( $(stat -c %s "$work/root.cpio") / 1048576 )) MB, booting $KERNEL_ABI under qemu"

start=$(date +%s)
set +e
timeout "$timeout_s" qemu-system-x86_64 -accel tcg -cpu max -m 2048 -smp 1 \
  -nographic -nic none -no-reboot \
  -kernel "$KERNEL_IMAGE" -initrd "$work/root.cpio" \
  -append "console=ttyS0 rdinit=/lib/systemd/systemd panic=-1 loglevel=1 systemd.show_status=error systemd.unit=multi-user.target" \
  </dev/null 2>&1 | tr -d '\r' >"$console"
rc=${PIPESTATUS[0]}
set -e
rm -f "$work/root.cpio"
echo "debian-test: the machine ran $(( $(date +%s) - start )) s"
grep -a '^WLD \(PASS\|FAIL\|INFO\)' "$console" | sed 's/^WLD /  /'
if ! grep -aq '^WLD END' "$console"; then
  echo "debian-test: the checks did not finish (qemu status $rc); end of the console ($console):"
  tail -n 60 "$console"
  exit 1
fi
if grep -aq '^WLD FAIL' "$console" || ! grep -aq '^WLD PASS' "$console"; then
  echo "--- log lines ---"
  sed -n 's/^WLD LOG /  /p' "$console"
  exit 1
fi
exit 0
