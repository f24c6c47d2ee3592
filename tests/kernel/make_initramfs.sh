#!/bin/bash
# Packs the test machine's whole file system into an initramfs: busybox, the
# simulated chip's modules, gpioinfo, the host bus daemon and client, and for
# each build of the daemon its wrenlink and contract probe; every shared
# library they need, as ldd names it; the init and the checks.
#
# Usage: make_initramfs.sh OUT KERNEL_ENV UBUSD UBUS NAME:WRENLINK:PROBE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 kernel_env=$2 ubusd=$3 ubus=$4
shift 4
# shellcheck disable=SC1090
. "$kernel_env"

root=$(mktemp -d "${out%/*}/initramfs.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,run,tmp,var/spool,lib64,lib/x86_64-linux-gnu,wl/bin,wl/modules}
ln -s /run "$root/var/run"
# The bus daemon lets in only callers whose user and group it can name.
mkdir -p "$root/etc"
echo 'root:x:0:0:root:/:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
cp "$BUSYBOX" "$root/bin/busybox"

# add_binary FILE DEST: the file and the libraries it loads. Libraries go to
# the loader's default directory whatever their place here (a libgpiod
# unpacked into the build tree included).
add_binary() {
  local file=$1 dest=$2 lib
  cp -L "$file" "$root$dest"
  if ldd "$file" | grep -q 'not found'; then
    echo "make_initramfs: $file needs libraries that are not found:" >&2
    ldd "$file" >&2
    exit 1
  fi
  for lib in $(ldd "$file" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p'); do
    cp -L "$lib" "$root/lib/x86_64-linux-gnu/${lib##*/}"
  done
  cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
}

for m in $KERNEL_MODULES; do
  cp "$m" "$root/wl/modules/"
done
add_binary "$GPIOINFO" /wl/bin/gpioinfo
add_binary "$ubusd" /wl/bin/ubusd
add_binary "$ubus" /wl/bin/ubus
for spec in "$@"; do
  IFS=: read -r name wrenlink probe <<<"$spec"
  mkdir -p "$root/wl/$name"
  add_binary "$wrenlink" "/wl/$name/wrenlink"
  add_binary "$probe" "/wl/$name/gpio_contract_probe"
done
install -m 0755 "$here/guest/init" "$root/init"
install -m 0755 "$here/guest/chip.sh" "$root/wl/bin/chip.sh"
install -m 0644 "$here/guest/checks.sh" "$here/gpio_contract.txt" "$root/wl/"

(cd "$root" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
