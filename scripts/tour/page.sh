#!/bin/bash
# The tour's Cockpit page (run.sh --page): inside the tour's namespaces, lays
# the unpacked Cockpit (TOUR_COCKPIT_ROOT), the page and the bus client over
# /usr with an overlay mount of this mount namespace only, starts cockpit-ws
# on 127.0.0.1:9090 with root's local session, opens the page in headless
# Chromium once it shows the gateway's state, and saves a screenshot.
#
#   page.sh BUILD WORK     prints the screenshot's path (BUILD/page.png)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 work=$2
top=$work/page-usr
mkdir -p "$top/bin" "$top/share/cockpit"
cp -r "$src/cockpit/wrenlink" "$top/share/cockpit/"
cp "$build/tools/ubus/ubus" "$top/bin/"
mount -t overlay tour-page-usr -o "lowerdir=$top:$TOUR_COCKPIT_ROOT/usr:/usr" /usr
setsid /usr/lib/cockpit/cockpit-ws --no-tls --address 127.0.0.1 --port 9090 \
  --local-session=cockpit-bridge >"$work/cockpit-ws.log" 2>&1 &
ws=$!
trap 'kill $ws 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/9090) 2>/dev/null && break
  sleep 0.1
done
NODE_PATH=$TOUR_COCKPIT_NODE/node_modules node "$src/scripts/tour/page_shot.js" \
  http://127.0.0.1:9090/cockpit/@localhost/wrenlink/index.html "$build/page.png"
echo "$build/page.png"
