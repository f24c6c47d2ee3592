#!/bin/sh
# Makes the simulated GPIO chip (gpio-sim, loaded by systemd-modules-load)
# of eight lines, gpiochip0, with the kernel test's chip.sh.
set -e
modprobe gpio-sim
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
exec /usr/lib/wl-test/chip.sh chip 8
