#!/bin/bash
# The checks on the booted gateway, run by wl-check.service as root once the
# boot is under way. Results go to the serial console as lines
#   WLD PASS <check> | WLD FAIL <check>: <why> | WLD INFO ... | WLD LOG ...
# and "WLD END" last; then the machine powers off. Every wait is bounded.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
say() { echo "WLD $*"; }
pass() { say "PASS $1"; }
fail() { say "FAIL $1: $2"; }
# wait_for SECONDS COMMAND...: polls the command until it succeeds.
wait_for() {
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}
chip() { /usr/lib/wl-test/chip.sh "$@"; }
SENDER=+4915112345678
PASSWORD=Gw-Test-42
UNITS="wrenlink-bus wrenlink sablewatch smstools strongswan-starter wl-modem"

say "BOOT $(uname -r), systemd $(systemctl --version | head -n1 | cut -d' ' -f2)"

# 1. Every unit active once the boot has finished.
state=$(timeout 240 systemctl is-system-running --wait 2>&1)
say "INFO system state after boot: $state"
say "INFO $(systemd-analyze time 2>&1 | head -n1)"
systemd-analyze blame --no-pager 2>&1 | head -n 6 | sed 's/^ */WLD INFO blame: /'
for u in $UNITS; do
  s=$(systemctl is-active "$u.service")
  if [ "$s" = active ]; then
    pass "active $u"
  else
    fail "active $u" "$s"
    journalctl -b -o cat --no-pager -u "$u.service" | tail -n 40 | sed "s/^/WLD LOG $u: /"
  fi
done
systemctl --failed --no-legend --plain | sed 's/^/WLD LOG failed unit: /'

# 2. The gpio object as root.
out=$(timeout 10 ubus call gpio status 2>&1)
if echo "$out" | grep -q '"DO_value": 0' && echo "$out" | grep -q '"DI_value"'; then
  pass "root: ubus call gpio status"
else
  fail "root: ubus call gpio status" "$(echo "$out" | tr '\n' ' ')"
fi

# 3. A text through the emulated modem, smsd (as its own user), the event
#    handler (through the access list), wrenlink and the kernel's GPIO line.
. /usr/lib/wl-test/sms.sh
level_is() { [ "$(chip level 2)" = "$1" ]; }
if level_is 1; then pass "line 2 high before the SMS (DO 0, active-low)"; else fail "line 2 before the SMS" "level $(chip level 2)"; fi
smsd_users=$(ps -o user= -C smsd | sort -u | tr '\n' ' ')
if [ "$smsd_users" = "smsd " ]; then pass "smsd runs as user smsd"; else fail "smsd runs as user smsd" "users: '$smsd_users'"; fi
say "INFO modem: $(sms_deliver "$SENDER" "$PASSWORD DO 1" 2>&1)"
if wait_for 60 level_is 0; then pass "SMS 'DO 1' drove line 2 low"; else fail "SMS 'DO 1' drove line 2 low" "level $(chip level 2)"; fi
if wait_for 90 sms_reply_seen "$SENDER" "DO Value 1 Set Successfully"; then
  pass "reply SMS left the modem"
else
  fail "reply SMS left the modem" "modem log: $(sms_sent_log | tail -n 5 | tr '\n' '|')"
fi
wl_log() { journalctl -b -o cat --no-pager -u wrenlink.service; }
if wl_log | grep -q "^Phone Number='$SENDER'" && ! wl_log | grep -q "$PASSWORD"; then
  pass "wrenlink got the text and the sender from the handler; the password is not logged"
else
  fail "wrenlink got the text from the handler" "see its log"
fi
# Received files hold the text and the password: with smsd's "umask = 077"
# (README.Debian) they are smsd's alone, another user cannot read them, and
# the handler has nothing to warn about.
rx=/var/spool/sms/incoming/$(ls -A /var/spool/sms/incoming | head -n1)
if [ -f "$rx" ] && [ $(( 0$(stat -c %a "$rx") & 077 )) = 0 ] &&
  ! runuser -u tester -- cat "$rx" >/dev/null 2>&1 &&
  ! grep -q "other users can read" /var/log/smstools/smsd.log; then
  pass "received message unreadable to another user ($(stat -c '%U:%G %a' "$rx"))"
else
  fail "received message unreadable to another user" "$(ls -l /var/spool/sms/incoming | tr '\n' '|') $(grep 'other users' /var/log/smstools/smsd.log | tail -n1)"
fi
sent_one() { [ -n "$(ls -A /var/spool/sms/sent)" ]; }
if wait_for 30 sent_one && [ -z "$(ls -A /var/spool/sms/failed)" ] && [ -z "$(ls -A /var/spool/sms/outgoing)" ]; then
  pass "smsd moved the reply file to sent/ ($(stat -c '%U:%G %a' /var/spool/sms/sent/*))"
else
  fail "smsd moved the reply file to sent/" "sent: $(ls -A /var/spool/sms/sent) failed: $(ls -A /var/spool/sms/failed) outgoing: $(ls -A /var/spool/sms/outgoing)"
fi
wl_log | sed 's/^/WLD LOG wrenlink: /' | tail -n 12
journalctl -b -o cat --no-pager -u smstools.service | sed 's/^/WLD LOG smstools: /' | tail -n 12
sms_sent_log | sed 's/^/WLD LOG modem: /'
tail -n 40 /var/log/smstools/smsd.log 2>/dev/null | sed 's/^/WLD LOG smsd.log: /'

# 4. Users the access list does not name: refused.
msg='{"msg":"DO 0","number":"'$SENDER'"}'
before=$(chip level 2)
out=$(timeout 10 runuser -u tester -- ubus call ubus_dio_obj ubus_dio_method "$msg" 2>&1); rc=$?
if [ $rc -ne 0 ] && level_is "$before"; then pass "user without an ACL entry refused ($(echo "$out" | head -n1))"; else fail "user without an ACL entry refused" "status $rc: $out"; fi
out=$(timeout 10 runuser -u tester -- ubus list 2>&1)
if ! echo "$out" | grep -q ubus_dio_obj; then pass "user without an ACL entry sees no ubus_dio_obj"; else fail "user without an ACL entry sees no ubus_dio_obj" "$out"; fi
out=$(timeout 10 runuser -u smsd -- ubus call gpio status 2>&1); rc=$?
if [ $rc -ne 0 ]; then pass "smsd may not call gpio status ($(echo "$out" | head -n1))"; else fail "smsd may not call gpio status" "$out"; fi

# 4b. The bus groups: there and empty as installed; a member of wrenlink-read
#     reads but cannot set, a member of wrenlink-control sets too.
for g in wrenlink-read wrenlink-control; do
  entry=$(getent group "$g")
  if [ -n "$entry" ] && [ -z "$(echo "$entry" | cut -d: -f4)" ]; then pass "group $g there, empty"; else fail "group $g there, empty" "'$entry'"; fi
done
adduser --quiet tester wrenlink-read
out=$(timeout 10 runuser -u tester -- ubus call gpio info 2>&1); rc=$?
if [ $rc -eq 0 ] && echo "$out" | grep -q '"events": true'; then pass "wrenlink-read: gpio info"; else fail "wrenlink-read: gpio info" "status $rc: $(echo "$out" | head -n 3 | tr '\n' ' ')"; fi
out=$(timeout 10 runuser -u tester -- ubus call gpio set '{"value": 0}' 2>&1); rc=$?
if [ $rc -ne 0 ] && level_is 0; then pass "wrenlink-read: gpio set refused ($(echo "$out" | head -n1))"; else fail "wrenlink-read: gpio set refused" "status $rc: $out"; fi
deluser --quiet tester wrenlink-read
adduser --quiet tester wrenlink-control
out=$(timeout 10 runuser -u tester -- ubus call gpio set '{"value": 0}' 2>&1); rc=$?
if [ $rc -eq 0 ] && level_is 1; then pass "wrenlink-control: gpio set drove line 2 high"; else fail "wrenlink-control: gpio set" "status $rc: $out, level $(chip level 2)"; fi
timeout 10 runuser -u tester -- ubus call gpio set '{"value": 1}' >/dev/null 2>&1
deluser --quiet tester wrenlink-control

# 5. sablewatch reaches charon through ipsec under its hardening.
out=$(timeout 20 ubus call ipsec-status statusall 2>&1)
if echo "$out" | grep -q 'branch-office'; then pass "ubus call ipsec-status statusall (charon reached)"; else fail "ubus call ipsec-status statusall" "$(echo "$out" | head -n 5 | tr '\n' '|')"; fi

# 6. The exposure figures of the units as installed.
for u in wrenlink-bus wrenlink sablewatch; do
  say "INFO security $(systemd-analyze security --no-pager "$u.service" 2>&1 | tail -n1)"
done

# 7. The conffile as shipped (comments only): wrenlink is skipped, not failed,
#    and says why; configured again, it runs.
conf=/etc/wrenlink/wrenlink.conf
cp -p "$conf" /run/wrenlink.conf.test
grep '^#' /run/wrenlink.conf.test >"$conf"
timeout 60 systemctl restart wrenlink.service
st="$(systemctl is-active wrenlink.service) $(systemctl show -p Result --value wrenlink.service)"
if [ "$st" = "inactive exec-condition" ] &&
  journalctl -b -o cat --no-pager -u wrenlink.service | grep -q 'names no sender number and no password: wrenlink not started'; then
  pass "unconfigured: wrenlink skipped and says why"
else
  fail "unconfigured: wrenlink skipped and says why" "$st"
fi
cp -p /run/wrenlink.conf.test "$conf"
timeout 60 systemctl restart wrenlink.service
if wait_for 30 sh -c 'timeout 5 ubus call gpio status | grep -q DO_value'; then pass "configured again: wrenlink back on the bus"; else fail "configured again: wrenlink back on the bus" "$(systemctl is-active wrenlink.service)"; fi

# 8. Stopping ends everything cleanly.
timeout 60 systemctl stop wrenlink.service sablewatch.service wrenlink-bus.service
for u in wrenlink sablewatch wrenlink-bus; do
  st="$(systemctl show -p ActiveState --value "$u.service") $(systemctl show -p Result --value "$u.service") $(systemctl show -p ExecMainStatus --value "$u.service")"
  if [ "$st" = "inactive success 0" ]; then pass "stopped cleanly $u"; else fail "stopped cleanly $u" "$st"; fi
done
left=$(pgrep -a -x wrenlink; pgrep -a -x sablewatch; pgrep -a -x ubusd)
if [ -z "$left" ]; then pass "no daemon process left"; else fail "no daemon process left" "$left"; fi
if [ ! -e /run/ubus/ubus.sock ]; then pass "bus socket removed"; else fail "bus socket removed" "still there"; fi
if chip info 2 | grep -q '^unused '; then pass "GPIO lines released"; else fail "GPIO lines released" "$(chip info 2)"; fi

say END
systemctl --no-block poweroff
