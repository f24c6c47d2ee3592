#!/bin/bash
# The settings files the packages ship are accepted by the programs they are
# for, as installed. Usage: check_shipped_configs.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
check() { # WHAT COMMAND...
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "accepted: $what"
  else
    echo "REFUSED: $what ($*):"
    printf '  %s\n' "$out"
    failed=1
  fi
}
# Debian's wrenlink.conf names nobody on purpose (the service then does not
# start); every other line of it must be good: with "commands off" added the
# file is whole.
install -m 600 "$src/packaging/debian/wrenlink.conf" "$work/wrenlink.conf"
echo "commands off" >>"$work/wrenlink.conf"
check "packaging/debian/wrenlink.conf (with 'commands off')" "$build/wrenlink/wrenlink-config" check "$work/wrenlink.conf"
if [ -x "$build/modbus/wrenlink-modbus" ]; then
  check "packaging/debian/modbus.conf" "$build/modbus/wrenlink-modbus" --check -c "$src/packaging/debian/modbus.conf"
fi
if [ -x "$build/mqtt/wrenlink-mqtt" ] && [ -f "$src/packaging/debian/mqtt.conf" ]; then
  # It names no broker on purpose too (the service starts once one is set).
  install -m 600 "$src/packaging/debian/mqtt.conf" "$work/mqtt.conf"
  echo "broker 127.0.0.1:1883" >>"$work/mqtt.conf"
  check "packaging/debian/mqtt.conf (with a broker)" "$build/mqtt/wrenlink-mqtt" --check -c "$work/mqtt.conf"
fi
exit $failed
