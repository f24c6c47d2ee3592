#!/bin/bash
# Runs wrenlink against the real kernel: Debian's 6.1 kernel booted under qemu
# (software emulation) with the kernel's simulated GPIO chip, the real
# libgpiod, the host bus daemon and client (tests/kernel/README.md). Runs the
# 1.x build and, when scripts/test-gpiod2.sh has unpacked libgpiod 2.x, the
# 2.x build too. Everything comes from Debian packages through this machine's
# apt sources and is cached under $WRENLINK_CACHE/kernel.
#
#   WL_SKIP_KERNEL_TEST=1     skip this stage (local runs only; CI runs it)
#   WL_KERNEL_HOST_BUILD=DIR  the 1.x build tree to take the binaries from
#                             (default build/release, configured as the test
#                             command does when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${WL_SKIP_KERNEL_TEST:-0}" = 1 ]; then
  echo "=== kernel: SKIPPED (WL_SKIP_KERNEL_TEST=1); CI runs it ==="
  exit 0
fi
started=$(date +%s)
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
export WL_KERNEL_CACHE=$WRENLINK_CACHE/kernel
scripts/install-deps.sh test
jobs=$(nproc)
targets=(wrenlink ubusd ubus_cli gpio_contract_probe)

echo "=== kernel: host builds ==="
host=${WL_KERNEL_HOST_BUILD:-build/release}
build_hold "$host"  # test.sh runs the Debian stage, which builds here too, beside this one
if [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S . -B "$host" -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_launcher[@]}" >/dev/null
else
  # A tree configured before tests/kernel existed does not know the probe.
  cmake "$host" >/dev/null
fi
cmake --build "$host" -j"$jobs" --target "${targets[@]}" >/dev/null
build_release
builds=("1x:$(realpath "$host")")

gpiod2_root=$PWD/build/gpiod2/root
if compgen -G "$gpiod2_root/usr/lib/*/libgpiod.so.3" >/dev/null; then
  wl2=build/kernel/host-gpiod2
  cmake -S . -B "$wl2" -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_launcher[@]}" \
    -DGPIOD_API=2 -DGPIOD_ROOT="$gpiod2_root" >/dev/null
  cmake --build "$wl2" -j"$jobs" --target wrenlink gpio_contract_probe >/dev/null
  builds+=("2x:$(realpath "$wl2")")
else
  echo "kernel-test: NOTE: no libgpiod 2.x in build/gpiod2 (scripts/test-gpiod2.sh unpacks it): the 2.x build is not checked"
fi

echo "=== kernel: emulated machine ==="
rc=0
tests/kernel/run.sh "${builds[@]}" || rc=$?
echo "=== kernel: $([ $rc = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - started )) s ==="
exit $rc
