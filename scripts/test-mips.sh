#!/bin/bash
# The router's processor: builds the daemons, the host bus tools, the GPIO
# simulator and every test for 32-bit big-endian MIPS with Debian's cross
# toolchain as OpenWrt builds for a 24Kc: MIPS16e code interlinked with the
# standard ISA (-march=24kc -mips16 -minterlink-compressed), -Os, one section
# per function and object with unused ones dropped (SIZE_OPTIMISED, on for
# MinSizeRel), position-independent executables, and a 64-bit time_t
# (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, as OpenWrt has on 32-bit
# targets). It prints each router binary's code and data against its x86-64
# twin built the same way (scripts/mips/sizes.sh), and runs the
# whole CTest suite as MIPS programs under qemu-user through binfmt_misc, so
# the end-to-end tests start the MIPS daemons as they start native ones.
# Then the tests of timers and timeouts again with the monotonic clock moved
# on by 50 days (a private time namespace), past 2^32 milliseconds, where a
# 32-bit millisecond count would wrap. (The wall clock past 2038 is tested by
# spooler_y2038_test: this machine's wall clock cannot be moved.)
#
# Target libraries: GoogleTest from /usr/src/googletest (libgtest-dev),
# json-c and libgpiod 1.6 from Debian's source packages, fetched through a
# private apt configuration derived from this machine's sources and
# cross-built into $WRENLINK_CACHE/mips/deps, where they are kept
# (scripts/mips/).
#
#   build/mips/build   the MIPS build and its tests
#   build/mips/x86_64  the x86-64 twins of the router binaries
#
# MIPS_JOBS (default: number of processors) sets build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
scripts/install-deps.sh test
jobs=${MIPS_JOBS:-$(nproc)}
# Tests under emulation mostly wait on the emulator's processes, not compute.
test_jobs=${MIPS_TEST_JOBS:-${TEST_JOBS:-$((jobs * 2))}}
work=$PWD/build/mips
deps_work=$WRENLINK_CACHE/mips
out=$work/build

log() { echo "=== mips: $* ==="; }

# The cross toolchain, the emulator and dpkg-source; installed when missing.
need=(g++-mips-linux-gnu qemu-user-static dpkg-dev libgtest-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/mips/binfmt.sh
# The MIPS C library and loader for the emulator.
export QEMU_LD_PREFIX=/usr/mips-linux-gnu

log "target libraries (cached in $deps_work/deps)"
cache_hold mips
scripts/mips/build_deps.sh "$deps_work"
cache_release

log "build"
step=$(date +%s)
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" \
  -DMIPS_DEPS_ROOT="$deps_work/deps" -DCMAKE_BUILD_TYPE=MinSizeRel -DWERROR=ON -DBUILD_TESTING=ON \
  -DBUILD_BENCHMARKS=OFF "${cmake_launcher[@]}" >/dev/null
cmake --build "$out" -j"$jobs"
echo "    built in $(($(date +%s) - step)) s"

# Nothing may need libatomic (64-bit atomics on MIPS32): the router package
# would have to depend on it.
atomic=$(find "$out" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c \
  'for f; do if readelf -d "$f" 2>/dev/null | grep -q "NEEDED.*libatomic"; then echo "$f"; fi; done' sh {} +)
if [ -n "$atomic" ]; then
  echo "mips: these need libatomic:" >&2
  echo "$atomic" >&2
  exit 1
fi
file "$out/wrenlink/wrenlink" | grep -q 'ELF 32-bit MSB pie executable.*MIPS' \
  || { echo "mips: wrenlink is not a 32-bit big-endian position-independent MIPS program" >&2; exit 1; }
# MIPS16e code is in it (the ELF header's ASE flags say so).
mips-linux-gnu-readelf -h "$out/wrenlink/wrenlink" | grep -q 'mips16' \
  || { echo "mips: wrenlink has no MIPS16e code" >&2; exit 1; }

log "sizes: text + data, MIPS against x86-64 built the same way"
scripts/mips/sizes.sh "$out" "$work/x86_64"

# Test cases that cannot run under user-mode emulation, each with the reason
# (the README lists them too). The gtest filter reaches the cases of test
# programs that CTest runs whole; discovered cases get their own filter.
#  SablewatchLifecycle.ToolThatCannotBeStartedEndsTheService: qemu-user runs
#    the C library's vfork-style spawn as a plain fork, so popen() of a shell
#    that cannot be executed succeeds (the child exits 127) instead of failing.
not_emulated=(SablewatchLifecycle.ToolThatCannotBeStartedEndsTheService)

log "tests under emulation"
step=$(date +%s)
filter=$(IFS=:; echo "-${not_emulated[*]}")
GTEST_FILTER=$filter ctest --test-dir "$out" --output-on-failure -j"$test_jobs" --timeout 900
echo "    tests ran in $(($(date +%s) - step)) s"

# Timers, timeouts and waits with CLOCK_MONOTONIC and CLOCK_BOOTTIME 50 days
# on, as on a router that has run that long: past 2^31 and 2^32 milliseconds.
# (Not past 2^31 seconds: Debian's MIPS libstdc++ still reads clocks with a
# 32-bit time_t, so std::chrono in the tests' harness would break there.)
# The event loop's timeouts, the timer service, the spooler's pauses, the bus
# client's call deadlines, and the daemon end to end with its timed reverts,
# the seconds until them that "gpio info" and "set" tell, and reconnect
# back-off; a set against firing toggles.
clock_tests='^Uloop\.|TimerServiceTest\.|OneShotTest\.|^spooler_fixed_dir$|^libubus_request\.|^Sms\.|^Lifecycle\.|^BusFace\.|^SetAgainstToggle\.'
log "timers with the monotonic clock 50 days on"
offset=$((50 * 24 * 3600))
unshare --time --fork --monotonic "$offset" --boottime "$offset" \
  env GTEST_FILTER="$filter" ctest --test-dir "$out" --output-on-failure -j"$test_jobs" --timeout 900 -R "$clock_tests"

echo "    not run under emulation: ${not_emulated[*]}"

log "passed in $(($(date +%s) - started)) s"
