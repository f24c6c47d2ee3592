#!/bin/sh
# Works the test machine's gpio-sim chip from outside, for the checks and as
# the contract probe's hook (same verbs as ../sim_hook.sh on the simulator):
#   chip N [hog L]   drops the current chip and makes one of N lines, which is
#                    gpiochip0; line L held by consumer "wl-hog" as an output
#                    at the high level (a hog is set up before the chip goes live)
#   chip N names A,B,...  the same with its lines named in offset order
#                    (empty: unnamed)
#   pull L up|down   the line's pull: the level of an input or a free line
#   bounce L N       the line's pull flips N times, as fast as the shell goes
#   level L          physical level of the line (0 or 1)
#   info L           "<consumer|unused> <in|out> <active-low|active-high>", from
#                    the kernel's line info (gpioinfo)
#   remove           drops the chip
# Remembers the chip in /tmp/wl-chip between calls.
set -e
CFG=/sys/kernel/config/gpio-sim
STATE=/tmp/wl-chip

load() {
  [ -f "$STATE" ] || { echo "no chip"; exit 1; }
  # shellcheck disable=SC1090
  . "$STATE"
}

drop() {
  [ -f "$STATE" ] || return 0
  # shellcheck disable=SC1090
  . "$STATE"
  echo 0 >"$CHIP/live"
  if [ -n "$HOG" ]; then rmdir "$HOG/hog" "$HOG"; fi
  for d in $NAMED; do rmdir "$d"; done
  rmdir "$CHIP/bank0" "$CHIP"
  rm -f "$STATE"
}

case $1 in
chip)
  drop
  seq=$(( $(cat /tmp/wl-chip-seq 2>/dev/null || echo 0) + 1 ))
  echo "$seq" >/tmp/wl-chip-seq
  CHIP=$CFG/wl$seq
  HOG=
  NAMED=
  mkdir "$CHIP" "$CHIP/bank0"
  echo "$2" >"$CHIP/bank0/num_lines"
  if [ "${3:-}" = names ]; then
    i=0
    # Split on commas keeping empty fields: offset i gets the i-th field.
    rest="$4,"
    while [ -n "$rest" ]; do
      name=${rest%%,*}
      rest=${rest#*,}
      if [ -n "$name" ]; then
        mkdir "$CHIP/bank0/line$i"
        echo "$name" >"$CHIP/bank0/line$i/name"
        NAMED="$NAMED $CHIP/bank0/line$i"
      fi
      i=$((i + 1))
    done
  fi
  if [ "${3:-}" = hog ]; then
    HOG=$CHIP/bank0/line$4
    mkdir "$HOG" "$HOG/hog"
    echo wl-hog >"$HOG/hog/name"
    echo output-high >"$HOG/hog/direction"
  fi
  echo 1 >"$CHIP/live"
  SIM=/sys/devices/platform/$(cat "$CHIP/dev_name")/$(cat "$CHIP/bank0/chip_name")
  printf 'CHIP=%s\nHOG=%s\nSIM=%s\nNAMED="%s"\n' "$CHIP" "$HOG" "$SIM" "$NAMED" >"$STATE"
  # The daemon's chip path is fixed. Chips are numbered in creation order and
  # a dropped chip's number is free again, so the only chip is gpiochip0.
  name=$(cat "$CHIP/bank0/chip_name")
  [ "$name" = gpiochip0 ] || { echo "the chip is $name"; exit 1; }
  [ -c /dev/gpiochip0 ] || { echo "no /dev/gpiochip0"; exit 1; }
  ;;
pull)
  load
  echo "pull-$3" >"$SIM/sim_gpio$2/pull"
  ;;
bounce)
  load
  n=0
  while [ "$n" -lt "$3" ]; do
    if [ "$(cat "$SIM/sim_gpio$2/pull")" = pull-up ]; then
      echo pull-down >"$SIM/sim_gpio$2/pull"
    else
      echo pull-up >"$SIM/sim_gpio$2/pull"
    fi
    n=$((n + 1))
  done
  ;;
level)
  load
  cat "$SIM/sim_gpio$2/value"
  ;;
info)
  # gpioinfo 1.x: line   2:      unnamed   "sms_gpio"  output  active-low [used]
  gpioinfo gpiochip0 | awk -v want="$2" '
    $1 == "line" && $2 == want ":" {
      consumer = $4; gsub(/"/, "", consumer)
      dir = $5 == "output" ? "out" : "in"
      print consumer, dir, $6
      found = 1
    }
    END { exit !found }'
  ;;
remove)
  drop
  ;;
*)
  echo "unknown step: $*"
  exit 2
  ;;
esac
