#!/bin/bash
# Installs the Debian packages that building, running or testing needs, only
# when one is missing. Usage: install-deps.sh run|test|page
#
# Packages that ship a service (smstools, strongswan-starter) are installed
# with a policy-rc.d that forbids starting it: the tests and the tour run
# their own smsd and charon with a private configuration, and the host's
# service is never started. What the install enables at boot is disabled
# again, so the host boots as it did (scripts/lib/boot_config.sh).
set -euo pipefail
# shellcheck source=scripts/lib/boot_config.sh
. "$(dirname "$0")/lib/boot_config.sh"
what=${1:-run}
packages=(build-essential cmake pkg-config libgpiod-dev libjson-c-dev util-linux)
# The compiler cache every build goes through (scripts/lib/cache.sh).
packages+=(ccache)
# The real SMS service (the tour and the tests run it against an emulated modem).
packages+=(smstools)
# Real strongSwan for sablewatch: two daemons in the tour's and the tests'
# namespaces (tests/vici/lab.py unpacks the rest into the cache), python3 to
# drive them, iproute2 for their network.
packages+=(strongswan-starter strongswan-charon strongswan-swanctl iproute2 python3)
# A Modbus TCP master for the tour's Modbus part (and the tests).
packages+=(mbpoll)
# wrenlink-mqtt: the MQTT client library and OpenSSL; the tour's dashboard
# is mosquitto_sub/mosquitto_pub.
packages+=(libmosquitto-dev libssl-dev mosquitto-clients)
if [ "$what" = test ]; then
  packages+=(libgtest-dev libbenchmark-dev python3)
  # The tree's look (scripts/check-format.sh): Debian 12's clang-format 14.
  packages+=(clang-format)
  # The OpenWrt init scripts are also run under busybox ash, the router's shell.
  packages+=(busybox)
  # wrenlink-mqtt's tests: openssl for their certificates; the brokers
  # (mosquitto, RabbitMQ) are unpacked by tests/mqtt/broker.py and rabbit.py,
  # never installed (their packages enable services).
  packages+=(openssl)
  # Fuzz targets: clang, and its sanitizer and libFuzzer runtimes (only a
  # recommendation of clang, so named here).
  packages+=(clang libclang-rt-14-dev)
  # Debian packages and the booted-Debian stage.
  packages+=(debhelper lintian debootstrap qemu-system-x86)
  # The MIPS stage: cross toolchain, user-mode emulator, dpkg-source.
  packages+=(g++-mips-linux-gnu qemu-user-static dpkg-dev)
  # wrenlink-modbus tests: pymodbus as a second real Modbus TCP client (no service).
  # (pymodbus imports its serial client, from the recommended serial-asyncio.)
  packages+=(python3-pymodbus python3-serial-asyncio)
fi
# The Cockpit page in a browser (its tests, and run.sh --page): Debian's
# Chromium, node for playwright-core, and the libraries of cockpit-ws and
# cockpit-bridge, which tests/cockpit/prepare.sh unpacks rather than installs
# (installing cockpit-ws enables cockpit.socket at boot).
if [ "$what" = test ] || [ "$what" = page ]; then
  packages+=(chromium nodejs libjson-glib-1.0-0 glib-networking libssh-4 openssl)
  # npm comes with some builds of nodejs; Debian's is a package of its own.
  command -v npm >/dev/null || packages+=(npm)
  # Cockpit's administrative access for a test user who is no root.
  if [ "$what" = test ]; then packages+=(sudo); fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# install-deps.sh: start no service while installing\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  boot_before=$(boot_links)
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}" >/dev/null
  boot_restore "$boot_before"
fi
