#!/bin/bash
# Runs wrenlink against the real kernel: boots Debian's 6.1 kernel under qemu
# (software emulation) with a gpio-sim chip, runs the checks in
# guest/checks.sh for each build of the daemon, and prints the results.
#
# Usage: run.sh NAME:BUILD_DIR [NAME:BUILD_DIR...]
#   Each BUILD_DIR is a configured and built tree with wrenlink and
#   gpio_contract_probe; the first also gives ubusd and ubus.
# Environment: WL_KERNEL_WORK   the run's own files (default build/kernel)
#              WL_KERNEL_CACHE  the kernel, its tools and modules (default
#                               WL_KERNEL_WORK; the test command keeps them
#                               outside the clone)
#              WL_KERNEL_TIMEOUT  seconds the machine may run (default 900)
# Exit status 0 when every check passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "${WL_KERNEL_WORK:-$top/build/kernel}")
timeout_s=${WL_KERNEL_TIMEOUT:-900}
[ $# -ge 1 ] || { echo "usage: $0 NAME:BUILD_DIR..." >&2; exit 2; }
mkdir -p "$work"

if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "kernel-test: installing qemu-system-x86"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends qemu-system-x86 >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends qemu-system-x86 >/dev/null; }
fi
cache=$(realpath -m "${WL_KERNEL_CACHE:-$work}")
mkdir -p "$cache"
# Under the cache's lock (the same as scripts/lib/cache.sh takes).
mkdir -p "$cache/../locks"
flock "$cache/../locks/kernel" "$here/fetch_kernel.sh" "$cache"
# shellcheck disable=SC1091
. "$cache/kernel.env"

specs=()
first=
for arg in "$@"; do
  name=${arg%%:*} dir=${arg#*:}
  [ -n "$first" ] || first=$dir
  specs+=("$name:$dir/wrenlink/wrenlink:$dir/tests/kernel/gpio_contract_probe")
done
"$here/make_initramfs.sh" "$work/initramfs.gz" "$cache/kernel.env" \
  "$first/tools/ubusd/ubusd" "$first/tools/ubus/ubus" "${specs[@]}"

# boot NAME: one run of the machine for that build; its console goes to
# console-NAME.log. Kernel messages stay off the console (loglevel=1) and the
# init prints them at the end; panic=-1 and -no-reboot end qemu should the init
# die.
boot() {
  local name=$1 console=$work/console-$1.log start rc
  start=$(date +%s)
  set +e
  timeout "$timeout_s" qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 1 \
    -nographic -nic none -no-reboot \
    -kernel "$KERNEL_IMAGE" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 rdinit=/init loglevel=1 wl_build=$name" </dev/null 2>&1 |
    tr -d '\r' >"$console"
  rc=${PIPESTATUS[0]}
  set -e
  echo "kernel-test: $name: the machine ran $(( $(date +%s) - start )) s"
  if ! grep -aq '^WLK END' "$console"; then
    echo "WLK FAIL $name machine: did not finish (qemu status $rc); console in $console" >>"$console"
  elif ! grep -aq '^WLK PASS' "$console"; then
    echo "WLK FAIL $name machine: no check ran; console in $console" >>"$console"
  fi
}

echo "kernel-test: $KERNEL_ABI ($KERNEL_VERSION) under qemu"
status=0
rm -f "$work"/console*.log
for arg in "$@"; do
  name=${arg%%:*}
  console=$work/console-$name.log
  boot "$name"
  sed -n 's/^WLK \(PASS\|FAIL\) /  \1 /p' "$console"
  if grep -aq '^WLK FAIL' "$console"; then
    status=1
    echo "--- $name: details ---"
    grep -a '^WLK \(LOG\|CONTRACT [^ ]* FAIL\)' "$console" | sed 's/^WLK /  /' || true
    if grep -aq '^WLK END' "$console"; then
      echo "--- $name: kernel messages ---"
      sed -n 's/^WLK DMESG /  /p' "$console" | tail -n 40
    else
      echo "--- $name: end of the console ---"
      tail -n 60 "$console"
    fi
  fi
done
passed=$(cat "$work"/console-*.log | grep -ac '^WLK PASS' || true)
failed=$(cat "$work"/console-*.log | grep -ac '^WLK FAIL' || true)
if [ $status != 0 ]; then
  echo "kernel-test: FAILED ($passed passed, $failed failed)"
  exit 1
fi
echo "kernel-test: all $passed checks passed"
