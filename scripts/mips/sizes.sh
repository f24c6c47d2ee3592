#!/bin/bash
# Code and data of each router binary on MIPS against its x86-64 twin built
# the same way (MinSizeRel, SIZE_OPTIMISED, bundled bus libraries, -Os,
# position-independent): file sizes mislead, x86-64 pads to 4 KB pages, so
# this compares `size`'s text + data. Fails when a MIPS binary is more than
# MAX_RATIO (default 1.08) times its twin.
#
# Usage: sizes.sh MIPS_BUILD_DIR X86_BUILD_DIR
#   MIPS_BUILD_DIR is built already; X86_BUILD_DIR is configured and built
#   here (the three binaries only).
set -euo pipefail
cd "$(dirname "$0")/../.."
mips=$1 x86=$2
max=${MAX_RATIO:-1.08}
binaries=(wrenlink/wrenlink sablewatch/sablewatch smsevent/wrenlink-sms-event modbus/wrenlink-modbus)

cmake -S . -B "$x86" -DCMAKE_BUILD_TYPE=MinSizeRel -DSIZE_OPTIMISED=ON -DBUS_LIBRARY=bundled \
  -DBUILD_TESTING=OFF -DWERROR=ON >/dev/null
cmake --build "$x86" -j"$(nproc)" --target wrenlink sablewatch wrenlink-sms-event wrenlink-modbus >/dev/null

# text_data SIZE_TOOL FILE: text + data in bytes (Berkeley format).
text_data() { "$1" -B "$2" | awk 'NR == 2 { print $1 + $2 }'; }

bad=0
printf '    %-22s %12s %12s %7s\n' "text+data (bytes)" MIPS x86-64 ratio
for b in "${binaries[@]}"; do
  m=$(text_data mips-linux-gnu-size "$mips/$b")
  x=$(text_data size "$x86/$b")
  ratio=$(awk -v m="$m" -v x="$x" 'BEGIN { printf "%.3f", m / x }')
  printf '    %-22s %12s %12s %6sx\n' "${b##*/}" "$m" "$x" "$ratio"
  if awk -v r="$ratio" -v max="$max" 'BEGIN { exit !(r > max) }'; then
    echo "mips: ${b##*/} on MIPS is ${ratio}x its x86-64 twin, more than ${max}x" >&2
    bad=1
  fi
done
# wrenlink-modbus against its goal of 32 KB on the router, where the bus
# libraries are the system's shared ones: its own part is the binary less
# the bundled libubox/libubus members linked into it here.
bus=$(mips-linux-gnu-size -t "$mips/ubus/libubus.a" "$mips/ubus/libubox.a" 2>/dev/null | awk 'END { print $1 + $2 }')
m=$(text_data mips-linux-gnu-size "$mips/modbus/wrenlink-modbus")
printf '    wrenlink-modbus on MIPS: %s bytes with the bundled bus libraries (their archives: %s); about %s without them, as on the router (goal 32768)\n' \
  "$m" "$bus" "$((m - bus))"
exit $bad
