# The checks of wrenlink against the kernel's GPIO character device on a
# gpio-sim chip of the test machine; sourced by its init. The daemon runs with
# the bus daemon and client at their fixed paths (the machine is private).
# Each result is one console line:
#   WLK PASS <build> <check> [(detail)]
#   WLK FAIL <build> <check>: <what was seen>
#   WLK LOG <build> <check> <file>: <line>       the daemon's output after a failure

SPOOL=/var/spool/sms/outgoing
WAIT=20   # seconds any expected change may take on a slow emulated machine

now_cs() {
  local up rest
  read -r up rest </proc/uptime
  echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds; 1 once the time is up.
wait_until() {
  local deadline=$(( $(now_cs) + $1 * 100 ))
  shift
  until "$@"; do
    [ "$(now_cs)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# A check collects problems between begin and end.
begin() { CHECK=$1; PROBLEMS=; }
problem() { PROBLEMS="$PROBLEMS${PROBLEMS:+; }$1"; }
end() {
  if [ -z "$PROBLEMS" ]; then
    echo "WLK PASS $BUILD $CHECK${1:+ ($1)}"
  else
    echo "WLK FAIL $BUILD $CHECK: $PROBLEMS"
    SCENARIO_FAILED=1
  fi
}
# expect WHAT WANT COMMAND...: COMMAND prints WANT now.
expect() {
  local what=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1)
  [ "$got" = "$want" ] || problem "$what: '$got', expected '$want'"
}
# eventually WHAT WANT COMMAND...: COMMAND prints WANT within WAIT seconds.
eventually() {
  local what=$1 want=$2 got deadline=$(( $(now_cs) + WAIT * 100 ))
  shift 2
  while got=$("$@" 2>&1); [ "$got" != "$want" ]; do
    if [ "$(now_cs)" -ge "$deadline" ]; then
      problem "$what: '$got', expected '$want'"
      return 1
    fi
    sleep 0.1
  done
}

chip() { chip.sh "$@"; }

daemon_start() { # SCENARIO
  LOG=/tmp/$BUILD-$1
  SCENARIO=$1
  SCENARIO_FAILED=0
  "/wl/$BUILD/wrenlink" >"$LOG.out" 2>"$LOG.err" &
  WL_PID=$!
  wait_until $WAIT grep -q "Add 'gpio' to ubus" "$LOG.out" || problem "not on the bus: $(cat "$LOG.out" "$LOG.err")"
}

exited() { ! [ -d "/proc/$1" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }

# Sends SIGTERM; STOPPED is the exit status, or "hung" if it did not end.
daemon_stop() {
  kill -TERM "$WL_PID"
  if wait_until $WAIT exited "$WL_PID"; then
    wait "$WL_PID"
    STOPPED=$?
  else
    kill -KILL "$WL_PID"
    wait "$WL_PID"
    STOPPED=hung
  fi
}

# The daemon's output, shown after a failed check.
show_logs() {
  [ "$SCENARIO_FAILED" = 1 ] || return 0
  local f
  for f in "$LOG.out" "$LOG.err"; do
    sed "s|^|WLK LOG $BUILD $SCENARIO ${f##*.}: |" "$f"
  done
}

# sms TEXT: calls the SMS method as from +100; prints the spooled answer as
# "<header>|<text>", or what went wrong.
sms() {
  local ack
  rm -f "$SPOOL"/*
  ack=$(ubus -S -t 60 call ubus_dio_obj ubus_dio_method "{\"msg\":\"$1\",\"number\":\"+100\"}" 2>&1)
  if [ "$ack" != '{"status":"Request is being processed!"}' ]; then
    echo "acknowledgement: $ack"
    return
  fi
  set -- "$SPOOL"/*.txt
  if [ $# != 1 ] || [ ! -f "$1" ]; then
    echo "spooled: $(ls "$SPOOL")"
    return
  fi
  echo "$(sed -n 1p "$1")|$(sed -n '3,$p' "$1")"
}

gpio_status() { ubus -S call gpio status; }

log_has() { grep -qF "$1" "$LOG.out"; }

scenario_main() {
  begin start-up
  chip chip 8 >/dev/null || problem "no chip of eight lines"
  daemon_start main
  eventually "line 2" "sms_gpio out active-low" chip info 2
  eventually "line 3" "sms_gpio in active-low" chip info 3
  expect "line 2 level (logical 0)" 1 chip level 2
  # An untouched active-low input at its pull-down reads 1.
  eventually "gpio status" '{"DI_value":1,"DO_value":0}' gpio_status
  expect "standard error" "" cat "$LOG.err"
  end

  begin do-1
  expect "answer" "To: +100|DO Value 1 Set Successfully" sms "DO 1"
  expect "line 2 level" 0 chip level 2
  eventually "gpio status" '{"DI_value":1,"DO_value":1}' gpio_status
  end

  begin input
  chip pull 3 up
  eventually "gpio status with line 3 pulled up" '{"DI_value":0,"DO_value":1}' gpio_status
  chip pull 3 down
  eventually "gpio status with line 3 pulled down" '{"DI_value":1,"DO_value":1}' gpio_status
  end

  begin timed-revert
  local t0 t1 took=
  expect "answer to DO 0" "To: +100|DO Value 0 Set Successfully" sms "DO 0"
  expect "line 2 level after DO 0" 1 chip level 2
  expect "answer to DO 1 2" "To: +100|DO Value 1 Set Successfully" sms "DO 1 2"
  t0=$(now_cs)
  # The timer is armed just before the acknowledgement: two seconds from now.
  expect "line 2 level right after the answer" 0 chip level 2
  if eventually "line 2 level after the timeout" 1 chip level 2; then
    t1=$(now_cs)
    took="$(( (t1 - t0) / 100 )).$(( (t1 - t0) % 100 / 10 )) s after the answer"
    if [ $(( t1 - t0 )) -lt 100 ] || [ $(( t1 - t0 )) -gt 1000 ]; then problem "reverted $took"; fi
  fi
  eventually "gpio status" '{"DI_value":1,"DO_value":0}' gpio_status
  wait_until $WAIT log_has "Toggled value: 0" || problem "no 'Toggled value: 0' in the output"
  end "reverted $took"

  begin sigterm
  daemon_stop
  expect "exit status" 0 echo "$STOPPED"
  expect "line 2" "unused out active-high" chip info 2
  expect "line 3" "unused in active-high" chip info 3
  end
  show_logs
}

scenario_busy() {
  begin busy-output
  chip chip 8 hog 2 >/dev/null || problem "no chip with line 2 held"
  daemon_start busy
  eventually "line 3" "sms_gpio in active-low" chip info 3
  eventually "standard error" "Failed to request output line on chip0: Device or resource busy" cat "$LOG.err"
  expect "line 2" "wl-hog out active-high" chip info 2
  end

  begin busy-input-monitored
  chip pull 3 up
  eventually "gpio status with line 3 pulled up" '{"DI_value":0,"DO_value":0}' gpio_status
  chip pull 3 down
  eventually "gpio status with line 3 pulled down" '{"DI_value":1,"DO_value":0}' gpio_status
  end

  begin busy-sms
  expect "answer to DO 1" "To: +100|Error: GPIO Hardware Not Active" sms "DO 1"
  expect "line 2 level (the holder's)" 1 chip level 2
  expect "answer to get dio status" "To: +100|DIO STATUS DO: 0, DI: 1" sms "get dio status"
  end

  begin busy-sigterm
  daemon_stop
  expect "exit status" 0 echo "$STOPPED"
  expect "line 3" "unused in active-high" chip info 3
  expect "line 2" "wl-hog out active-high" chip info 2
  end
  show_logs
}

scenario_short() {
  begin three-lines
  chip chip 3 >/dev/null || problem "no chip of three lines"
  daemon_start short
  eventually "line 2" "sms_gpio out active-low" chip info 2
  eventually "standard error" "Failed to get input line on chip1: Invalid argument" cat "$LOG.err"
  end

  begin three-lines-output
  expect "answer to DO 1" "To: +100|DO Value 1 Set Successfully" sms "DO 1"
  expect "line 2 level" 0 chip level 2
  eventually "gpio status" '{"DI_value":0,"DO_value":1}' gpio_status
  end

  begin three-lines-sigterm
  daemon_stop
  expect "exit status" 0 echo "$STOPPED"
  expect "line 2" "unused out active-high" chip info 2
  end
  show_logs
}

# The GPIO calls, step by step, against what the simulator promises.
contract() {
  local out=/tmp/$BUILD-contract
  "/wl/$BUILD/gpio_contract_probe" /wl/gpio_contract.txt /wl/bin/chip.sh >"$out" 2>&1
  local rc=$?
  sed "s|^|WLK CONTRACT $BUILD |" "$out"
  if [ $rc = 0 ]; then
    echo "WLK PASS $BUILD contract ($(tail -n1 "$out"))"
  else
    echo "WLK FAIL $BUILD contract: $(grep -c '^FAIL' "$out") steps differ"
  fi
  chip remove
}

run_build() { # BUILD
  BUILD=$1
  if [ ! -x "/wl/$BUILD/wrenlink" ]; then
    echo "WLK FAIL $BUILD machine: no such build"
    return
  fi
  ubusd >"/tmp/ubusd-$BUILD.log" 2>&1 &
  local bus=$!
  if wait_until $WAIT [ -S /run/ubus/ubus.sock ]; then
    scenario_main
    scenario_busy
    scenario_short
  else
    echo "WLK FAIL $BUILD bus: ubusd did not start: $(cat "/tmp/ubusd-$BUILD.log")"
  fi
  chip remove
  kill "$bus"
  wait "$bus"
  rm -f /run/ubus/ubus.sock
  contract
}
