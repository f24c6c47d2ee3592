#!/bin/bash
# Installs the Debian packages that building, running or testing needs, only
# when one is missing. Usage: install-deps.sh run|test
set -euo pipefail
what=${1:-run}
packages=(build-essential cmake pkg-config libgpiod-dev libjson-c-dev util-linux)
if [ "$what" = test ]; then
  packages+=(libgtest-dev libbenchmark-dev python3)
  # sablewatch tests: a real ipsec tool, started in a network namespace.
  packages+=(strongswan-starter strongswan-charon iproute2)
  # Fuzz targets: clang, and its sanitizer and libFuzzer runtimes (only a
  # recommendation of clang, so named here).
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
