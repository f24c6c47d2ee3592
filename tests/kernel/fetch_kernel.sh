#!/bin/bash
# Gets Debian's 6.1 kernel, the tools the test machine runs and the simulated
# GPIO chip's modules, all from Debian packages through the machine's apt
# sources. Debian's 6.1 kernel has the GPIO character device (v1 and v2) built
# in but does not ship gpio-sim, so gpio-sim and the interrupt simulator it
# needs are built out of tree from linux-source-6.1 of exactly the kernel's
# version, against its headers.
#
# Usage: fetch_kernel.sh WORK_DIR
# Leaves WORK_DIR/kernel.env naming the kernel image, the modules and the
# tools. Everything is cached in WORK_DIR: a second run downloads nothing
# while the mirror offers the same kernel.
set -euo pipefail
work=$(realpath -m "$1")
mkdir -p "$work"
log() { echo "kernel-test: $*" >&2; }

# Debian 7.x kernels ship gpio-sim but no v1 character device, which
# libgpiod 1.x needs; so only a 6.1 kernel whose source package is at the very
# same version will do.
pick_version() {
  local v
  for v in $(apt-cache show linux-image-amd64 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu); do
    case $v in 6.1.*) ;; *) continue ;; esac
    if apt-cache show "linux-source-6.1=$v" >/dev/null 2>&1; then
      echo "$v"
      return 0
    fi
  done
  return 1
}

version=$(pick_version || true)
if [ -z "$version" ]; then
  log "no kernel in the apt lists; updating them"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  version=$(pick_version || true)
fi
if [ -z "$version" ]; then
  if [ -f "$work/kernel.env" ]; then
    log "apt offers no 6.1 kernel with its source; using the cached one"
    exit 0
  fi
  log "apt offers no linux-image-amd64 6.1.x with linux-source-6.1 of the same version"
  exit 1
fi
abi=$(apt-cache show "linux-image-amd64=$version" | sed -n 's/^Depends: .*linux-image-\([^ ,]*\) .*/\1/p' | head -n1)
[ -n "$abi" ] || { log "cannot tell the kernel ABI of linux-image-amd64 $version"; exit 1; }

kdir=$work/linux-$version
root=$kdir/root
if [ -f "$kdir/built" ] && [ -f "$work/kernel.env" ] && grep -q "^KERNEL_VERSION=$version\$" "$work/kernel.env" &&
  grep -q '^KERNEL_XFRM_MODULES=' "$work/kernel.env"; then
  exit 0
fi
log "kernel $abi ($version): fetching and building the simulated chip's modules"
rm -rf "$kdir"
mkdir -p "$kdir/debs" "$root"

# apt fetches as its unprivileged user when it can write the directory.
chown _apt "$kdir/debs" 2>/dev/null || true
(cd "$kdir/debs" && apt-get download -q \
  "linux-image-$abi=$version" "linux-headers-$abi=$version" \
  "linux-headers-${abi%-amd64}-common=$version" "linux-kbuild-6.1=$version" \
  "linux-source-6.1=$version" busybox-static gpiod >/dev/null)

for deb in "$kdir"/debs/linux-headers-*.deb "$kdir"/debs/linux-kbuild-*.deb; do
  dpkg-deb -x "$deb" "$root"
done
# Of the rest only a few files: the image, the one module it needs of its own,
# the IPsec netlink modules strongSwan needs on the booted Debian
# (scripts/test-debian.sh), the shell and the line-info tool.
extract() { # DEB PATTERN...
  local deb=$1; shift
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root" --wildcards "$@"
}
extract "$kdir"/debs/linux-image-*.deb "./boot/vmlinuz-$abi" "*/configfs.ko" \
  "*/net/xfrm/xfrm_algo.ko" "*/net/xfrm/xfrm_user.ko"
extract "$kdir"/debs/busybox-static_*.deb ./bin/busybox
extract "$kdir"/debs/gpiod_*.deb ./usr/bin/gpioinfo

# Only three files of the 140 MB source tarball are needed.
src=$kdir/mod
mkdir -p "$src"
dpkg-deb --fsys-tarfile "$kdir"/debs/linux-source-6.1_*.deb |
  tar -xO ./usr/src/linux-source-6.1.tar.xz |
  tar -xJ -C "$src" --strip-components=3 \
    linux-source-6.1/drivers/gpio/gpio-sim.c \
    linux-source-6.1/drivers/gpio/gpiolib.h \
    linux-source-6.1/kernel/irq/irq_sim.c

# irq_sim is built in where a kernel selects it; as a module it must say its
# licence, and it cannot reach irq_to_desc, which is not exported: running the
# interrupt through generic_handle_irq does the same.
grep -q 'handle_simple_irq(irq_to_desc(irqnum));' "$src/irq_sim.c" ||
  { log "irq_sim.c no longer has the call to replace"; exit 1; }
sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$src/irq_sim.c"
printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>"$src/irq_sim.c"
echo 'obj-m := irq_sim.o gpio-sim.o' >"$src/Kbuild"

# The headers name their common part by its installed path; point it here.
headers=$root/usr/src/linux-headers-$abi
sed -i "s#^include /usr/src/#include $root/usr/src/#" "$headers/Makefile"
make -s -C "$headers" M="$src" modules >"$kdir/modules.log" 2>&1 ||
  { cat "$kdir/modules.log" >&2; log "building the modules failed"; exit 1; }

cat >"$work/kernel.env" <<EOF
KERNEL_VERSION=$version
KERNEL_ABI=$abi
KERNEL_IMAGE=$root/boot/vmlinuz-$abi
KERNEL_MODULES="$root/lib/modules/$abi/kernel/fs/configfs/configfs.ko $src/irq_sim.ko $src/gpio-sim.ko"
KERNEL_XFRM_MODULES="$root/lib/modules/$abi/kernel/net/xfrm/xfrm_algo.ko $root/lib/modules/$abi/kernel/net/xfrm/xfrm_user.ko"
BUSYBOX=$root/bin/busybox
GPIOINFO=$root/usr/bin/gpioinfo
EOF
# The packages are not needed again: the extracted tree is the cache.
rm -rf "$kdir/debs"
touch "$kdir/built"
# Older kernels' trees go once a newer one is built.
for old in "$work"/linux-*; do
  [ "$old" = "$kdir" ] || rm -rf "$old"
done
log "modules built for $abi"
