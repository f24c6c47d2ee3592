# shellcheck shell=bash
# The tour's helpers (sourced by scripts/tour/tour.sh): printing a command as
# typed and its answer, the log lines a step caused, waiting with a deadline,
# stopping a daemon. Everything waits on what it expects, with a deadline;
# nothing sleeps and hopes.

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


# start_logged NAME COMMAND...: a daemon in a session of its own (a Ctrl-C on
# the terminal reaches only the tour, which then stops it with SIGTERM), its
# output in $WORK/NAME.log; its PID in $STARTED_PID.
STARTED_PID=''
start_logged() {
  local name=$1
  shift
  printf '%s$ %s &%s\n' "$BOLD" "$*" "$OFF"
  setsid "$@" >"$WORK/$name.log" 2>&1 &
  STARTED_PID=$!
}

# expect_in TEXT PATTERN WHAT: an unexpected result unless TEXT matches PATTERN.
expect_in() {
  printf '%s' "$1" | grep -q -- "$2" || unexpected "$3"
}

# wait_log FILE FROM PATTERN WHAT [SECONDS]: until a line after FROM matches.
wait_log() {
  local file=$1 from=$2 pattern=$3 what=$4 secs=${5:-20}
  wait_for "$what" "$secs" sh -c "tail -n +$((from + 1)) '$file' | grep -q -- '$pattern'"
}

# sms_from NUMBER TEXT: a phone texts the router; the message arrives at the
# emulated modem, smsd takes it and runs the handler.
sms_from() {
  shown "modemsim-ctl deliver --from $1 --text '$2'"
}

# sent_to NUMBER FROM: the text of the newest message the modem sent to
# NUMBER after line FROM of its log, decoded ("" when none).
sent_to() {
  tail -n +$(($2 + 1)) "$WORK/messages.log" | grep "^submit .* to=${1#+} " | tail -n 1 |
    sed -n 's/.* text=\([^ ]*\).*/\1/p' | python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.stdin.read().strip()))'
}

# wait_sent NUMBER FROM WHAT [SECONDS]: until the modem has sent NUMBER a message.
wait_sent() {
  wait_for "$3" "${4:-30}" sh -c "tail -n +$(($2 + 1)) '$WORK/messages.log' | grep -q '^submit .* to=${1#+} '"
}
