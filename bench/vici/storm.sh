#!/bin/bash
# `status` during an event flood (README.md here). After a build in
# build/release (BUILD=... for another); SABLEWATCH=... to measure another
# sablewatch binary, e.g. one built from an older checkout.
# Usage: bench/vici/storm.sh [SECONDS]   (default 8)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/release}
export BUILD=$(realpath "$BUILD")
exec tests/support/in_namespace.sh python3 bench/vici/storm.py "$(realpath "${SABLEWATCH:-$BUILD/sablewatch/sablewatch}")" "${1:-8}"
