#!/bin/bash
# Builds the daemons and shows them at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/run -j"$(nproc)"
echo
echo "\$ wrenlink -h"
build/run/wrenlink/wrenlink -h
