#!/bin/bash
# The Cockpit page's browser tests: fills the caches (prepare.sh), then runs
# harness.py as PID 1 of private network, PID and mount namespaces, which
# starts the gateway, cockpit-ws and the tests (`node --test`).
#
#   tests/cockpit/run.sh BUILD_DIR [SCREENSHOT_DIR]
#
# PAGE_TESTS=a,b runs only the test files whose names contain a or b.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shots=${2:-$build/cockpit-screenshots}
mkdir -p "$shots"
{ read -r root; read -r node; } < <("$here/prepare.sh")
export COCKPIT_ROOT=$root COCKPIT_NODE=$node PAGE_TEST_BUILD=$build
PAGE_TEST_SCREENSHOTS=$(cd "$shots" && pwd)
export PAGE_TEST_SCREENSHOTS
exec "$here/../support/in_namespace.sh" unshare --net --pid --fork --kill-child --mount-proc \
  python3 "$here/harness.py"
