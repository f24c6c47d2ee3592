#!/bin/bash
# The whole test suite, stage by stage; stops at the first failure and prints
# each stage's time (and a table of them at the end).
#
#   bash scripts/test.sh             every stage (what CI runs)
#   bash scripts/test.sh --quick     the release build and its tests only
#   bash scripts/test.sh STAGE...    the stages named, in the order given
#   bash scripts/test.sh --list      the stages, in order
#
# Stages: the release build with warnings as errors and every test; a short
# soak of the release daemon; every test again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the GPIO layer on libgpiod 2.x; the real kernel
# in an emulated machine; the Debian packages on a booted Debian 12; the fuzz
# targets; everything for MIPS under emulation; the tree against bus libraries
# installed as the system's; last the threaded parts under ThreadSanitizer.
# After the release build, the Cockpit page in a real browser.
# Two pairs run side by side (see side_by_side below). Caches (compiler,
# downloads, cross builds, the Debian root, the kernel) are
# kept outside the clone, under WRENLINK_CACHE (scripts/lib/cache.sh).
#
# A new stage is a function stage_NAME here (or a scripts/test-NAME.sh it
# calls) and its NAME in the list below.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
jobs=$(nproc)
# CTest runs more tests at once than there are processors: most of them wait
# on processes, sockets and timers rather than compute (the release suite:
# 430 s of test time: 122 s at 4 at once, 61 s at 8 on 2 loaded processors;
# at 8 with the load doubled one daemon missed its 20 s start deadline, so
# 3 per processor). Under the sanitizers they compute more: 2 per processor.
# Tests that must not overlap say so with RESOURCE_LOCK.
test_jobs=${TEST_JOBS:-$((jobs * 3))}
sanitizer_test_jobs=${SANITIZER_TEST_JOBS:-$((jobs * 2))}

all_stages=(release cockpit soak asan gpiod2 kernel debian fuzz mips sysbus tsan)

# build_suite NAME "CMAKE ARGS" [TARGET...]: configures build/NAME and builds
# TARGETs (everything when none).
build_suite() {
  local name=$1 cmake_args=$2; shift 2
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  # shellcheck disable=SC2086
  cmake -S . -B "build/$name" -DWERROR=ON "${cmake_launcher[@]}" $cmake_args >/dev/null
  cmake --build "build/$name" -j"$jobs" "${targets[@]}"
}

# test_suite NAME JOBS [CTEST ARGS...]
test_suite() {
  local name=$1 n=$2; shift 2
  ctest --test-dir "build/$name" --output-on-failure -j"$n" --timeout 300 "$@"
}

stage_release() {
  # The tree's look first: a file clang-format would write otherwise fails
  # the stage, with the command that formats it.
  scripts/check-format.sh
  build_suite release "-DCMAKE_BUILD_TYPE=RelWithDebInfo"
  test_suite release "$test_jobs"
}

# The Cockpit page in a real browser against the daemons in namespaces.
stage_cockpit() { scripts/test-cockpit.sh; }

# A short soak of the release daemon: memory and descriptors must not grow.
stage_soak() {
  SOAK_BUILD_DIR=build/release scripts/soak.sh --short
}

stage_asan() {
  build_suite asan "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF"
  ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
    test_suite asan "$sanitizer_test_jobs"
}

# The GPIO layer against libgpiod 2.x, unpacked from the backports suite.
stage_gpiod2() { scripts/test-gpiod2.sh; }

# wrenlink on the real kernel's GPIO character device (simulated chip
# module) in an emulated machine, with libgpiod 1.x and 2.x.
stage_kernel() { scripts/test-kernel.sh; }

# The Debian packages on a booted Debian 12 with systemd: built, installed
# with apt, the SMS loop through the services as installed, the ACL in force.
stage_debian() { scripts/test-debian.sh; }

# The fuzz targets over their seeds and regressions, then briefly each.
stage_fuzz() { scripts/test-fuzz.sh; }

# The router's processor: everything built for 32-bit big-endian MIPS as
# OpenWrt builds for a 24Kc (MIPS16e, -Os, 64-bit time_t), the whole suite
# run under qemu-user, and the binaries' sizes against their x86-64 twins.
stage_mips() { scripts/test-mips.sh; }

# The tree built and tested against bus libraries installed as the system's.
stage_sysbus() { scripts/test-system-bus.sh; }

# The threaded parts (timers, monitor, the daemon end to end) under
# ThreadSanitizer.
stage_tsan() {
  build_suite tsan "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 test_suite tsan "$sanitizer_test_jobs" -L threads
}

stages=()
case "${1:-}" in
  --quick) stages=(release) ;;
  --list) printf '%s\n' "${all_stages[@]}"; exit 0 ;;
  "") stages=("${all_stages[@]}") ;;
  *)
    for s in "$@"; do
      declare -F "stage_$s" >/dev/null || { echo "test.sh: no stage '$s' (--list names them)" >&2; exit 2; }
    done
    stages=("$@") ;;
esac

# The host must boot as it did before: nothing installed or run here may
# enable a service at boot (scripts/lib/boot_config.sh).
# shellcheck source=scripts/lib/boot_config.sh
. scripts/lib/boot_config.sh
boot_at_start=$(boot_links)
scripts/install-deps.sh test
# On a new machine ccache came with the packages just installed: set up the
# compiler cache now, or this first run would build without it.
[ -n "${CCACHE_DIR:-}" ] || . scripts/lib/cache.sh

# ccache's counters are machine-wide: the difference over this run (other
# builds on the machine at the same time count too).
ccache_counts() {
  command -v ccache >/dev/null || return 0
  ccache --print-stats 2>/dev/null |
    awk '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit)$/ { h += $2 } $1 == "cache_miss" { m += $2 }
         END { print h + 0, m + 0 }'
}
read -r hits0 misses0 < <(ccache_counts || echo 0 0)

# cpu: the processor time, in seconds, of everything this script has waited
# for so far (the builtin must run in this shell, not in a subshell).
cpu_file=$(mktemp)
cpu_seconds() { # FILE: the children's line of what `times` wrote there
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }' "$1"
}
children_cpu() {
  times >"$cpu_file"
  cpu=$(cpu_seconds "$cpu_file")
}

times=()
current=
report() {
  local rc=$? hits misses
  children_cpu
  [ -z "$current" ] || times+=("$current" "$((SECONDS - t)) (failed)" "$((cpu - c))")
  times+=(total $((SECONDS - started)) "$cpu")
  rm -f "$cpu_file"
  echo "=== stage times (s): wall, processor ==="
  printf '    %-8s %-14s %s\n' "${times[@]}"
  if read -r hits misses < <(ccache_counts) && [ -n "$hits" ]; then
    echo "    compiler cache: $((hits - hits0)) hits, $((misses - misses0)) misses (${CCACHE_DIR:-none})"
  fi
  return $rc
}
# Stages that leave the processors idle much of the time run side by side
# when both of a pair are due one after the other, each into its log under
# build/logs, shown when both have ended: the soak (round trips one after
# another) beside the sanitizer stage, and the two emulated machines (one
# emulated processor each) beside each other.
side_by_side=("soak asan" "kernel debian")
pairs_with() { # A B: whether stages A and B may run side by side
  [[ " ${side_by_side[*]/%/,} " == *" $1 $2, "* ]]
}

run_side_by_side() { # STAGE...
  local s pid rc wall cpu failed=0 pids=() logs=build/logs
  mkdir -p "$logs"
  echo "=== $* side by side (logs in $logs) ==="
  for s in "$@"; do
    rm -f "$logs/$s.end" "$logs/$s.times"
    (
      trap 'times >"$logs/$s.times"; echo $SECONDS >"$logs/$s.end"' EXIT
      "stage_$s" >"$logs/$s.log" 2>&1
    ) &
    pids+=($!)
  done
  for s in "$@"; do
    pid=${pids[0]} pids=("${pids[@]:1}")
    rc=0
    wait "$pid" || rc=$?
    wall=$(( $(cat "$logs/$s.end" 2>/dev/null || echo $SECONDS) - t ))
    cpu=$(cpu_seconds "$logs/$s.times" 2>/dev/null)
    echo "=== $s ==="
    cat "$logs/$s.log"
    if [ "$rc" -eq 0 ]; then
      times+=("$s" "$wall" "${cpu:-?}")
      echo "=== $s: $wall s ==="
    else
      times+=("$s" "$wall (failed)" "${cpu:-?}")
      failed=1
    fi
  done
  return "$failed"
}

started=$SECONDS
trap report EXIT
i=0
while [ "$i" -lt "${#stages[@]}" ]; do
  s=${stages[i]} next=${stages[i + 1]:-}
  if [ -n "$next" ] && pairs_with "$s" "$next"; then
    t=$SECONDS
    run_side_by_side "$s" "$next" || exit 1
    i=$((i + 2))
    continue
  fi
  echo "=== $s ==="
  children_cpu
  current=$s t=$SECONDS c=$cpu
  "stage_$s"
  children_cpu
  times+=("$s" $((SECONDS - t)) $((cpu - c)))
  current=
  echo "=== $s: $((SECONDS - t)) s ==="
  i=$((i + 1))
done

boot_added=$(comm -13 <(printf '%s\n' "$boot_at_start") <(boot_links))
if [ -n "$boot_added" ]; then
  echo "test.sh: the run left services enabled at the host's boot:" >&2
  printf '  %s\n' $boot_added >&2
  exit 1
fi
echo "=== boot configuration: as before the run ==="
