#!/bin/bash
# smsd takes smsevent/smsd.conf.example as it stands, started the way
# Debian's smstools service starts it: as user smsd, group dialout, with the
# service's pid and info files. It must come up and write its log where the
# example says (a log that smsd may not create ends it with "Cannot open
# logfile"). Runs in tests/support/in_namespace.sh: /run and /var/spool are
# private, and /var/log/smstools is covered with a tmpfs here. Only the
# handler's path is changed, to the built handler.
set -euo pipefail
smsd=$1 example=$2 handler=$3
id smsd >/dev/null 2>&1 || { echo "no user smsd (smstools not installed)"; exit 1; }
mount -t tmpfs -o mode=0755 wl-smslog /var/log/smstools 2>/dev/null || {
  mkdir -p /var/log/smstools && mount -t tmpfs -o mode=0755 wl-smslog /var/log/smstools; }
# What the package and its init script make: smsd's own directories.
for d in /var/log/smstools /run/smstools /var/spool/sms /var/spool/sms/{outgoing,checked,incoming,sent,failed}; do
  mkdir -p "$d"; chown smsd:smsd "$d"
done
log=/var/log/smstools/smsd.log
# Only the handler's path differs: the built one, as the package's is not here.
conf=/run/smsd.conf
sed "s|^eventhandler = .*|eventhandler = $handler|" "$example" >"$conf"
cmp -s <(grep -v '^eventhandler' "$example") <(grep -v '^eventhandler' "$conf")
"$smsd" -c"$conf" -p/var/run/smstools/smsd.pid -i/var/run/smstools/smsd.working -usmsd -gdialout -t \
  >/run/smsd.out 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  if ! kill -0 $pid 2>/dev/null; then
    echo "smsd ended with the example:"; cat /run/smsd.out; cat "$log" 2>/dev/null; exit 1
  fi
  # The main process logs its start once the log is open and the user changed.
  if [ -f "$log" ] && grep -q 'Running as smsd:dialout' "$log"; then
    [ "$(stat -c %U "$log")" = smsd ] || { echo "log not smsd's: $(stat -c %U "$log")"; exit 1; }
    echo "smsd runs with the example as smsd:dialout"; exit 0
  fi
  sleep 0.1
done
echo "smsd did not log its start within 30 s:"; cat /run/smsd.out; cat "$log" 2>/dev/null; exit 1
