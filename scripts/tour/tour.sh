#!/bin/bash
# The tour of scripts/run.sh: the whole system at work with real parts. It
# starts the bus daemon, wrenlink with a settings file on the simulated GPIO
# chip, sablewatch against two real strongSwan daemons, and the real SMS
# service (smsd) on an emulated modem, and then walks through the ways in:
# SMS, the bus, events, alarms, tunnels and a settings reload. Each step shows
# the commands as typed, their answers and the log lines they caused, and
# checks the result. Runs only inside the private namespaces that run.sh makes
# (mount, network, PID): the fresh /run and /var/spool mounted here hide the
# host's, so nothing reaches the host's bus, spool directory or strongSwan,
# and everything started here ends with the namespaces.
#
# Environment from run.sh: TOUR_HOST_NS (the host's mount and PID namespaces),
# TOUR_HOST_PID (a host PID inside these namespaces, for the commands that
# reach the daemons from another terminal), TOUR_BUILD (the build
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
cd "$SRC" || exit 2
BUILD=$TOUR_BUILD
WORK=/run/tour
NUMBER=+4915112345678   # the owner's phone: may command, gets the alarms
SECOND=+4917098765432   # a second phone: gets the alarms only
STRANGER=+4915550100999 # a number nobody listed
TOUR_STARTED=$SECONDS

mount -t tmpfs -o mode=0755 tour-run /run
mount -t tmpfs -o mode=0755 tour-spool /var/spool
mkdir -p /run/ubus /var/spool/sms/outgoing "$WORK"

# What the commands below call by their short names.
export PATH="$BUILD/tools/ubus:$BUILD/gpiosim:$BUILD/modemsim:$BUILD/wrenlink:$PATH"
export MODEMSIM_SOCKET=$WORK/modem.sock
export GPIOSIM_STATE=$WORK/gpiosim.state

if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
  TTY=1 BOLD=$'\e[1m' DIM=$'\e[2m' CYAN=$'\e[36m' RED=$'\e[31m' GREEN=$'\e[32m' OFF=$'\e[0m'
else
  TTY=0 BOLD='' DIM='' CYAN='' RED='' GREEN='' OFF=''
fi

FAILED=0 TOUR_DONE=0
WL_PID='' SW_PID='' BUS_PID='' SMSD_PID='' MODEM_PID='' MB_PID='' MQTT_PID='' SUB_PID='' BROKER_PID='' LISTEN_PID='' LAB=0
TAIL_PIDS=()
# shellcheck source=scripts/tour/lib.sh
. "$SRC/scripts/tour/lib.sh"

stop_everything() {
  trap '' INT TERM HUP
  local wl_from sw_from
  wl_from=$(lines_of "$WORK/wrenlink.log" 2>/dev/null || echo 0)
  sw_from=$(lines_of "$WORK/sablewatch.log" 2>/dev/null || echo 0)
  for pid in "${TAIL_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  heading "Stopping"
  [ -n "$LISTEN_PID" ] && kill "$LISTEN_PID" 2>/dev/null && wait "$LISTEN_PID" 2>/dev/null
  # smsd first: it may be running the event handler, which calls wrenlink.
  stop smsd "$SMSD_PID"
  stop modemsim "$MODEM_PID"
  stop wrenlink-modbus "$MB_PID"
  stop wrenlink-mqtt "${MQTT_PID:-}"
  [ -n "${SUB_PID:-}" ] && kill "$SUB_PID" 2>/dev/null
  stop mosquitto "${BROKER_PID:-}"
  stop wrenlink "$WL_PID"
  stop sablewatch "$SW_PID"
  stop ubusd "$BUS_PID"
  [ -f "$WORK/wrenlink.log" ] && show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
  [ -f "$WORK/sablewatch.log" ] && show_log sablewatch "$WORK/sablewatch.log" "$sw_from"
  if [ $LAB = 1 ]; then
    python3 "$SRC/tests/vici/lab.py" down >/dev/null 2>&1
    say "  strongSwan: both daemons stopped"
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

# sent_to_both FROM GLOB WHAT: shows what the modem sent each alarm phone
# after line FROM of its log; unexpected unless the text matches GLOB.
sent_to_both() {
  local n text
  for n in "$NUMBER" "$SECOND"; do
    text=$(sent_to "$n" "$1")
    say "The modem sent to $n: $text"
    # shellcheck disable=SC2053  # GLOB is a pattern
    [[ $text == $2 ]] || unexpected "the alarm to $n should $3"
  done
}

# --- Setting the scene ---------------------------------------------------

heading "Tour of wrenlink and sablewatch"
say "Everything runs in private namespaces: a fresh /run (bus socket /var/run/ubus/ubus.sock)," \
  "a fresh /var/spool (spool directory /var/spool/sms/outgoing/), a network of its own, and" \
  "a process list of its own. The host's /run, /var/spool, smstools and strongSwan are never" \
  "touched, and all of it goes away when the tour ends." \
  "" \
  "The commands are shown as typed on the router; ubus, gpiosim-ctl and modemsim-ctl are" \
  "the builds in $BUILD. Each daemon's standard output and error go to a log" \
  "file; the lines each step adds are shown after it."

heading "The GPIO chip"
say "The tour always uses the GPIO simulator, a chip kept in a state file" \
  "($GPIOSIM_STATE) and preloaded into the unchanged wrenlink binary, so it" \
  "never drives a pin of this machine. wrenlink drives line 2 (the output, a pump relay)" \
  "and reads line 3 (the input, a door contact), both active-low: logical 1 is the low" \
  "level on the pin."
[ -e /dev/gpiochip0 ] && say "(This machine has a /dev/gpiochip0 of its own; it is left alone.)"
shown "gpiosim-ctl create --lines 8" || stop_everything
say "The door is closed: its contact is open and the pin sits high, so the input reads 0."
shown "gpiosim-ctl set 3 1" || stop_everything

heading "The settings file"
say "wrenlink reads its settings from the file given with -p: who may command by SMS," \
  "who gets the alarms, and their texts. Short intervals here, so that each wait is a" \
  "few seconds."
cat >"$WORK/wrenlink.conf" <<CONF
# Who may switch the output by SMS.
$NUMBER
# Both phones hear when the door opens or closes, at most every 4 seconds.
alarm $NUMBER
alarm $SECOND
alarm_text_1 Door opened at %t
alarm_text_0 Door closed at %t
alarm_interval 4
debounce 50
# The tunnel to head office: both phones hear when it has been down for 2 s,
# and when it is back.
alarm_ipsec site
alarm_ipsec_grace 2
alarm_ipsec_text_0 %h: head office tunnel %n down since %t
alarm_ipsec_text_1 %h: head office tunnel %n up again
# gpio.input and gpio.output on the bus (on whenever there is a file).
events on
CONF
chmod 600 "$WORK/wrenlink.conf"
shown "cat $WORK/wrenlink.conf"

heading "IPsec: two strongSwan daemons"
LAB_READY=0
if [ "${TOUR_IPSEC:-}" != standin ] && command -v swanctl >/dev/null && [ -x /usr/lib/ipsec/charon ] &&
  command -v ip >/dev/null && command -v python3 >/dev/null &&
  [ -x "${WRENLINK_CACHE:-/var/cache/wrenlink}/strongswan-lab/root/usr/sbin/charon-systemd" ]; then
  say "A tunnel between two real charons, each in a network namespace of its own joined by" \
    "a virtual cable: \"left\" (192.0.2.1, this router, VICI on /run/charon.vici) and" \
    "\"right\" (192.0.2.2, head office). One connection, \"site\", with the child \"net\"" \
    "(10.1.0.0/24 === 10.2.0.0/24), pre-shared key, userspace ESP (this kernel has none)."
  if shown "python3 tests/vici/lab.py up --stroke-left" && LAB=1 &&
    shown "swanctl --initiate --ike site --child net --timeout 30 --loglevel -1 2>/dev/null"; then
    LAB_READY=1
  else
    say "${RED}strongSwan did not come up here; the stand-in is used instead.${OFF}"
  fi
else
  if [ "${TOUR_IPSEC:-}" = standin ]; then
    say "The stand-in was asked for (--standin-ipsec):"
  else
    say "strongSwan is not installed here (bash scripts/run.sh installs it):"
  fi
  say "sablewatch runs a stand-in ipsec script (scripts/tour/standin/ipsec, first on its PATH)" \
    "that prints a fixed status text in the tool's format; sas, conns and version answer" \
    "that charon is away."
fi
IPSEC_PATH=$PATH
[ $LAB_READY = 1 ] || IPSEC_PATH=$SRC/scripts/tour/standin:$PATH

heading "Starting the daemons"
start_logged ubusd "$BUILD/tools/ubusd/ubusd"
BUS_PID=$STARTED_PID
wait_for "the bus socket appearing" 10 test -S /run/ubus/ubus.sock || stop_everything
printf '%s$ LD_PRELOAD=%s wrenlink -p %s &%s\n' "$BOLD" "$BUILD/gpiosim/libgpiosim.so" "$WORK/wrenlink.conf" "$OFF"
LD_PRELOAD=$BUILD/gpiosim/libgpiosim.so setsid "$BUILD/wrenlink/wrenlink" -p "$WORK/wrenlink.conf" \
  >"$WORK/wrenlink.log" 2>&1 &
WL_PID=$!
PATH=$IPSEC_PATH start_logged sablewatch "$BUILD/sablewatch/sablewatch"
SW_PID=$STARTED_PID
wait_for "wrenlink's registration" 10 ubus list gpio || stop_everything
wait_for "sablewatch's registration" 10 ubus list ipsec-status || stop_everything
# The monitor thread requests the lines just after start; a command sent
# before that would find no output line.
wait_for "wrenlink requesting its lines" 10 sh -c 'gpiosim-ctl info 2 | grep -q consumer=sms_gpio'
show_log wrenlink "$WORK/wrenlink.log" 0
show_log sablewatch "$WORK/sablewatch.log" 0
say "(sablewatch writes nothing while all is well: only errors and bus losses.)"

# The SMS service: smsd with the handler's example configuration (own paths,
# polling every second) against the emulated modem.
SMSD=$(command -v smsd || echo /usr/sbin/smsd)
HANDLER=$BUILD/smsevent/wrenlink-sms-event
if [ ! -x "$SMSD" ] || [ ! -x "$HANDLER" ] || [ ! -x "$BUILD/modemsim/modemsim" ]; then
  unexpected "smsd ($SMSD), the event handler or modemsim is missing (bash scripts/run.sh installs smstools)"
  stop_everything
fi
say "" "The SMS service: on a router smstools' daemon smsd drives a GSM modem, stores each" \
  "received SMS as a file and runs its event handler, wrenlink-sms-event, which hands the" \
  "text and the sender to wrenlink over the bus; smsd sends what wrenlink drops into" \
  "/var/spool/sms/outgoing/. Here the modem is modemsim, an emulated GSM modem on a" \
  "pseudo-terminal that speaks AT commands and real SMS PDUs, and smsd runs with the" \
  "handler's example configuration (smsevent/smsd.conf.example): only the paths differ," \
  "and it polls every second."
mkdir -p /var/spool/sms/incoming /var/spool/sms/checked /var/spool/sms/sent /var/spool/sms/failed
sed -e "s|^logfile = .*|logfile = $WORK/smsd.log|" \
  -e "s|^loglevel = .*|loglevel = 5|" \
  -e "s|^eventhandler = .*|eventhandler = $HANDLER|" \
  -e "s|^device = .*|device = $WORK/modem|" \
  -e "s|^infofile = .*|infofile = $WORK/smsd.working|" \
  -e "s|^pidfile = .*|pidfile = $WORK/smsd.pid|" \
  -e "s|^devices = .*|&\ndelaytime = 1\ndelaytime_mainprocess = 1|" \
  "$SRC/smsevent/smsd.conf.example" >"$WORK/smsd.conf"
start_logged modemsim modemsim --quiet --link "$WORK/modem" --control "$MODEMSIM_SOCKET" --log "$WORK/messages.log"
MODEM_PID=$STARTED_PID
wait_for "the emulated modem starting" 10 grep -q "modemsim: ready" "$WORK/modemsim.log" || stop_everything
start_logged smsd "$SMSD" -t -c "$WORK/smsd.conf"
SMSD_PID=$STARTED_PID
# At level 5 smsd logs its start and each message received and sent.
wait_for "smsd starting its modem handler" 20 grep -q "GSM1: Modem handler 0 has started" "$WORK/smsd.log" ||
  stop_everything

say "" "Every bus event, as it happens, into a log that each step shows:"
printf '%s$ ubus listen %s &%s\n' "$BOLD" "'gpio.*' 'ipsec.*'" "$OFF"
# Appending: the log is emptied below while the client writes to it.
ubus listen 'gpio.*' 'ipsec.*' >>"$WORK/events.log" 2>&1 &
LISTEN_PID=$!
# The client registers its patterns before it waits for events; a probe
# event that it prints shows that it does.
wait_for "the listener's registration" 10 sh -c 'ubus send gpio.tour "{}" && grep -q gpio.tour "'"$WORK"'/events.log"'
: >"$WORK/events.log"

say "" "The objects on the bus:"
shown "ubus list"

# --- The tour ------------------------------------------------------------

heading "1. The state in one call: gpio info"
say "A page or a bridge asks once, at start and after every reconnect: the values, the" \
  "chip and its lines, pending reverts, the SMS mode, events and alarm settings (never" \
  "numbers, texts or the password), and when the settings were loaded."
shown "ubus call gpio info"
expect_in "$OUT" '"events": true' "gpio info should say that events are on"
expect_in "$OUT" '"sms": "senders"' "gpio info should say that senders are listed"

heading "2. An SMS command from the listed phone: DO 1"
say "The owner texts \"DO 1\". wrenlink switches the output on and answers; smsd sends the" \
  "reply through the modem. The output's event names its cause."
wl_from=$(lines_of "$WORK/wrenlink.log") ev_from=$(lines_of "$WORK/events.log")
msg_from=$(lines_of "$WORK/messages.log")
sms_from "$NUMBER" 'DO 1'
wait_sent "$NUMBER" "$msg_from" "the reply leaving the modem"
show_log wrenlink "$WORK/wrenlink.log" "$wl_from" "(no timeout)"
show_log events "$WORK/events.log" "$ev_from" '"cause":"sms"'
[ "$(sent_to "$NUMBER" "$msg_from")" = "DO Value 1 Set Successfully" ] ||
  unexpected "the reply should read: DO Value 1 Set Successfully"
say "The modem sent to $NUMBER: $(sent_to "$NUMBER" "$msg_from")"
[ "$(pin_value 2)" = 1 ] || unexpected "the output should be 1 now"

heading "3. An SMS from a number nobody listed"
say "Anyone can text the router's SIM: a number that the file does not list is refused" \
  "with one log line, and nothing is sent back."
wl_from=$(lines_of "$WORK/wrenlink.log")
sms_from "$STRANGER" 'DO 0'
wait_log "$WORK/wrenlink.log" "$wl_from" "Refused: sender" "the refusal of $STRANGER"
show_log wrenlink "$WORK/wrenlink.log" "$wl_from" "Refused: sender"
[ "$(pin_value 2)" = 1 ] || unexpected "the output should still be 1"

heading "4. The output from the bus: gpio set with a timeout"
say "A local program (a page, an MQTT or Modbus bridge) drives the output with gpio set:" \
  "off now, and back on after 3 seconds. No SMS, no pause; the answer is the state after" \
  "the change, with the revert pending. A set cancels any revert armed before it."
ev_from=$(lines_of "$WORK/events.log") wl_from=$(lines_of "$WORK/wrenlink.log")
shown "ubus call gpio set '{\"value\": 0, \"timeout\": 3}'"
start=$(now_ms)
expect_in "$OUT" '"DO_value": 0' "the output should read 0 after the set"
expect_in "$OUT" '"revert_in": 3' "a revert should be pending in 3 s"
shown "ubus call gpio info"
expect_in "$OUT" '"pending": \[' "gpio info should list the pending revert"
say "Waiting for the revert (the events show it):"
wait_log "$WORK/events.log" "$ev_from" '"cause":"timer"' "the revert" 15
ms=$(($(now_ms) - start))
say "  back to 1 after $((ms / 1000)).$((ms % 1000 / 100)) s"
show_log wrenlink "$WORK/wrenlink.log" "$wl_from" "Toggled value"
show_log events "$WORK/events.log" "$ev_from"
[ "$(pin_value 2)" = 1 ] || unexpected "the output should be 1 again"

heading "5. The door opens: an event and an alarm to both phones"
say "The door opens: the contact closes and pulls the pin low, so the input reads 1. After" \
  "the debounce the change is an event on the bus and an alarm SMS to each alarm phone."
ev_from=$(lines_of "$WORK/events.log") wl_from=$(lines_of "$WORK/wrenlink.log")
msg_from=$(lines_of "$WORK/messages.log")
shown "gpiosim-ctl set 3 0"
wait_log "$WORK/events.log" "$ev_from" '"gpio.input"' "the input's event"
show_log events "$WORK/events.log" "$ev_from"
wait_sent "$SECOND" "$msg_from" "the alarm to $SECOND leaving the modem" 30
show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
sent_to_both "$msg_from" "Door opened at *" "read: Door opened at <time>"
say "" "The contact bounces (six flips 2 ms apart, ending where it was): the debounce" \
  "swallows it, so there is no event and no second alarm."
ev_from=$(lines_of "$WORK/events.log") msg_from=$(lines_of "$WORK/messages.log")
shown "gpiosim-ctl bounce 3 6 2000"
# Nothing to wait for when nothing happens: past the flips and the debounce
# (12 ms and 50 ms), a probe event; an event of the bounce would be before it.
sleep 0.5
ubus send gpio.tour '{}' && wait_log "$WORK/events.log" "$ev_from" gpio.tour "the probe event" 10
if tail -n +$((ev_from + 1)) "$WORK/events.log" | grep -q '"gpio.input"'; then
  unexpected "the bounce should give no event"
else
  say "  no event, and the modem sent nothing more."
fi

# ipsec_steps: sablewatch against the real tunnel.
ipsec_steps() {
  heading "6. IPsec from the bus: sablewatch"
  say "sablewatch's object, with its five methods:"
  shown "ubus -v list ipsec-status"
  shown "ubus call ipsec-status conns"
  expect_in "$OUT" '"name": "site"' "conns should list the connection site"
  shown "ubus call ipsec-status sas '{\"ike\": \"site\"}'"
  expect_in "$OUT" '"state": "ESTABLISHED"' "the tunnel should be established"
  shown "ubus call ipsec-status version"
  say "" "The tunnel goes down: sablewatch turns charon's up/down events into bus events," \
    "and wrenlink, which watches \"site\" (alarm_ipsec), texts both phones once it has been" \
    "down for the grace time (2 s here), and again when it is back."
  local ev_from wl_from msg_from
  ev_from=$(lines_of "$WORK/events.log") wl_from=$(lines_of "$WORK/wrenlink.log")
  msg_from=$(lines_of "$WORK/messages.log")
  shown "swanctl --terminate --ike site --timeout 30 --loglevel -1 2>/dev/null"
  wait_log "$WORK/events.log" "$ev_from" '"ipsec.child".*"up":false' "the tunnel's down events"
  show_log events "$WORK/events.log" "$ev_from"
  wait_sent "$SECOND" "$msg_from" "the tunnel alarm to $SECOND leaving the modem" 30
  show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
  sent_to_both "$msg_from" "*head office tunnel site down since *" "say the tunnel is down"
  ev_from=$(lines_of "$WORK/events.log") wl_from=$(lines_of "$WORK/wrenlink.log")
  msg_from=$(lines_of "$WORK/messages.log")
  shown "swanctl --initiate --ike site --child net --timeout 30 --loglevel -1 2>/dev/null"
  wait_log "$WORK/events.log" "$ev_from" '"ipsec.child".*"up":true' "the tunnel's up events"
  show_log events "$WORK/events.log" "$ev_from"
  wait_sent "$SECOND" "$msg_from" "the tunnel's up alarm to $SECOND leaving the modem" 30
  show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
  sent_to_both "$msg_from" "*head office tunnel site up again" "say the tunnel is up again"
  say "" "\"status\" answers with what the ipsec tool prints; the tool reads charon's stroke" \
    "socket and sees the SAs (not the connections, which came in over VICI):"
  shown "ubus call ipsec-status status"
  local message
  message=$(decode_message)
  printf '%s\n' "$message" | sed 's/^/    /'
  expect_in "$message" "site\[.*ESTABLISHED" "the tool should show the established SA"
}

if [ $LAB_READY = 1 ]; then
  ipsec_steps
else
  heading "6. IPsec status: sablewatch (stand-in)"
  shown "ubus call ipsec-status status"
  message=$(decode_message)
  printf '%s\n' "$message" | sed 's/^/    /'
  expect_in "$message" ROUTED "the status should show the stand-in's routed connection"
fi

heading "7. A settings change while the output is on: wrenlink-config apply"
say "The settings tool checks a change with the daemon's own loader, writes the file whole" \
  "(mode 0600, every other line and comment kept) and has the daemon read it again: no" \
  "restart, so the output stays as it is. A page sends its changes this way; the password" \
  "never leaves the tool."
shown "ubus call gpio set '{\"value\": 1}'"
wl_from=$(lines_of "$WORK/wrenlink.log")
shown "echo '{\"alarm_text_1\": \"Door opened at %t (site 7)\", \"alarm_interval\": 10}' | wrenlink-config apply -f $WORK/wrenlink.conf"
expect_in "$OUT" '"ok": *true' "the change should be applied"
wait_log "$WORK/wrenlink.log" "$wl_from" "Settings reloaded from" "the reload"
show_log wrenlink "$WORK/wrenlink.log" "$wl_from"
shown "grep -n alarm_ $WORK/wrenlink.conf"
shown "ubus call gpio status"
expect_in "$OUT" '"DO_value": 1' "the output should still be on after the reload"
[ "$(pin_value 2)" = 1 ] || unexpected "the output pin should still be logical 1"
say "A value the loader refuses changes nothing; the tool says what and where:"
shown "echo '{\"alarm_interval\": 999999}' | wrenlink-config apply -f $WORK/wrenlink.conf || true"
expect_in "$OUT" '"ok": *false' "the bad value should be refused"
expect_in "$OUT" 'alarm_interval' "the refusal should name the setting"

heading "8. Modbus TCP: wrenlink-modbus"
say "A SCADA system or PLC reads and writes the I/O over Modbus TCP. wrenlink-modbus talks to" \
  "wrenlink over the bus only, keeps its state current from the events, and here listens on" \
  "the tour's own loopback, port 502, with writes on (they are off by default). mbpoll's" \
  "banner is left out."
if [ ! -x "$BUILD/modbus/wrenlink-modbus" ] || ! command -v mbpoll >/dev/null; then
  unexpected "wrenlink-modbus or mbpoll is missing (bash scripts/run.sh installs mbpoll)"
else
  ip link set lo up 2>/dev/null
  printf 'listen 127.0.0.1\nport 502\nwrites on\n' >"$WORK/modbus.conf"
  shown "cat $WORK/modbus.conf"
  start_logged wrenlink-modbus "$BUILD/modbus/wrenlink-modbus" -c "$WORK/modbus.conf"
  MB_PID=$STARTED_PID
  if wait_for "wrenlink-modbus reading wrenlink" 10 grep -q "wrenlink is " "$WORK/wrenlink-modbus.log"; then
    show_log wrenlink-modbus "$WORK/wrenlink-modbus.log" 0
    say "Discrete input 1 (wire address 0), the input: the door is open, so 1:"
    shown "mbpoll -m tcp -a 1 -t 1 -r 1 -c 1 -1 127.0.0.1 | grep -e '^\\[' -e Written"
    expect_in "$OUT" '^\[1\]:[[:space:]]*1' "the input should read 1"
    say "Coil 1 (wire address 0), the output (on since step 7), written 0 (a bus set, as its event" \
      "says), then read back:"
    ev_from=$(lines_of "$WORK/events.log")
    shown "mbpoll -m tcp -a 1 -t 0 -r 1 -1 127.0.0.1 0 | grep -e '^\\[' -e Written"
    wait_log "$WORK/events.log" "$ev_from" '"cause":"bus"' "the output's event"
    show_log events "$WORK/events.log" "$ev_from"
    shown "mbpoll -m tcp -a 1 -t 0 -r 1 -c 1 -1 127.0.0.1 | grep -e '^\\[' -e Written"
    expect_in "$OUT" '^\[1\]:[[:space:]]*0' "the output should read 0"
    [ "$(pin_value 2)" = 0 ] || unexpected "the output pin should be logical 0"
    say "The input registers as six 32-bit values: revert in, last cause (3: bus), input and" \
      "output changes, availability (1: live, from events), seconds since wrenlink started:"
    shown "mbpoll -m tcp -a 1 -t 3:int -B -r 1 -c 6 -1 127.0.0.1 | grep -e '^\\[' -e Written"
    expect_in "$OUT" '^\[3\]:[[:space:]]*3' "the last cause should read 3 (bus)"
    expect_in "$OUT" '^\[9\]:[[:space:]]*1' "availability should read 1 (live)"
  else
    unexpected "wrenlink-modbus did not start"
    show_log wrenlink-modbus "$WORK/wrenlink-modbus.log" 0
  fi
fi

heading "9. MQTT: wrenlink-mqtt and a dashboard's view"
MOSQUITTO=${WRENLINK_CACHE:-/var/cache/wrenlink}/mosquitto/root/usr/sbin/mosquitto
if [ ! -x "$BUILD/mqtt/wrenlink-mqtt" ] || [ ! -x "$MOSQUITTO" ] || ! command -v mosquitto_sub >/dev/null; then
  unexpected "wrenlink-mqtt, Debian's mosquitto (unpacked by tests/mqtt/broker.py prepare, which" \
    "scripts/run.sh runs) or mosquitto-clients is missing"
else
  say "wrenlink-mqtt reports the gateway to an MQTT broker and takes output commands from" \
    "it, over the bus only, from wrenlink's and sablewatch's events. A private mosquitto" \
    "(Debian's broker, unpacked, never installed as a service) on 127.0.0.1:1883 in the" \
    "tour's network namespace, with a configuration of its own:"
  ip link set lo up 2>/dev/null
  printf 'user root\nlistener 1883 127.0.0.1\nallow_anonymous true\nlog_type all\n' >"$WORK/mosquitto.conf"
  shown "cat $WORK/mosquitto.conf"
  start_logged mosquitto "$MOSQUITTO" -c "$WORK/mosquitto.conf"
  BROKER_PID=$STARTED_PID
  wait_for "the broker listening" 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1883'
  printf 'broker 127.0.0.1:1883\ndevice_id tour\ninput_class door\n' >"$WORK/mqtt.conf"
  shown "cat $WORK/mqtt.conf"
  say "The dashboard's view: every message under the gateway's topics, as it arrives."
  broker_from=$(lines_of "$WORK/mosquitto.log")
  printf '%s$ mosquitto_sub -v -t wrenlink/tour/# &%s\n' "$BOLD" "$OFF"
  setsid mosquitto_sub -h 127.0.0.1 -v -t 'wrenlink/tour/#' >"$WORK/mqtt-sub.log" 2>&1 &
  SUB_PID=$!
  # Subscribed once the broker has logged the subscription.
  wait_log "$WORK/mosquitto.log" "$broker_from" "wrenlink/tour/#" "the dashboard's subscription"
  start_logged mqtt "$BUILD/mqtt/wrenlink-mqtt" -c "$WORK/mqtt.conf"
  MQTT_PID=$STARTED_PID
  show_log mosquitto_sub "$WORK/mqtt-sub.log" 0 "wrenlink/tour/availability online"
  show_log wrenlink-mqtt "$WORK/mqtt.log" 0
  say "(Home Assistant's discovery configs went to homeassistant/.../config, retained: one" \
    "device with the input, the output, the tunnel and wrenlink's start time.)"

  say "" "The door closes: the contact opens and the input becomes 0."
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "gpiosim-ctl set 3 1"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/input OFF"

  say "" "A dashboard switches the output on through the broker, for 2 s:"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -t wrenlink/tour/output/set -m '{\"value\": 1, \"timeout\": 2}'"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output ON"
  [ "$(pin_value 2)" = 1 ] || unexpected "the output should be on after the command"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  say "Two seconds later wrenlink's timer turns it off again, and the dashboard sees it:"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output OFF"

  say "" "A retained command is never replayed: the link subscribes afresh at every connect" \
    "and ignores what the broker kept."
  say "Published retained while the link listens, the broker hands it over as a fresh" \
    "command, so it is obeyed once:"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -r -t wrenlink/tour/output/set -m ON"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output ON"
  sub_from=$(lines_of "$WORK/mqtt-sub.log")
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -t wrenlink/tour/output/set -m OFF"
  show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/output OFF"
  say "After the link's next connect the broker still holds the retained ON; it is ignored:"
  from=$(lines_of "$WORK/mqtt.log")
  stop wrenlink-mqtt "$MQTT_PID"
  setsid "$BUILD/mqtt/wrenlink-mqtt" -c "$WORK/mqtt.conf" >>"$WORK/mqtt.log" 2>&1 &
  MQTT_PID=$!
  show_log wrenlink-mqtt "$WORK/mqtt.log" "$from" "command ignored (retained)"
  shown "mosquitto_pub -h 127.0.0.1 -q 1 -r -t wrenlink/tour/output/set -n"
  [ "$(pin_value 2)" = 0 ] || unexpected "the retained ON must not switch the output on again"

  if [ $LAB = 1 ]; then
    say "" "The tunnel goes down and comes back: its entity follows."
    sub_from=$(lines_of "$WORK/mqtt-sub.log")
    shown "swanctl --terminate --ike site --timeout 30 --loglevel -1 2>/dev/null"
    show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/ipsec/site OFF"
    sub_from=$(lines_of "$WORK/mqtt-sub.log")
    shown "swanctl --initiate --ike site --child net --timeout 30 --loglevel -1 2>/dev/null"
    show_log mosquitto_sub "$WORK/mqtt-sub.log" "$sub_from" "wrenlink/tour/ipsec/site ON"
  fi
fi

# --- The Cockpit page --------------------------------------------------
if [ -n "${TOUR_COCKPIT_ROOT:-}" ]; then
  heading "10. The Cockpit page"
  say "cockpit-ws on 127.0.0.1:9090 of this tour's network namespace (root's local session)," \
    "the page opened in headless Chromium:"
  if shot=$("$SRC/scripts/tour/page.sh" "$BUILD" "$WORK" 2>"$WORK/page.err"); then
    say "" "Screenshot of the page: $shot"
  else
    cat "$WORK/page.err"
    unexpected "the page did not show the gateway's state"
  fi
else
  say "" "To see the gateway's page in Cockpit too: bash scripts/run.sh --page (installs" \
    "Chromium, about 420 MB, and saves a screenshot of the page)."
fi

# --- Serving -------------------------------------------------------------
TOUR_DONE=1
say "" "The tour took $((SECONDS - TOUR_STARTED)) s."

if [ "${TOUR_NO_WAIT:-0}" = 1 ] || [ ! -t 0 ]; then
  say "" "Not waiting (--no-wait, or no terminal on standard input)."
  stop_everything
fi

heading "Everything keeps serving"
enter="nsenter --mount --target $TOUR_HOST_PID"
say "From another terminal (as root), through this tour's mount namespace:" "" \
  "  $enter $BUILD/tools/ubus/ubus call gpio info" \
  "  $enter $BUILD/tools/ubus/ubus call gpio set '{\"value\": 1, \"timeout\": 10}'" \
  "  $enter $BUILD/gpiosim/gpiosim-ctl -s $GPIOSIM_STATE set 3 1        # the door closes" \
  "  $enter $BUILD/modemsim/modemsim-ctl -s $MODEMSIM_SOCKET \\" \
  "    deliver --from $NUMBER --text 'get dio status'                   # a text from the phone"
if [ $LAB = 1 ]; then
  say "  nsenter --mount --net=/run/netns/left --target $TOUR_HOST_PID swanctl --list-sas" \
    "  $enter $BUILD/tools/ubus/ubus call ipsec-status sas"
fi
say "" "Their log lines, the bus events and the modem's traffic follow here. Press Ctrl-C to" \
  "stop everything."
for name in wrenlink sablewatch smsd messages events; do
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
