#!/bin/bash
# The tour of scripts/run.sh: starts the bus daemon, wrenlink and sablewatch
# and calls them, showing each command, its answer and the daemons' own log
# lines. Runs only inside the private namespaces that run.sh makes (mount,
# network, PID): the fresh /run and /var/spool mounted here hide the host's,
# so nothing reaches the host's bus socket or spool directory, and everything
# started here ends with the namespaces.
#
# Environment from run.sh: TOUR_HOST_NS (the host's mount and PID namespaces),
# TOUR_HOST_PID (a host PID inside these namespaces, for the command that
# reaches the daemons from another terminal), TOUR_BUILD (the build
# directory), TOUR_NO_WAIT=1, TOUR_IPSEC=standin.
set -uo pipefail

if [ -z "${TOUR_HOST_NS:-}" ] || [ -z "${TOUR_HOST_PID:-}" ] || [ -z "${TOUR_BUILD:-}" ] ||
  [ "$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/pid)" = "$TOUR_HOST_NS" ] ||
  [ "$(readlink /proc/self/ns/mnt)" = "${TOUR_HOST_NS% *}" ] ||
  [ "$(readlink /proc/self/ns/pid)" = "${TOUR_HOST_NS#* }" ]; then
  echo "tour.sh: start it through scripts/run.sh (it mounts over /run and /var/spool)" >&2
  exit 2
fi

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$TOUR_BUILD
WORK=/run/tour
NUMBER=+4915112345678

mount -t tmpfs -o mode=0755 tour-run /run
mount -t tmpfs -o mode=0755 tour-spool /var/spool
mkdir -p /run/ubus /var/spool/sms/outgoing "$WORK"

# What the commands below call by their short names.
export PATH="$BUILD/tools/ubus:$BUILD/gpiosim:$BUILD/modemsim:$PATH"
export MODEMSIM_SOCKET=$WORK/modem.sock
export GPIOSIM_STATE=$WORK/gpiosim.state

if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
  TTY=1 BOLD=$'\e[1m' DIM=$'\e[2m' CYAN=$'\e[36m' RED=$'\e[31m' GREEN=$'\e[32m' OFF=$'\e[0m'
else
  TTY=0 BOLD='' DIM='' CYAN='' RED='' GREEN='' OFF=''
fi

FAILED=0 TOUR_DONE=0
WL_PID='' SW_PID='' BUS_PID='' SMSD_PID='' MODEM_PID='' STRONGSWAN=0
TAIL_PIDS=()

now_ms() { echo $(($(date +%s%N) / 1000000)); }
heading() { printf '\n%s== %s ==%s\n' "$BOLD" "$1" "$OFF"; }
say() { printf '%s\n' "$@"; }
unexpected() {
  FAILED=1
  printf '%sUNEXPECTED: %s%s\n' "$RED" "$1" "$OFF"
}

# shown COMMAND: prints it as typed, runs it and prints its output; a call
# that takes a while gets a line of dots. The output is left in $OUT.
OUT=''
shown() {
  local cmd=$1 start dots=0 rc
  printf '\n%s$ %s%s\n' "$BOLD" "$cmd" "$OFF"
  start=$(now_ms)
  (eval "$cmd") >"$WORK/out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.25
    if kill -0 "$pid" 2>/dev/null; then
      [ $dots = 0 ] && printf '%s  waiting for the answer ' "$DIM"
      printf '.'
      dots=$((dots + 1))
    fi
  done
  wait "$pid"
  rc=$?
  if [ $dots -gt 0 ]; then
    local ms=$(($(now_ms) - start))
    printf ' answered after %d.%d s%s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$OFF"
  fi
  OUT=$(cat "$WORK/out")
  [ -n "$OUT" ] && printf '%s\n' "$OUT"
  [ $rc = 0 ] || unexpected "the command ended with status $rc"
  return $rc
}

lines_of() { wc -l <"$1"; }

# show_log NAME FILE FROM [PATTERN]: the log lines written after line FROM,
# once a line matching PATTERN is among them (each handler flushes its lines
# when it is done, just after answering the caller).
show_log() {
  local name=$1 file=$2 from=$3 pattern=${4:-} deadline=$(($(now_ms) + 10000))
  if [ -n "$pattern" ]; then
    until tail -n +$((from + 1)) "$file" | grep -q -- "$pattern"; do
      if [ "$(now_ms)" -gt "$deadline" ]; then
        unexpected "no log line matching '$pattern' from $name"
        break
      fi
      sleep 0.05
    done
  fi
  local text
  text=$(tail -n +$((from + 1)) "$file")
  if [ -z "$text" ]; then
    printf '%s  %10s | (no lines)%s\n' "$CYAN" "$name" "$OFF"
  else
    printf '%s\n' "$text" | sed "s/^/${CYAN}  $(printf '%10s' "$name") | /; s/\$/${OFF}/"
  fi
}

# The newest spool file that the log lines after FROM report as created.
created_file() {
  tail -n +$(($2 + 1)) "$1" | sed -n 's/^.*Created: //p' | tail -n 1
}

show_spool_file() {
  local path=$1 want=$2
  if [ -z "$path" ]; then
    unexpected "no spool file was reported"
    return
  fi
  say "The reply to the sender, as the SMS sending service will find it:"
  shown "ls /var/spool/sms/outgoing/"
  shown "cat $path; echo"
  [ "$(tail -n 1 "$path")" = "$want" ] || unexpected "the reply should read: $want"
}

# field_of NAME: the integer field NAME of the JSON in $OUT.
field_of() { printf '%s' "$OUT" | tr -d ' \t\n' | sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p"; }

# status_until FIELD VALUE: calls "gpio" "status" until FIELD has VALUE. The
# answer comes from a cache that a monitor thread refreshes once a second, so
# a change can take that long to show.
status_until() {
  local field=$1 want=$2 tries=0 from
  from=$(lines_of "$WORK/wrenlink.log")
  while :; do
    shown "ubus call gpio status" || break
    [ "$(field_of "$field")" = "$want" ] && break
    tries=$((tries + 1))
    if [ $tries -ge 10 ]; then
      unexpected "$field never became $want"
      break
    fi
    say "${DIM}  (not yet refreshed: asking again in half a second)${OFF}"
    sleep 0.5
  done
  show_log wrenlink "$WORK/wrenlink.log" "$from" "request completed"
}

# sms TEXT: the call that the SMS receiving service makes for each message.
sms() {
  shown "ubus call ubus_dio_obj ubus_dio_method '{\"msg\":\"$1\",\"number\":\"$NUMBER\"}'"
  printf '%s' "$OUT" | grep -q '"status": "Request is being processed!"' ||
    unexpected "no acknowledgement"
}

# Prints the text of the "message" field of the JSON in $OUT.
decode_message() {
  printf '%s\n' "$OUT" | awk '
    function hexval(h,   i, v) {
      v = 0
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
      return v
    }
    /"message": "/ {
      s = $0
      sub(/^[^"]*"message": "/, "", s)
      sub(/"[ \t]*,?[ \t]*$/, "", s)
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\") {
          c = substr(s, ++i, 1)
          if (c == "n") c = "\n"
          else if (c == "t") c = "\t"
          else if (c == "r") c = ""
          else if (c == "u") { c = sprintf("%c", hexval(substr(s, i + 1, 4))); i += 4 }
        }
        out = out c
      }
      printf "%s", out
    }'
}

pin_value() { gpiosim-ctl get "$1" | sed -n 's/.*logical=\([0-9]\).*/\1/p'; }

wait_for() { # wait_for WHAT TIMEOUT_S COMMAND...
  local what=$1 deadline=$(($(now_ms) + $2 * 1000))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ "$(now_ms)" -gt "$deadline" ]; then
      unexpected "$what did not happen in time"
      return 1
    fi
    sleep 0.05
  done
}

# stop NAME PID: SIGTERM, then its exit status.
stop() {
  local name=$1 pid=$2 rc deadline=$(($(now_ms) + 10000))
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(now_ms)" -gt "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null
      unexpected "$name did not end within 10 s of SIGTERM; killed"
    fi
    sleep 0.05
  done
  wait "$pid"
  rc=$?
  if [ $rc = 0 ]; then
    say "  $name: SIGTERM, ended with status 0"
  else
    FAILED=1
    say "  ${RED}$name: SIGTERM, ended with status $rc${OFF}"
  fi
}

stop_everything() {
  trap '' INT TERM HUP
  local wl_from sw_from
  wl_from=$(lines_of "$WORK/wrenlink.log" 2>/dev/null || echo 0)
  sw_from=$(lines_of "$WORK/sablewatch.log" 2>/dev/null || echo 0)
  for pid in "${TAIL_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  heading "Stopping"
  # smsd first: it may be running the event handler, which calls wrenlink.
  stop smsd "$SMSD_PID"
  stop modemsim "$MODEM_PID"
  stop wrenlink-mqtt "${MQTT_PID:-}"
  [ -n "${SUB_PID:-}" ] && kill "$SUB_PID" 2>/dev/null
  stop mosquitto "${BROKER_PID:-}"
  stop wrenlink "$WL_PID"
  stop sablewatch "$SW_PID"
  stop ubusd "$BUS_PID"
  [ -f "$WORK/wrenlink.log" ] && show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
  [ -f "$WORK/sablewatch.log" ] && show_log sablewatch "$WORK/sablewatch.log" "$sw_from"
  if [ $STRONGSWAN = 1 ]; then
    say "  strongSwan: $(ipsec stop 2>&1 | tr '\n' ' ')"
  fi
  say "The tour's namespaces, with their /run, /var/spool and processes, end with it."
  if [ $FAILED = 1 ]; then
    say "${RED}Done, but something was unexpected (see above).${OFF}"
    exit 1
  fi
  if [ $TOUR_DONE = 0 ]; then
    say "${RED}Stopped before the end of the tour.${OFF}"
    exit 130
  fi
  say "${GREEN}Done: every step gave the expected result.${OFF}"
  exit 0
}
trap 'stop_everything' INT TERM HUP

# --- Setting the scene ---------------------------------------------------

heading "Tour of wrenlink and sablewatch"
say "Everything runs in private namespaces: a fresh /run (bus socket /var/run/ubus/ubus.sock)," \
  "a fresh /var/spool (spool directory /var/spool/sms/outgoing/), a network of its own with" \
  "only a loopback, and a process list of its own. The host's /run/ubus and /var/spool/sms" \
  "are never touched, and all of it goes away when the tour ends." \
  "" \
  "The commands are shown as typed on the router: ubus is $BUILD/tools/ubus/ubus" \
  "and gpiosim-ctl is $BUILD/gpiosim/gpiosim-ctl. Each daemon's standard output and" \
  "error go to a log file; the lines each step adds are shown after it."

heading "The GPIO chip"
say "The tour always uses the GPIO simulator, a chip kept in a state file" \
  "($GPIOSIM_STATE) and preloaded into the unchanged wrenlink binary, so it" \
  "never drives a pin of this machine. wrenlink drives line 2 (DO) and reads line 3 (DI)," \
  "both active-low: logical 1 is the low level on the pin."
[ -e /dev/gpiochip0 ] && say "(This machine has a /dev/gpiochip0 of its own; it is left alone.)"
shown "gpiosim-ctl create --lines 8" || stop_everything
say "Nothing is connected to the input yet, so its pin sits high: DI reads 0."
shown "gpiosim-ctl set 3 1" || stop_everything

heading "IPsec"
have_strongswan=0
command -v ipsec >/dev/null && [ -x /usr/lib/ipsec/charon ] && have_strongswan=1
if [ "${TOUR_IPSEC:-}" != standin ] && [ $have_strongswan = 1 ] && command -v ip >/dev/null; then
  say "strongSwan is installed: its daemon starts in the tour's own network namespace with" \
    "one connection that is routed but never negotiated (scripts/tour/ipsec.conf)."
  ip link set lo up
  mount --bind "$SRC/scripts/tour/ipsec.conf" /etc/ipsec.conf
  failed_before=$FAILED
  # In a session of its own, like the daemons below: a Ctrl-C on the
  # terminal must not reach strongSwan before "ipsec stop" does.
  if shown "setsid ipsec start" && wait_for "the connection being routed" 10 sh -c 'ipsec status | grep -q ROUTED'; then
    STRONGSWAN=1
  else
    ipsec stop >/dev/null 2>&1
    FAILED=$failed_before
    say "${RED}strongSwan did not come up here; the stand-in is used instead.${OFF}"
  fi
else
  if [ "${TOUR_IPSEC:-}" = standin ]; then
    say "The stand-in was asked for (--standin-ipsec):"
  elif [ $have_strongswan = 1 ]; then
    say "strongSwan is installed, but not ip (iproute2), which its loopback here needs:"
  else
    say "strongSwan is not installed:"
  fi
  say "sablewatch runs a stand-in ipsec script (scripts/tour/standin/ipsec, first on its PATH)" \
    "that prints a fixed status text in the tool's format. With strongswan-starter and" \
    "strongswan-charon installed the tour starts the real tool instead."
fi
IPSEC_PATH=$PATH
[ $STRONGSWAN = 1 ] || IPSEC_PATH=$SRC/scripts/tour/standin:$PATH

heading "Starting the daemons"
printf '\n%s$ ubusd &%s\n' "$BOLD" "$OFF"
# Each in a session of its own: a Ctrl-C on the terminal reaches only this
# script, which then stops them with SIGTERM.
setsid "$BUILD/tools/ubusd/ubusd" >"$WORK/ubusd.log" 2>&1 &
BUS_PID=$!
wait_for "the bus socket appearing" 10 test -S /run/ubus/ubus.sock || stop_everything

printf '%s$ LD_PRELOAD=%s wrenlink &%s\n' "$BOLD" "$BUILD/gpiosim/libgpiosim.so" "$OFF"
LD_PRELOAD=$BUILD/gpiosim/libgpiosim.so setsid "$BUILD/wrenlink/wrenlink" >"$WORK/wrenlink.log" 2>&1 &
WL_PID=$!
printf '%s$ sablewatch &%s\n' "$BOLD" "$OFF"
PATH=$IPSEC_PATH setsid "$BUILD/sablewatch/sablewatch" >"$WORK/sablewatch.log" 2>&1 &
SW_PID=$!

wait_for "wrenlink's registration" 10 grep -q "Add 'gpio' to ubus" "$WORK/wrenlink.log"
wait_for "sablewatch's registration" 10 ubus list ipsec-status
# The monitor thread requests the lines just after start; a command sent
# before that would find no output line.
wait_for "wrenlink requesting its lines" 10 sh -c 'gpiosim-ctl info 2 | grep -q consumer=sms_gpio'
show_log wrenlink "$WORK/wrenlink.log" 0
show_log sablewatch "$WORK/sablewatch.log" 0
say "(sablewatch writes nothing while all is well: only errors and bus losses.)"
say "" "The objects on the bus:"
shown "ubus list"

# --- The tour ------------------------------------------------------------

heading "1. Reading the I/O: gpio status"
say "A local caller reads the cached input and output values."
status_until DO_value 0
[ "$(field_of DI_value)" = 0 ] || unexpected "DI_value should be 0"

heading "2. An SMS command: DO 1"
say "The SMS receiving service calls this method with each received message and its" \
  "sender. The daemon sets the output, writes its reply for the sender into the spool" \
  "directory, and pauses 2 s per recipient before it acknowledges the call."
from=$(lines_of "$WORK/wrenlink.log")
sms "DO 1"
show_log wrenlink "$WORK/wrenlink.log" "$from" "(no timeout)"
say "(\"SET_DIO: ...\" and the spooler's first line share one line: the daemon prints it so.)"
show_spool_file "$(created_file "$WORK/wrenlink.log" "$from")" "DO Value 1 Set Successfully"

heading "3. gpio status after it"
status_until DO_value 1
say "On the simulated chip the output pin is low now, which is logical 1 (active-low):"
shown "gpiosim-ctl get 2"

heading "4. A timed command: DO 0 3"
say "Output off, and back on 3 s later: the daemon arms a timer that inverts the output" \
  "once the timeout has passed (counted from the end of the spooling)."
from=$(lines_of "$WORK/wrenlink.log")
sms "DO 0 3"
start=$(now_ms)
show_log wrenlink "$WORK/wrenlink.log" "$from" "toggle timeout="
from=$(lines_of "$WORK/wrenlink.log")
[ "$(pin_value 2)" = 0 ] || unexpected "the output should be 0 now"
say "Watching the output pin while the timer runs:"
deadline=$((start + 13000)) last=''
while :; do
  value=$(pin_value 2)
  left=$((3000 - ($(now_ms) - start)))
  [ $left -lt 0 ] && left=0
  if [ $TTY = 1 ]; then
    printf '\r  DO = %s   timer: %d.%d s to go ' "$value" $((left / 1000)) $((left % 1000 / 100))
  elif [ "$value" != "$last" ]; then
    printf '  DO = %s ' "$value"
  else
    printf '.'
  fi
  last=$value
  [ "$value" = 1 ] && break
  if [ "$(now_ms)" -gt $deadline ]; then
    echo
    unexpected "the output was not inverted within 13 s"
    break
  fi
  sleep 0.25
done
ms=$(($(now_ms) - start))
printf '\n  back to 1 after %d.%d s\n' $((ms / 1000)) $((ms % 1000 / 100))
show_log wrenlink "$WORK/wrenlink.log" "$from" "Toggled value"
status_until DO_value 1

heading "5. An invalid command: DO 2"
say "Anything outside the language gets an error reply; the output is left alone."
from=$(lines_of "$WORK/wrenlink.log")
sms "DO 2"
show_log wrenlink "$WORK/wrenlink.log" "$from" "Created: \|Error creating"
show_spool_file "$(created_file "$WORK/wrenlink.log" "$from")" \
  "[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1, got '2'"

heading "6. The input"
say "A contact closes on the input and pulls its pin low: DI becomes 1."
shown "gpiosim-ctl set 3 0"
status_until DI_value 1

heading "7. IPsec status: sablewatch"
say "sablewatch answers with what \"ipsec status\" prints$([ $STRONGSWAN = 1 ] || echo ' (here: the stand-in)')."
from=$(lines_of "$WORK/sablewatch.log")
shown "ubus call ipsec-status status"
message=$(decode_message)
if [ -n "$message" ]; then
  say "The \"message\" text as the tool printed it:"
  printf '%s\n' "$message" | sed 's/^/    /'
fi
printf '%s' "$message" | grep -q ROUTED || unexpected "the status should show the routed connection"
show_log sablewatch "$WORK/sablewatch.log" "$from"

# The loop through smsd; returns at the first step that fails.
sms_loop() {
  say "The replies of the steps above still wait in the spool directory, with no service to" \
    "send them; they are cleared first, so that smsd starts with nothing to send:"
  shown "rm -f /var/spool/sms/outgoing/*" || return
  mkdir -p /var/spool/sms/incoming /var/spool/sms/checked /var/spool/sms/sent /var/spool/sms/failed
  sed -e "s|^logfile = .*|logfile = $WORK/smsd.log|" \
    -e "s|^loglevel = .*|loglevel = 5|" \
    -e "s|^eventhandler = .*|eventhandler = $HANDLER|" \
    -e "s|^device = .*|device = $WORK/modem|" \
    -e "s|^infofile = .*|infofile = $WORK/smsd.working|" \
    -e "s|^pidfile = .*|pidfile = $WORK/smsd.pid|" \
    -e "s|^devices = .*|&\ndelaytime = 1\ndelaytime_mainprocess = 1|" \
    "$SRC/smsevent/smsd.conf.example" >"$WORK/smsd.conf"
  shown "grep -v -e '^#' -e '^\$' $WORK/smsd.conf" || return

  printf '\n%s$ modemsim --link %s --control %s --log %s &%s\n' "$BOLD" "$WORK/modem" "$MODEMSIM_SOCKET" \
    "$WORK/messages.log" "$OFF"
  setsid modemsim --quiet --link "$WORK/modem" --control "$MODEMSIM_SOCKET" --log "$WORK/messages.log" \
    >"$WORK/modemsim.log" 2>&1 &
  MODEM_PID=$!
  wait_for "the emulated modem starting" 10 grep -q "modemsim: ready" "$WORK/modemsim.log" || return
  printf '%s$ smsd -t -c %s &%s\n' "$BOLD" "$WORK/smsd.conf" "$OFF"
  setsid "$SMSD" -t -c "$WORK/smsd.conf" >"$WORK/smsd.out" 2>&1 &
  SMSD_PID=$!
  # At level 5 smsd logs its start and each message received and sent.
  wait_for "smsd starting its modem handler" 20 grep -q "GSM1: Modem handler 0 has started" "$WORK/smsd.log" ||
    return
  show_log smsd "$WORK/smsd.log" 0

  say "" "A phone sends \"DO 0\": the message arrives at the modem."
  local smsd_from wl_from msg_from
  smsd_from=$(lines_of "$WORK/smsd.log") wl_from=$(lines_of "$WORK/wrenlink.log")
  msg_from=$(lines_of "$WORK/messages.log")
  shown "modemsim-ctl deliver --from $NUMBER --text 'DO 0'" || return
  say "smsd reads it from the modem's memory at its next poll; its event handler calls wrenlink:"
  show_log wrenlink "$WORK/wrenlink.log" "$wl_from" "(no timeout)"
  [ "$(pin_value 2)" = 0 ] || unexpected "the output should be 0 now"
  shown "gpiosim-ctl get 2"
  say "wrenlink pauses 2 s after spooling the reply, then acknowledges; the handler ends and" \
    "smsd sends the reply through the modem:"
  shown "modemsim-ctl wait-sent 1 --timeout 30" || return
  show_log smsd "$WORK/smsd.log" "$smsd_from" "SMS sent"
  say "" "The modem's log: the message it delivered to smsd, and the reply unit smsd gave it," \
    "decoded (number, its type 91 = international, alphabet, text):"
  show_log modemsim "$WORK/messages.log" "$msg_from" "^submit"
  tail -n +$((msg_from + 1)) "$WORK/messages.log" |
    grep -q '^submit .* to=4915112345678 toa=91 .*text=DO%20Value%200%20Set%20Successfully' ||
    unexpected "the reply should go to $NUMBER reading: DO Value 0 Set Successfully"
  wait_for "the reply file reaching smsd's sent directory" 10 sh -c 'ls /var/spool/sms/sent | grep -q .' || return
  say "The reply file in smsd's sent directory, with the headers smsd adds:"
  shown "ls /var/spool/sms/sent/ /var/spool/sms/failed/"
  shown "cat /var/spool/sms/sent/*; echo"
}

heading "8. The SMS loop: a real SMS service and an emulated modem"
SMSD=$(command -v smsd || echo /usr/sbin/smsd)
HANDLER=$BUILD/smsevent/wrenlink-sms-event
if [ ! -x "$SMSD" ]; then
  say "smstools is not installed, so the loop is left out (scripts/run.sh installs it" \
    "without starting its service; its smsd would run here with a configuration of its own)."
elif [ ! -x "$HANDLER" ] || [ ! -x "$BUILD/modemsim/modemsim" ] || [ ! -f "$SRC/smsevent/smsd.conf.example" ]; then
  unexpected "smsd is installed, but the event handler, modemsim or the example configuration is missing"
else
  say "On a router smstools' daemon smsd drives a GSM modem: it stores each received SMS" \
    "as a file and runs its event handler, wrenlink-sms-event, which hands the text and" \
    "the sender to wrenlink over the bus; smsd sends the replies wrenlink drops into" \
    "/var/spool/sms/outgoing/. Here the modem is modemsim, an emulated GSM modem on a" \
    "pseudo-terminal that speaks AT commands and real SMS PDUs, and smsd ($SMSD) runs" \
    "in the tour's namespaces with the handler's example configuration" \
    "(smsevent/smsd.conf.example): only the paths differ, and it polls every second." \
    "The host's /etc/smsd.conf and its smstools service are left alone."
  sms_loop
fi

heading "9. MQTT: wrenlink-mqtt and a dashboard's view"
MOSQUITTO=${WRENLINK_CACHE:-/var/cache/wrenlink}/mosquitto/root/usr/sbin/mosquitto
if [ ! -x "$BUILD/mqtt/wrenlink-mqtt" ] || [ ! -x "$MOSQUITTO" ] || ! command -v mosquitto_sub >/dev/null; then
  say "wrenlink-mqtt, Debian's mosquitto (unpacked by tests/mqtt/broker.py prepare, which" \
    "scripts/run.sh runs) or mosquitto-clients is missing here, so this part is left out."
else
  say "wrenlink-mqtt reports the gateway to an MQTT broker and takes output commands from" \
    "it, over the bus only. Its events need wrenlink's settings file: wrenlink starts again" \
    "with one that keeps SMS control as it was (open) and turns the bus events on."
  from=$(lines_of "$WORK/wrenlink.log")
  stop wrenlink "$WL_PID"
  printf 'open\nevents on\n' >"$WORK/wrenlink.conf"
  chmod 600 "$WORK/wrenlink.conf"
  printf '%s$ LD_PRELOAD=%s wrenlink -p %s &%s\n' "$BOLD" "$BUILD/gpiosim/libgpiosim.so" "$WORK/wrenlink.conf" "$OFF"
  LD_PRELOAD=$BUILD/gpiosim/libgpiosim.so setsid "$BUILD/wrenlink/wrenlink" -p "$WORK/wrenlink.conf" \
    >>"$WORK/wrenlink.log" 2>&1 &
  WL_PID=$!
  wait_for "wrenlink's registration" 10 sh -c "tail -n +$((from + 1)) '$WORK/wrenlink.log' | grep -q \"Add 'gpio' to ubus\""
  say "" "A private mosquitto (the Debian broker, unpacked, never installed as a service) on" \
    "127.0.0.1:1883 in the tour's network namespace, with a configuration of its own:"
  printf 'user root\nlistener 1883 127.0.0.1\nallow_anonymous true\n' >"$WORK/mosquitto.conf"
  shown "cat $WORK/mosquitto.conf"
  printf '%s$ mosquitto -c %s &%s\n' "$BOLD" "$WORK/mosquitto.conf" "$OFF"
  setsid "$MOSQUITTO" -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  BROKER_PID=$!
  wait_for "the broker listening" 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1883'
  printf 'broker 127.0.0.1:1883\ndevice_id tour\ninput_class door\n' >"$WORK/mqtt.conf"
  shown "cat $WORK/mqtt.conf"
  say "The dashboard's view: every message under the gateway's topics, as it arrives."
  printf '%s$ mosquitto_sub -v -t wrenlink/tour/# &%s\n' "$BOLD" "$OFF"
  setsid mosquitto_sub -h 127.0.0.1 -v -t 'wrenlink/tour/#' >"$WORK/mqtt-sub.log" 2>&1 &
  SUB_PID=$!
  sleep 0.3
  printf '%s$ wrenlink-mqtt -c %s &%s\n' "$BOLD" "$WORK/mqtt.conf" "$OFF"
  setsid "$BUILD/mqtt/wrenlink-mqtt" -c "$WORK/mqtt.conf" >"$WORK/mqtt.log" 2>&1 &
  MQTT_PID=$!
  sub_from=0
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/availability online"
  show_log wrenlink-mqtt "$WORK/mqtt.log" 0
  say "(Home Assistant's discovery configs went to homeassistant/.../config, retained: one" \
    "device with the input, the output, the tunnels and wrenlink's start time.)"

  say "" "The contact on the input opens again: DI becomes 0."
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "gpiosim-ctl set 3 1"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/input OFF"

  say "" "A dashboard switches the output on through the broker, for 2 s:"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -t wrenlink/tour/output/set -m '{\"value\": 1, \"timeout\": 2}'"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output ON"
  shown "gpiosim-ctl get 2"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  say "Two seconds later wrenlink's timer turns it off again, and the dashboard sees it:"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output OFF"

  say "" "A retained command is never obeyed (it would replay at every reconnect):"
  from=$(lines_of "$WORK/mqtt.log")
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -r -t wrenlink/tour/output/set -m ON"
  say "(published retained while the link listens, the broker delivers it as a fresh command:" \
    "it is obeyed now, and ignored after the link's next connect)"
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -t wrenlink/tour/output/set -m OFF"
  stop wrenlink-mqtt "$MQTT_PID"
  setsid "$BUILD/mqtt/wrenlink-mqtt" -c "$WORK/mqtt.conf" >>"$WORK/mqtt.log" 2>&1 &
  MQTT_PID=$!
  show_log wrenlink-mqtt "$WORK/mqtt.log" "$from" "command ignored (retained)"
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -r -t wrenlink/tour/output/set -n"

  say "" "sablewatch leaves the bus (a tunnel daemon gone): its availability follows, and the" \
    "tunnel entities in Home Assistant show as unavailable."
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  stop sablewatch "$SW_PID"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/sablewatch/availability offline"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  printf '%s$ sablewatch &%s\n' "$BOLD" "$OFF"
  PATH=$IPSEC_PATH setsid "$BUILD/sablewatch/sablewatch" >>"$WORK/sablewatch.log" 2>&1 &
  SW_PID=$!
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/sablewatch/availability online"
  say "(Each tunnel that sablewatch's \"conns\" lists has wrenlink/tour/ipsec/<name> ON/OFF and" \
    "its attributes, read again after every ipsec.child event; here the one connection is" \
    "routed but never negotiated, so it stays OFF. The tests take tunnels up and down.)"
fi

# --- Serving -------------------------------------------------------------
TOUR_DONE=1

if [ "${TOUR_NO_WAIT:-0}" = 1 ] || [ ! -t 0 ]; then
  say "" "Not waiting (--no-wait, or no terminal on standard input)."
  stop_everything
fi

heading "The daemons keep serving"
say "From another terminal (as root), through this tour's mount namespace:" "" \
  "  nsenter --mount --target $TOUR_HOST_PID $BUILD/tools/ubus/ubus call gpio status" "" \
  "Any other call works the same way, e.g. with ... ubus call ubus_dio_obj ubus_dio_method" \
  "'{\"msg\":\"get dio status\",\"number\":\"$NUMBER\"}'. Their log lines follow here." \
  "Press Ctrl-C to stop everything."
logs="wrenlink sablewatch"
if [ -n "$SMSD_PID" ]; then
  say "" "smsd and the emulated modem keep running too: a text from the phone goes in with" "" \
    "  nsenter --mount --target $TOUR_HOST_PID $BUILD/modemsim/modemsim-ctl -s $MODEMSIM_SOCKET \\" \
    "    deliver --from $NUMBER --text 'get dio status'" "" \
    "and the modem's log below shows the reply leaving."
  logs="$logs smsd messages"
fi
for name in $logs; do
  tail -n 0 -f "$WORK/$name.log" > >(sed -u "s/^/${CYAN}  $(printf '%10s' "$name") | /; s/\$/${OFF}/") &
  TAIL_PIDS+=($!)
done
wait -n "$WL_PID" "$SW_PID" "$BUS_PID"
# Reached only when a daemon ended by itself (a signal runs the trap).
unexpected "a daemon ended by itself"
for name in WL_PID SW_PID BUS_PID; do
  kill -0 "${!name}" 2>/dev/null || { wait "${!name}"; say "  it was ${name%_PID} (status $?)"; printf -v "$name" '%s' ''; }
done
stop_everything
