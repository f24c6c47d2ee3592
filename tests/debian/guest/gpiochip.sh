#!/bin/sh
# Loads the simulated chip's modules (built out of tree for this kernel) and
# makes a chip of eight lines, gpiochip0, with the kernel test's chip.sh.
set -e
for m in configfs irq_sim gpio-sim; do
  grep -q "^$(echo "$m" | tr - _) " /proc/modules || insmod "/usr/lib/wl-test/modules/$m.ko"
done
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
exec /usr/lib/wl-test/chip.sh chip 8
