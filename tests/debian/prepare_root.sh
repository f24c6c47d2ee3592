#!/bin/bash
# Makes the test machine's root: a fresh copy of the cached Debian 12 root,
# the built packages, smstools, strongSwan and gpiod installed with apt in a
# chroot (a policy-rc.d keeps every service from starting there), then the
# test's own pieces: the simulated chip's modules and the unit that makes the
# chip, the emulated modem and its unit, smsd's and wrenlink's configuration
# as an administrator would write them, a user the access list does not
# name, and the checks. Checks the installed units with systemd-analyze
# verify (offline, in the chroot).
#
# Usage: prepare_root.sh WORK KERNEL_ENV MODEMSIM MODEMSIM_CTL
#   WORK holds debs/ (build_debs.sh); the root is made in WORK/root from
#   base/ (make_base.sh), and apt keeps its downloads in archives/, both in
#   WL_DEBIAN_CACHE (default WORK). MODEMSIM and MODEMSIM_CTL are the emulated modem and
#   its control tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "$1") kernel_env=$2 modemsim=$3 modemsim_ctl=$4
root=$work/root
cache=$(realpath -m "${WL_DEBIAN_CACHE:-$work}")
log() { echo "debian-test: $*" >&2; }
# shellcheck disable=SC1090
. "$kernel_env"
in_root() { WL_ROOT_ARCHIVES=$cache/archives "$here/in_root.sh" "$root" "$@"; }

rm -rf "$root"
cp -a "$cache/base" "$root"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/var/tmp/debs"
cp "$work"/debs/*.deb "$root/var/tmp/debs/"
rm -f "$root"/var/tmp/debs/*-dbgsym_*.deb

# apt resolves the packages' dependencies from the mirror; its downloads stay
# in WORK/archives for the next run.
install_packages() {
  in_root /bin/sh -c 'apt-get install -y -q --no-install-recommends \
    /var/tmp/debs/*.deb smstools strongswan-starter strongswan-charon gpiod' >"$work/apt-install.log" 2>&1
}
if ! install_packages; then
  log "apt-get install failed; updating the root's apt lists and trying again"
  in_root apt-get update -qq >>"$work/apt-install.log" 2>&1 || true
  install_packages || { tail -n 30 "$work/apt-install.log" >&2; log "apt-get install failed"; exit 1; }
fi
rm -rf "$root/var/tmp/debs" "$root/usr/sbin/policy-rc.d"
grep -E '^(Setting up|Unpacking) (wrenlink|sablewatch|smstools)' "$work/apt-install.log" | sed 's/^/  apt: /' >&2 || true

# The units as the packages installed them. The root has no man (a
# minimal system), so the man: links of Documentation= are not followed.
in_root systemd-analyze verify --man=no wrenlink-bus.service wrenlink.service sablewatch.service wrenlink-mqtt.service \
  >"$work/verify.txt" 2>&1 || true
if [ -s "$work/verify.txt" ]; then
  sed 's/^/  systemd-analyze verify: /' "$work/verify.txt" >&2
  log "systemd-analyze verify is not clean"
  exit 1
fi
log "systemd-analyze verify: clean"
for u in wrenlink-bus wrenlink sablewatch wrenlink-mqtt; do
  in_root systemd-analyze security --offline=true --no-pager "/lib/systemd/system/$u.service" 2>&1 |
    tail -n1 | sed 's/^/  offline security: /' >&2 || true
done

# The test's own pieces.
# The kernel's own modules the machine needs (configfs, the IPsec netlink
# interface) and the simulated chip's, where modprobe and
# systemd-modules-load find them.
mods=$root/lib/modules/$KERNEL_ABI/extra
mkdir -p "$mods"
for m in $KERNEL_MODULES $KERNEL_XFRM_MODULES; do cp "$m" "$mods/"; done
# (The lists of the kernel's own modules are not there: only these count.)
touch "$mods"/../modules.order "$mods"/../modules.builtin "$mods"/../modules.builtin.modinfo
in_root depmod -a "$KERNEL_ABI"
printf '%s\n' configfs gpio-sim xfrm_user >"$root/etc/modules-load.d/wl-test.conf"
lib=$root/usr/lib/wl-test
mkdir -p "$lib"
install -m 0755 "$here/../kernel/guest/chip.sh" "$here/guest/gpiochip.sh" "$here/guest/checks.sh" "$lib/"
install -m 0644 "$here/guest/sms.sh" "$lib/"
install -m 0755 "$modemsim" "$root/usr/local/bin/modemsim"
install -m 0755 "$modemsim_ctl" "$root/usr/local/bin/modemsim-ctl"
install -m 0644 "$here"/guest/*.service "$root/etc/systemd/system/"
install -m 0644 "$here/guest/smsd.conf" "$root/etc/smsd.conf"
# An administrator names the phone allowed to send commands and sets a
# password, in the conffile as installed (mode 0600, which the password needs).
printf '+4915112345678\npassword Gw-Test-42\n' >>"$root/etc/wrenlink/wrenlink.conf"
# strongSwan: one connection that is loaded but never started.
cat >"$root/etc/ipsec.conf" <<'CONF'
config setup

conn branch-office
	left=127.0.0.1
	right=127.0.0.2
	leftsubnet=10.1.0.0/24
	rightsubnet=10.2.0.0/24
	authby=secret
	keyexchange=ikev2
	auto=add
CONF
in_root /bin/sh -c '
  useradd --system --no-create-home --shell /usr/sbin/nologin tester
  systemctl enable wl-gpiochip.service wl-modem.service wl-check.service
  systemctl mask serial-getty@ttyS0.service getty@tty1.service getty-static.service \
    apt-daily.timer apt-daily-upgrade.timer e2scrub_reap.service e2scrub_all.timer
  systemctl set-default multi-user.target' >"$work/setup.log" 2>&1 ||
  { cat "$work/setup.log" >&2; log "setting up the test units failed"; exit 1; }
echo wl-gateway >"$root/etc/hostname"
echo 5f0c4a3e1b2d4c6e8a9b0c1d2e3f4a5b >"$root/etc/machine-id"
log "root ready"
