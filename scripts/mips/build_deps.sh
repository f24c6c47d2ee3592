#!/bin/bash
# Cross-builds the target's libraries for 32-bit big-endian MIPS with the
# router's flags (-Os, 64-bit time_t): GoogleTest from the source libgtest-dev
# installs, json-c and libgpiod 1.6 from Debian's source packages, and
# OpenSSL and the MQTT client library (libmosquitto) for wrenlink-mqtt. Installed
# with prefix /usr under WORK_DIR/deps, as on the target; each library is
# built once and kept (a stamp names the version built).
#
# Usage: build_deps.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(realpath -m "$1")
deps=$work/deps
toolchain=$top/cmake/mips-linux-gnu.cmake
host=mips-linux-gnu
flags="-Os -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
jobs=$(nproc)
log() { echo "mips: $*" >&2; }

"$here/fetch_sources.sh" "$work" json-c libgpiod openssl mosquitto
mkdir -p "$deps" "$work/logs"

# built NAME VERSION: true when NAME was built at VERSION already.
built() { [ "$(cat "$deps/.built-$1" 2>/dev/null)" = "$2" ]; }
mark() { echo "$2" >"$deps/.built-$1"; }

# cmake_dep NAME SOURCE_DIR VERSION [CMAKE ARGS...]
cmake_dep() {
  local name=$1 src=$2 version=$3; shift 3
  built "$name" "$version" && return 0
  log "cross-building $name $version"
  rm -rf "$work/obj/$name"
  {
    cmake -S "$src" -B "$work/obj/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DMIPS_DEPS_ROOT="$deps" -DMIPS_CPU_FLAGS= -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_INSTALL_LIBDIR=lib "$@" &&
      cmake --build "$work/obj/$name" -j"$jobs" &&
      DESTDIR=$deps cmake --install "$work/obj/$name"
  } >"$work/logs/$name.log" 2>&1 || { tail -n 40 "$work/logs/$name.log" >&2; exit 1; }
  mark "$name" "$version"
}

gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
cmake_dep googletest /usr/src/googletest "$gtest_version" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

cmake_dep json-c "$work/src/json-c" "$(cat "$work/src/json-c/.unpacked")" \
  -DBUILD_TESTING=OFF -DBUILD_STATIC_LIBS=OFF -DBUILD_APPS=OFF -DDISABLE_WERROR=ON

gpiod_version=$(cat "$work/src/libgpiod/.unpacked")
if ! built libgpiod "$gpiod_version"; then
  log "cross-building libgpiod $gpiod_version"
  rm -rf "$work/obj/libgpiod"
  mkdir -p "$work/obj/libgpiod"
  # Debian's one patch touches configure.ac and man/Makefile.am for the man
  # pages of the tools, which are not built here: keep the shipped configure
  # and Makefiles instead of regenerating them (that needs autoconf-archive).
  (cd "$work/src/libgpiod" && touch aclocal.m4 && sleep 1 &&
    touch configure config.h.in && find . -name Makefile.in -exec touch {} +)
  (
    cd "$work/obj/libgpiod"
    # Cross builds cannot run the malloc probe; glibc's malloc(0) is fine.
    ac_cv_func_malloc_0_nonnull=yes ac_cv_func_realloc_0_nonnull=yes \
      "$work/src/libgpiod/configure" --host=$host --prefix=/usr --libdir=/usr/lib \
      --disable-tools --disable-tests --disable-bindings-cxx --disable-bindings-python \
      --disable-static CFLAGS="$flags" &&
      make -j"$jobs" &&
      make DESTDIR="$deps" install
  ) >"$work/logs/libgpiod.log" 2>&1 || { tail -n 40 "$work/logs/libgpiod.log" >&2; exit 1; }
  # libtool archives would point the linker at /usr/lib of the host.
  rm -f "$deps"/usr/lib/*.la
  mark libgpiod "$gpiod_version"
fi

# OpenSSL: the libraries only (no apps, tests, engines or providers as
# modules), shared, as OpenWrt's libopenssl.
openssl_version=$(cat "$work/src/openssl/.unpacked")
if ! built openssl "$openssl_version"; then
  log "cross-building openssl $openssl_version"
  rm -rf "$work/obj/openssl"
  mkdir -p "$work/obj/openssl"
  (
    cd "$work/obj/openssl" &&
      "$work/src/openssl/Configure" linux-mips32 --cross-compile-prefix=$host- --prefix=/usr --libdir=lib \
        --openssldir=/usr/lib/ssl shared no-tests no-engine no-module no-legacy $flags &&
      make -j"$jobs" build_libs &&
      make DESTDIR="$deps" install_dev
  ) >"$work/logs/openssl.log" 2>&1 || { tail -n 40 "$work/logs/openssl.log" >&2; exit 1; }
  mark openssl "$openssl_version"
fi

# libmosquitto with TLS, as OpenWrt's libmosquitto-ssl: no broker, clients,
# plugins, C++ wrapper or documentation.
cmake_dep mosquitto "$work/src/mosquitto" "$(cat "$work/src/mosquitto/.unpacked")" \
  -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF \
  -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_SRV=OFF -DWITH_SOCKS=OFF -DOPENSSL_ROOT_DIR="$deps/usr"
