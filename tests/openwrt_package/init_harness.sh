#!/bin/sh
# Runs start_service of a procd init script with procd's helpers replaced by
# ones that print their arguments, one call a line.
# Usage: init_harness.sh SCRIPT [SENDERS_FILE]
set -e
procd_open_instance() { echo "open"; }
procd_set_param() { echo "$*"; }
procd_close_instance() { echo "close"; }
. "$1"
if [ $# -ge 2 ]; then SENDERS=$2; fi
start_service
