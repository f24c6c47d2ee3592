#!/bin/bash
# Test stage for the fuzz targets: builds them with clang (ASan + UBSan,
# libFuzzer) in build/fuzz, runs each over its seed corpus and every
# regression input, then fuzzes each for a short, bounded time.
# Exits non-zero on any finding. Usage: scripts/test-fuzz.sh
# FUZZ_SECONDS (default 12) sets the fuzzing time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS
seconds=${FUZZ_SECONDS:-12}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(command_parser options spooler blobmsg blob_build json ubusd sms_file acl settings_file vici modbus_frame modbus_settings mqtt_command)

# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
scripts/install-deps.sh test
echo "=== fuzz: build (clang, address+undefined) ==="
cmake -S . -B "$build" -DFUZZ=ON -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${cmake_launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_all -j"$(nproc)" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
scratch=$root/$build/test-run
rm -rf "$scratch"

# fuzz_one TARGET: replays the target's seeds and regressions, then fuzzes it;
# leaves its summary line in the target's scratch folder and fails on any
# finding.
fuzz_one() {
  local t=$1 replay fuzzing execs
  local bin=$root/$build/fuzz/fuzz_$t seeds=$root/fuzz/corpus/$t regressions=$root/fuzz/regressions/$t
  local inputs finds dirs
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/findings"

  # Every seed and regression input, each once.
  mapfile -t inputs < <(find "$seeds" "$regressions" -type f 2>/dev/null | sort)
  if "$bin" "${inputs[@]}" >"$scratch/$t/replay.log" 2>&1; then
    replay="${#inputs[@]} inputs ok"
  else
    replay="FAILED (see $scratch/$t/replay.log)"
  fi

  # Then fuzzing from the seeds; new inputs go to the scratch corpus only.
  dirs=("$scratch/$t/corpus" "$seeds")
  [ -d "$regressions" ] && dirs+=("$regressions")
  (cd "$scratch/$t/findings" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$scratch/$t/findings/" "${dirs[@]}" >"$scratch/$t/fuzz.log" 2>&1) || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t/fuzz.log" | tail -1)
  mapfile -t finds < <(find "$scratch/$t/findings" -type f | sort)
  if [ ${#finds[@]} -gt 0 ] || [ -z "$execs" ]; then
    fuzzing="FAILED"
  else
    fuzzing="${execs} execs in ${seconds}s, no finding"
  fi

  {
    printf 'fuzz_%-15s replay: %-28s fuzz: %s\n' "$t" "$replay" "$fuzzing"
    if [[ $replay == FAILED* ]]; then
      grep -E '^Running:|ERROR|SUMMARY|fuzz_' "$scratch/$t/replay.log" | tail -5 || true
    fi
    if [[ $fuzzing == FAILED* ]]; then
      grep -E 'ERROR|SUMMARY|fuzz_' "$scratch/$t/fuzz.log" | tail -5 || true
      for f in "${finds[@]}"; do echo "  finding: $f (reproduce: $bin $f; keep it in $regressions/)"; done
    fi
  } >"$scratch/$t/summary"
  [[ $replay != FAILED* && $fuzzing != FAILED* ]]
}

# One target per processor at a time: each fuzzes for its full time on a
# processor of its own, and the stage takes a fraction of the time.
workers=$(nproc)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$workers" ]; do wait -n || true; done
  mkdir -p "$scratch/$t"
  { if fuzz_one "$t"; then echo passed; else echo failed; fi >"$scratch/$t/status"; } &
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  cat "$scratch/$t/summary" 2>/dev/null || echo "fuzz_$t: no summary"
  if [ "$(cat "$scratch/$t/status" 2>/dev/null)" != passed ]; then
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done

echo "fuzz stage took $((SECONDS - start))s"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
