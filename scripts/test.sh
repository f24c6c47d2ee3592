#!/bin/bash
# Builds with warnings as errors and runs every test, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the extra stages (the
# GPIO layer on libgpiod 2.x, the real kernel in an emulated machine, the fuzz
# targets); last the threaded parts (timers, monitor, the
# daemon end to end) under ThreadSanitizer. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

# run_suite NAME "CMAKE ARGS" [CTEST ARGS...]
run_suite() {
  local name=$1 cmake_args=$2; shift 2
  echo "=== $name: build ==="
  # shellcheck disable=SC2086
  cmake -S . -B "build/$name" -DWERROR=ON $cmake_args >/dev/null
  cmake --build "build/$name" -j"$jobs"
  echo "=== $name: tests ==="
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs" --timeout 300 "$@"
}

run_suite release "-DCMAKE_BUILD_TYPE=RelWithDebInfo"
# A short soak of the release daemon: memory and descriptors must not grow.
echo "=== soak: short ==="
SOAK_BUILD_DIR=build/release scripts/soak.sh --short
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite asan "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined"
# The GPIO layer against libgpiod 2.x, unpacked from the backports suite.
echo "=== gpiod2: libgpiod 2.x layer ==="
scripts/test-gpiod2.sh
# wrenlink on the real kernel's GPIO character device (simulated chip
# module) in an emulated machine, with libgpiod 1.x and 2.x.
echo "=== kernel: emulated machine ==="
scripts/test-kernel.sh
# The Debian packages on a booted Debian 12 with systemd: built, installed
# with apt, the SMS loop through the services as installed, the ACL in force.
echo "=== debian: packages on a booted Debian 12 ==="
scripts/test-debian.sh
# The fuzz targets over their seeds and regressions, then briefly each.
echo "=== fuzz: libFuzzer targets ==="
scripts/test-fuzz.sh
# The router's processor: everything built for 32-bit big-endian MIPS at -Os
# with a 64-bit time_t, and the whole suite run under qemu-user.
echo "=== mips: 32-bit big-endian MIPS under emulation ==="
scripts/test-mips.sh
# The tree built and tested against bus libraries installed as the system's.
echo "=== sysbus: BUS_LIBRARY=system with the tests ==="
scripts/test-system-bus.sh

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread" -L threads
