#!/bin/bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer, libFuzzer) in build/fuzz and fuzzes each for SECONDS, one at a
# time. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 600, all)
# Targets are the names after fuzz_: command_parser options spooler blobmsg
# blob_build json ubusd sms_file acl. FUZZ_PARALLEL=2 runs two targets at once.
#
# The working corpus grows in build/fuzz/corpus/<target> (scratch, never
# committed); the seeds in fuzz/corpus/<target> and the regression inputs in
# fuzz/regressions/<target> are only read. Findings land in
# build/fuzz/findings/<target>/ with libFuzzer's log (fuzz-0.log); exits
# non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
shift || true
all=(command_parser options spooler blobmsg blob_build json ubusd sms_file acl settings_file vici modbus_frame modbus_settings mqtt_command)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
build=${FUZZ_BUILD_DIR:-build/fuzz}
parallel=${FUZZ_PARALLEL:-1}

scripts/install-deps.sh test
cmake -S . -B "$build" -DFUZZ=ON -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -j"$(nproc)"

# Inputs longer than libFuzzer's default 4096 bytes where they mean something.
max_len() {
  case $1 in
    ubusd) echo 16384 ;;
    # The list is cut at 1023 bytes; longer inputs only lengthen the text.
    spooler) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local t=$1 bin=$root/$build/fuzz/fuzz_$1
  local work=$root/$build/corpus/$t found=$root/$build/findings/$t
  # The previous run's findings and log are kept aside, not reported again.
  rm -rf "$found.prev"
  if [ -d "$found" ]; then mv "$found" "$found.prev"; fi
  mkdir -p "$work" "$found" "$root/fuzz/regressions/$t"
  # -jobs=1 writes the worker's log to fuzz-0.log in the current directory.
  (cd "$found" && "$bin" -jobs=1 -workers=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$found/" \
    "$work" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" >/dev/null 2>&1) || true
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait

status=0
echo "=== fuzz summary (${seconds}s per target) ==="
for t in "${targets[@]}"; do
  found=$build/findings/$t
  cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE.* cov: \([0-9]*\).*/\1/p' "$found/fuzz-0.log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$found/fuzz-0.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$found/fuzz-0.log" | tail -1)
  mapfile -t finds < <(find "$found" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  printf '%-15s execs %-10s exec/s %-7s cov %-6s log %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$found/fuzz-0.log"
  if [ ${#finds[@]} -gt 0 ]; then
    status=1
    for f in "${finds[@]}"; do echo "  FINDING: $f  (reproduce: $build/fuzz/fuzz_$t $f)"; done
  fi
done
exit $status
