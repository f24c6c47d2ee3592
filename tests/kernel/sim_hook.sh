#!/bin/bash
# The contract probe's hook on the GPIO simulator: the verbs of
# guest/chip.sh, which does the same on the kernel's gpio-sim chip, carried out
# with gpiosim-ctl (GPIOSIM_CTL) on the state file GPIOSIM_STATE.
set -euo pipefail
ctl=${GPIOSIM_CTL:?}
case $1 in
chip)
  if [ "${3:-}" = names ]; then
    "$ctl" create --lines "$2" --names "$4"
  else
    "$ctl" create --lines "$2"
  fi
  if [ "${3:-}" = hog ]; then "$ctl" hold "$4" wl-hog --output 1; fi
  ;;
bounce)
  "$ctl" bounce "$2" "$3" 0
  ;;
pull)
  "$ctl" set "$2" "$([ "$3" = up ] && echo 1 || echo 0)"
  ;;
level)
  "$ctl" get "$2" | sed -n 's/^phys=\([01]\) .*/\1/p'
  ;;
info)
  "$ctl" info "$2" | awk '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = substr($i, length(kv[1]) + 2) }
    print (f["used"] == 1 ? f["consumer"] : "unused"), f["dir"], (f["active_low"] == 1 ? "active-low" : "active-high")
  }'
  ;;
remove)
  "$ctl" remove
  ;;
*)
  echo "unknown step: $*"
  exit 2
  ;;
esac
