#!/bin/bash
# Builds with warnings as errors and runs every test, then again under
# AddressSanitizer and UndefinedBehaviorSanitizer. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

run_suite() { # name, extra cmake args...
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -DWERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  echo "=== $name tests ==="
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs" --timeout 300
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
