#!/bin/bash
# The soak's count of fired timers (scripts/lib/soak_log.sh) on logs as the
# daemon writes them. joined_line.log holds three timed commands and their
# three toggles; one "Toggling DO......" landed on the end of the open
# "SET_DIO: pin='DO', value=0" line of a plain set, as the timer thread may
# print it there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/soak_log.sh
. "$here/../../scripts/lib/soak_log.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/empty.log"
printf "SET_DIO: pin='DO', value=0Toggling DO......" >"$scratch/unended.log"

fail=0
# log, timers fired
while read -r log expected; do
  got=$(timer_toggles "$log")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $(basename "$log"): counted $got fired timers, the log holds $expected" >&2
    fail=1
  fi
done <<CASES
$here/joined_line.log 3
$scratch/empty.log 0
$scratch/unended.log 1
CASES
exit $fail
