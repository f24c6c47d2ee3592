#!/bin/bash
# Soak of the wrenlink daemon on the host bus daemon and the simulated GPIO
# chip, in a private mount namespace (tests/support/in_namespace.sh):
# "gpio" "status" calls in a loop from bench/soak's client, and SMS commands
# (timed sets whose timers invert the output a second later, plain sets,
# status reports) at the same time, while the daemon's resident memory and
# open descriptors are sampled every 5 seconds into rss.csv.
#
#   scripts/soak.sh            full run under valgrind memcheck: 300 SMS to one
#                              recipient (each blocks the daemon 2 s in the
#                              spooler's pause, so they are spread out: about
#                              15 minutes) with status calls throughout; any
#                              memcheck error or definitely/indirectly lost
#                              block fails the run.
#   scripts/soak.sh --short    bounded by counts, not time (about a minute on an
#                              idle machine, no valgrind): 60000 status calls,
#                              200 SMS without recipients (no pause) and 3 with
#                              one; fails when resident memory grows by more
#                              than SOAK_RSS_GROWTH_KB (default 1024) from the
#                              warmed-up baseline to the end, or when
#                              descriptors are left open.
# Options: --no-valgrind (full run without it), --sms N, --gap-ms MS,
# --out DIR (default build/soak/out-full or out-short). SOAK_BUILD_DIR names
# another build directory (default build/soak).
# Nothing here depends on how fast the machine is: counts decide the length,
# and deadlines only catch hangs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=full
valgrind=1
sms_count=300
gap_ms=700
out=""
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --short) mode=short; valgrind=0 ;;
    --no-valgrind) valgrind=0 ;;
    --sms) sms_count=$2; shift ;;
    --gap-ms) gap_ms=$2; shift ;;
    --out) out=$2; shift ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
build=$(realpath -m "${SOAK_BUILD_DIR:-$root/build/soak}")
out=$(realpath -m "${out:-$build/out-$mode}")

if [ "${SOAK_IN_NAMESPACE:-}" != 1 ]; then
  scripts/install-deps.sh test
  if [ $valgrind = 1 ] && ! command -v valgrind >/dev/null; then
    echo "Installing: valgrind"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
  fi
  echo "=== soak: build ==="
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ubusd wrenlink gpiosim gpiosim_ctl soak_client
  rm -rf "$out"
  mkdir -p "$out"
  export SOAK_IN_NAMESPACE=1
  exec tests/support/in_namespace.sh "$0" "${args[@]}" --out "$out"
fi

# --- inside the namespace: fresh /run and /var/spool -------------------------
ubusd=$build/tools/ubusd/ubusd
wrenlink=$build/wrenlink/wrenlink
client=$build/bench/soak/soak_client
sim_lib=$build/gpiosim/libgpiosim.so
sim_ctl=$build/gpiosim/gpiosim-ctl
spool=/var/spool/sms/outgoing
state=$(mktemp -d /tmp/soak.XXXXXX)
export GPIOSIM_STATE=$state/gpiosim
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT

fail=0
failure() { echo "soak: FAILED: $*" | tee -a "$out/summary.txt"; fail=1; }

# until SECONDS COMMAND...: polls every 0.2 s; false at the deadline.
until_true() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# shellcheck source=scripts/lib/soak_log.sh
. "$root/scripts/lib/soak_log.sh"
toggles() { timer_toggles "$out/wrenlink.out"; }

"$sim_ctl" create --lines 8 >/dev/null
"$ubusd" >"$out/ubusd.out" 2>"$out/ubusd.err" &
bus_pid=$!
pids+=("$bus_pid")
until_true 30 test -S /var/run/ubus/ubus.sock || { echo "soak: the bus daemon did not start" >&2; exit 1; }

# The four lines of each status call would fill the disk over a long run:
# only the rest of the daemon's output is kept.
keep_log() { grep --line-buffered -v -e '^GPIO UBUS: ' -e '^blob_buf_init successfully$' >"$out/wrenlink.out"; }
if [ $valgrind = 1 ]; then
  LD_PRELOAD=$sim_lib valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 \
    --log-file="$out/valgrind.log" "$wrenlink" > >(keep_log) 2>"$out/wrenlink.err" &
else
  LD_PRELOAD=$sim_lib "$wrenlink" > >(keep_log) 2>"$out/wrenlink.err" &
fi
wl_pid=$!
pids+=("$wl_pid")
until_true 120 grep -qs "Add 'gpio' to ubus" "$out/wrenlink.out" || {
  echo "soak: wrenlink did not register" >&2
  cat "$out/wrenlink.out" "$out/wrenlink.err" >&2
  exit 1
}
# Both lines held by the daemon, and read by a monitor pass.
lines_read() { [ "$(grep -c 'consumer=sms_gpio.* gets=[1-9]' "$GPIOSIM_STATE")" -ge 2 ]; }
until_true 60 lines_read || { echo "soak: the daemon never read its lines" >&2; exit 1; }
idle_rss=$(rss_kb "$wl_pid")
idle_fds=$(fd_count "$wl_pid")

start=$SECONDS
echo "seconds,wrenlink_rss_kb,wrenlink_fds,ubusd_rss_kb,toggles,spool_files" >"$out/rss.csv"
(
  while kill -0 "$wl_pid" 2>/dev/null; do
    echo "$((SECONDS - start)),$(rss_kb "$wl_pid"),$(fd_count "$wl_pid"),$(rss_kb "$bus_pid"),$(toggles),$(ls "$spool" | wc -l)" \
      >>"$out/rss.csv"
    sleep 5
  done
) &
sampler=$!
pids+=("$sampler")

warm=$state/warm
if [ $mode = short ]; then
  "$client" status --calls 60000 --warm-file "$warm" >"$out/status.out" 2>"$out/status.err" &
  status_pids=($!)
  "$client" sms --count 200 --number "" --gap-ms 50 >"$out/sms.out" 2>"$out/sms.err" &
  sms_pid=$!
  until_true 600 test -e "$warm" || failure "the status client never warmed up"
  base_rss=$(rss_kb "$wl_pid")
  wait "$sms_pid" || failure "SMS without recipients: $(cat "$out/sms.err")"
  "$client" sms --count 3 --number "+100" >>"$out/sms.out" 2>>"$out/sms.err" || failure "SMS to a recipient"
  wait "${status_pids[0]}" || failure "status calls: $(head -5 "$out/status.err")"
else
  "$client" sms --count "$sms_count" --number "+100" --gap-ms "$gap_ms" >"$out/sms.out" 2>"$out/sms.err" &
  sms_pid=$!
  status_pids=()
  for i in 1 2; do
    "$client" status --warm-file "$warm" >"$out/status$i.out" 2>"$out/status$i.err" &
    status_pids+=($!)
  done
  until_true 600 test -e "$warm" || failure "the status clients never warmed up"
  base_rss=$(rss_kb "$wl_pid")
  wait "$sms_pid" || failure "SMS: $(head -5 "$out/sms.err")"
fi

# The last timers fire a second after their spooling.
timed=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^timed=/) {sub("timed=", "", $i); t += $i}} END {print t + 0}' "$out/sms.out")
until_true 60 test "$(toggles)" -ge "$timed" || true
if [ $mode = full ]; then
  for p in "${status_pids[@]}"; do kill -TERM "$p"; done
  for p in "${status_pids[@]}"; do wait "$p" || failure "status calls: $(head -5 "$out"/status*.err)"; done
fi
until_true 30 test "$(fd_count "$wl_pid")" -le "$idle_fds" || true
end_rss=$(rss_kb "$wl_pid")
end_fds=$(fd_count "$wl_pid")
bus_rss=$(rss_kb "$bus_pid")
elapsed=$((SECONDS - start))

kill -TERM "$wl_pid"
set +e
wait "$wl_pid"
wl_status=$?
set -e
kill "$sampler" 2>/dev/null || true
kill -TERM "$bus_pid"
wait "$bus_pid" || failure "the bus daemon did not end cleanly"
wait "$sampler" 2>/dev/null || true

calls=$(cat "$out"/status*.out | awk '{for (i = 1; i <= NF; i++) if ($i ~ /^calls=/) {sub("calls=", "", $i); t += $i}} END {print t + 0}')
sms=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^sent=/) {sub("sent=", "", $i); t += $i}} END {print t + 0}' "$out/sms.out")
fired=$(toggles)
files=$(ls "$spool" | wc -l)

{
  echo "=== soak ($mode, $([ $valgrind = 1 ] && echo "valgrind memcheck" || echo "no valgrind")): ${elapsed}s ==="
  echo "status calls served: $calls"
  echo "SMS served:          $sms (spool files: $files)"
  echo "timers armed/fired:  $timed/$fired"
  echo "wrenlink RSS (kB):   idle $idle_rss, warmed up $base_rss, end $end_rss"
  echo "wrenlink fds:        idle $idle_fds, end $end_fds"
  echo "ubusd RSS (kB):      end $bus_rss"
  echo "samples:             $out/rss.csv"
} | tee -a "$out/summary.txt"

[ "$wl_status" = 0 ] || failure "wrenlink ended with status $wl_status"
[ "$fired" -ge "$timed" ] || failure "only $fired of $timed timers fired"
[ "$end_fds" -le "$idle_fds" ] || failure "descriptors left open: $end_fds, idle $idle_fds"
if [ $valgrind = 1 ]; then
  definite=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$out/valgrind.log" | tr -d , | tail -1)
  indirect=$(sed -n 's/.*indirectly lost: \([0-9,]*\) bytes.*/\1/p' "$out/valgrind.log" | tr -d , | tail -1)
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$out/valgrind.log" | tr -d , | tail -1)
  # With every block freed memcheck prints no leak lines at all.
  grep -q "All heap blocks were freed" "$out/valgrind.log" && definite=${definite:-0} indirect=${indirect:-0}
  echo "valgrind:            definitely lost ${definite:-?} B, indirectly lost ${indirect:-?} B, errors ${errors:-?} ($out/valgrind.log)" |
    tee -a "$out/summary.txt"
  [ "${errors:-1}" = 0 ] || failure "memcheck reported errors"
  [ "${definite:-1}" = 0 ] && [ "${indirect:-1}" = 0 ] || failure "memory was lost"
else
  growth=$((end_rss - base_rss))
  bound=${SOAK_RSS_GROWTH_KB:-1024}
  echo "RSS growth:          ${growth} kB after warm-up (bound $bound kB)" | tee -a "$out/summary.txt"
  [ "$growth" -le "$bound" ] || failure "resident memory grew by $growth kB"
fi
[ "$calls" -gt 0 ] && [ "$sms" -gt 0 ] || failure "nothing was served"

if [ $fail = 0 ]; then echo "soak: PASSED" | tee -a "$out/summary.txt"; fi
exit $fail
