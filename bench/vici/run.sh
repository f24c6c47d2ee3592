#!/bin/bash
# Figures for sablewatch's VICI methods (README.md here). As root, after a
# build in build/release with the host tools (the default with tests).
# Usage: bench/vici/run.sh [ROUNDS]   (default 200 calls per method)
set -euo pipefail
cd "$(dirname "$0")/../.."
export ROUNDS=${1:-200}
python3 tests/vici/lab.py prepare >/dev/null
exec tests/support/in_namespace.sh unshare --net --pid --fork --kill-child --mount-proc \
  python3 bench/vici/bench.py
