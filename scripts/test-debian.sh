#!/bin/bash
# The Debian gateway, proven on a booted Debian 12 (tests/debian/README.md):
# builds the packages with dpkg-buildpackage and checks them with lintian,
# makes a minimal Debian 12 root with debootstrap from this machine's apt
# sources, installs the packages, smstools and strongSwan into it with apt,
# and boots it under qemu with Debian's kernel, the simulated GPIO chip and
# systemd as init; the checks run there, through the services as installed.
# The downloads, the base root and the kernel are cached under
# $WRENLINK_CACHE/debian and $WRENLINK_CACHE/kernel.
#
#   WL_SKIP_DEBIAN_TEST=1     skip this stage (local runs only; CI runs it)
#   WL_DEBIAN_HOST_BUILD=DIR  the build tree to take the emulated modem from
#                             (default build/release, configured as the test
#                             command does when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${WL_SKIP_DEBIAN_TEST:-0}" = 1 ]; then
  echo "=== debian: SKIPPED (WL_SKIP_DEBIAN_TEST=1); CI runs it ==="
  exit 0
fi
started=$(date +%s)
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
export WL_DEBIAN_CACHE=$WRENLINK_CACHE/debian
kernel=$WRENLINK_CACHE/kernel
scripts/install-deps.sh test
# This stage's own tools, should the dependency step not have them yet.
stage_packages=(debhelper lintian debootstrap qemu-system-x86)
missing=()
for p in "${stage_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "debian-test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi
work=$PWD/build/debian
step_start=$started
step() { # NAME: the time the previous step took, then the next one's title
  local now
  now=$(date +%s)
  [ -z "${step_name:-}" ] || echo "debian-test: $step_name: $(( now - step_start )) s"
  step_name=$1 step_start=$now
  echo "=== debian: $1 ==="
}

step "emulated modem (host build)"
host=${WL_DEBIAN_HOST_BUILD:-build/release}
build_hold "$host"  # test.sh runs the kernel stage, which builds here too, beside this one
if [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S . -B "$host" -DWERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_launcher[@]}" >/dev/null
fi
cmake --build "$host" -j"$(nproc)" --target modemsim modemsim_ctl >/dev/null
build_release

step "packages (dpkg-buildpackage, lintian)"
tests/debian/build_debs.sh "$work"

step "Debian 12 root (debootstrap, cached)"
cache_hold debian
tests/debian/make_base.sh "$WL_DEBIAN_CACHE"
cache_release

step "kernel and simulated chip (cached)"
cache_hold kernel
tests/kernel/fetch_kernel.sh "$kernel"
cache_release

step "install into the root (apt in a chroot)"
# The root is a copy of the base: the lock keeps another run from remaking
# the base meanwhile; apt's downloads go to the cache too.
cache_hold debian
tests/debian/prepare_root.sh "$work" "$kernel/kernel.env" \
  "$host/modemsim/modemsim" "$host/modemsim/modemsim-ctl"
cache_release

step "boot under qemu and check"
rc=0
tests/debian/boot.sh "$work" "$kernel/kernel.env" || rc=$?
echo "debian-test: $step_name: $(( $(date +%s) - step_start )) s"
echo "=== debian: $([ $rc = 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - started )) s ==="
exit $rc
