#!/bin/bash
# Builds the daemon against libgpiod 2.x and runs the tests of our layer of the
# 1.x calls that need no GPIO chip. Debian 12 ships only 1.x, and 2.x cannot be
# installed beside it, so the 2.x packages (libgpiod-dev and libgpiod3 from
# bookworm-backports) are downloaded with a private apt configuration that
# reuses the Debian mirror this machine's apt is set up with, and unpacked
# under build/gpiod2/root. The downloads are kept in the cache outside the
# clone ($WRENLINK_CACHE/gpiod2): a second run, in any clone, needs no network.
#
#   build/gpiod2       release build: wrenlink and the layer's tests
#   build/gpiod2-asan  the layer's tests under AddressSanitizer/UBSan
#   build/gpiod2-tsan  the threaded ones under ThreadSanitizer
#
# GPIOD2_SANITIZERS=0 skips the two sanitizer builds.
#
# A 2.x daemon binary by hand, once this script has unpacked the packages:
#   cmake -S . -B build/wl2 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
#     -DGPIOD_API=2 -DGPIOD_ROOT=$PWD/build/gpiod2/root
#   cmake --build build/wl2 --target wrenlink
# (its run path names build/gpiod2/root; elsewhere put libgpiod.so.3 beside
# it on LD_LIBRARY_PATH). build/gpiod2/wrenlink/wrenlink is one already.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
scripts/install-deps.sh test

out=$PWD/build/gpiod2
pkg=$WRENLINK_CACHE/gpiod2
root=$out/root
release=bookworm              # the packages are the ones built for Debian 12
suite=$release-backports
jobs=$(nproc)

# The configured Debian archive entry (suite $release, component main)
# rewritten for $suite, in one-line form with its options.
# shellcheck source=scripts/lib/apt_sources.sh
. scripts/lib/apt_sources.sh
backports_entry() {
  local uri opts
  read -r uri _ opts < <(apt_debian_entries "$release") || return 1
  echo "deb ${opts:+$opts }$uri $suite main"
}

have_debs() {
  compgen -G "$pkg/debs/libgpiod-dev_2.*.deb" >/dev/null && compgen -G "$pkg/debs/libgpiod3_2.*.deb" >/dev/null
}

# download_debs: fetches the packages into $pkg (under the cache's lock).
download_debs() {
  if have_debs; then
    echo "=== gpiod2: libgpiod 2.x packages already downloaded ==="
  else
    echo "=== gpiod2: downloading libgpiod-dev and libgpiod3 from $suite ==="
    apt_dir=$pkg/apt
    rm -rf "$apt_dir" "$pkg/incoming"
    mkdir -p "$pkg/incoming" "$pkg/debs"
    apt_private_config "$apt_dir"
    if ! backports_entry >"$apt_dir/sources.list.d/backports.list"; then
      echo "gpiod2: no apt source for the Debian archive (suite $release, component main) found" >&2
      exit 1
    fi
    # apt fetches as its unprivileged user when it can write there.
    if id _apt >/dev/null 2>&1; then chown _apt "$pkg/incoming"; fi
    apt-get -qq "${apt_opts[@]}" update
    (cd "$pkg/incoming" && apt-get -qq "${apt_opts[@]}" download "libgpiod-dev/$suite" "libgpiod3/$suite")
    rm -f "$pkg"/debs/*.deb
    mv "$pkg"/incoming/*.deb "$pkg/debs/"
    rm -rf "$pkg/incoming"
    have_debs || { echo "gpiod2: the download gave no libgpiod 2.x packages" >&2; exit 1; }
  fi
}
mkdir -p "$pkg"
cache_hold gpiod2
download_debs
cache_release
for deb in "$pkg"/debs/*.deb; do
  echo "    $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
done

stamp=$root/.unpacked
if [ ! -f "$stamp" ] || [ -n "$(find "$pkg/debs" -name '*.deb' -newer "$stamp")" ]; then
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "$pkg"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
  touch "$stamp"
fi

# configure_build DIR "CMAKE ARGS"
configure_build() {
  local log
  # shellcheck disable=SC2086
  if ! log=$(cmake -S . -B "$1" -DWERROR=ON -DGPIOD_API=2 -DGPIOD_ROOT="$root" "${cmake_launcher[@]}" $2 2>&1); then
    printf '%s\n' "$log" >&2
    return 1
  fi
  printf '%s\n' "$log" | grep -E '^-- libgpiod' || true
}

echo "=== gpiod2: release build (wrenlink and the layer's tests) ==="
configure_build "$out" "-DCMAKE_BUILD_TYPE=RelWithDebInfo"
cmake --build "$out" -j"$jobs" --target wrenlink gpio_v2_layer_test gpio_v2_layer_fake_test
echo "=== gpiod2: tests ==="
ctest --test-dir "$out" --output-on-failure -j"$jobs" --timeout 300 -L gpiod2
# The daemon itself starts on the unpacked library.
loaded=$(ldd "$out/wrenlink/wrenlink")
grep -q "libgpiod.so.3 => $root/" <<<"$loaded" \
  || { echo "gpiod2: wrenlink does not load libgpiod.so.3 from $root" >&2; exit 1; }
# Product code stays free of the C++ runtime, the layer included.
if grep -q 'NEEDED.*libstdc++' <<<"$(readelf -d "$out/wrenlink/wrenlink")"; then
  echo "gpiod2: wrenlink needs libstdc++" >&2
  exit 1
fi
help=$("$out/wrenlink/wrenlink" -h) || true
grep -q '^Usage: wrenlink' <<<"$help" || { echo "gpiod2: wrenlink -h failed" >&2; exit 1; }

if [ "${GPIOD2_SANITIZERS:-1}" != 0 ]; then
  echo "=== gpiod2: layer tests under AddressSanitizer/UBSan ==="
  configure_build "$out-asan" "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined"
  cmake --build "$out-asan" -j"$jobs" --target gpio_v2_layer_test gpio_v2_layer_fake_test
  ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$out-asan" --output-on-failure -j"$jobs" --timeout 300 -L gpiod2
  echo "=== gpiod2: threaded layer tests under ThreadSanitizer ==="
  configure_build "$out-tsan" "-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread"
  cmake --build "$out-tsan" -j"$jobs" --target gpio_v2_layer_fake_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$out-tsan" --output-on-failure -j"$jobs" --timeout 300 -L gpiod2
fi

echo "=== gpiod2: passed in $(($(date +%s) - started)) s (libgpiod $(dpkg-deb -f "$pkg"/debs/libgpiod3_*.deb Version)) ==="
