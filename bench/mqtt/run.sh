#!/bin/bash
# Figures for wrenlink-mqtt (README.md here). As root, after a build in
# build/rel (or BUILD=dir) with the tests.
# Usage: bench/mqtt/run.sh [ROUNDS] [FLEET]   (default 300 edges and commands, 200 bridges)
set -euo pipefail
cd "$(dirname "$0")/../.."
export ROUNDS=${1:-300} FLEET=${2:-200} BUILD=${BUILD:-build/rel}
python3 tests/mqtt/broker.py prepare
exec tests/support/in_namespace.sh unshare --net --pid --fork --kill-child --mount-proc \
  python3 bench/mqtt/bench.py
