#!/bin/bash
# The Cockpit page in a real browser: Debian's cockpit-ws, cockpit-bridge and
# Chromium, driven by playwright-core, against our bus daemon, wrenlink on
# the GPIO simulator and sablewatch with two real charons, all in private
# namespaces (tests/cockpit/run.sh). Builds what it runs into build/release
# (under that folder's lock, as the release stage shares it); screenshots go
# to build/cockpit-screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
scripts/install-deps.sh test
python3 tests/vici/lab.py prepare >/dev/null
build_hold build/release
cmake -S . -B build/release -DWERROR=ON "${cmake_launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(ubusd ubus_cli wrenlink sablewatch gpiosim gpiosim_ctl)
# The settings tool, once the tree has it.
grep -qs 'wrenlink-config' wrenlink/CMakeLists.txt && targets+=(wrenlink-config)
cmake --build build/release -j"$(nproc)" --target "${targets[@]}"
build_release
rm -rf build/cockpit-screenshots
tests/cockpit/run.sh build/release build/cockpit-screenshots
echo "screenshots: $PWD/build/cockpit-screenshots"
