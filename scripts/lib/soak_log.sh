# shellcheck shell=bash
# What the soak reads from the daemon's log. Sourced by scripts/soak.sh and
# by its test (tests/soak).
#
# Counts occurrences, not lines that begin with the text: the SMS path leaves
# "SET_DIO: pin='DO', value=0" open for the spooler's first line, and the
# timer thread's "Toggling DO......" can land right after it on that line.

# timer_toggles LOG: how many times the revert timer fired in LOG.
timer_toggles() { { grep -o -F -e 'Toggling DO' "$1" || true; } | wc -l; }
