# shellcheck shell=bash
# The caches the test stages keep outside the clone, so that the next run on
# this machine finds them whatever folder it was cloned into. Sourced by
# scripts/test.sh and every stage script.
#
#   WRENLINK_CACHE  the root (default /var/cache/wrenlink):
#     ccache/         the compiler cache of every build (native, sanitizers,
#                     fuzz, cross, the Debian package build)
#     gpiod2/         libgpiod 2.x packages from the backports suite
#     mips/           the MIPS target libraries: sources and cross builds
#     kernel/         Debian's kernel, its tools and the simulated chip module
#     debian/         the Debian 12 base root and the packages apt fetched
#
# Each is filled under a lock (cache_hold), so that two runs on one machine
# do not fill the same one at once; what a run builds stays in its clone.
_cache_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WRENLINK_CACHE=${WRENLINK_CACHE:-/var/cache/wrenlink}
mkdir -p "$WRENLINK_CACHE"

# Compiler cache. Paths are hashed relative to the clone (CCACHE_BASEDIR), and
# the build folder is left out of the hash, so another clone, or another build
# folder with the same flags, hits. CMake takes the launcher from the
# environment when it configures a build folder for the first time, and
# dh_auto_configure's CMake does too.
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$WRENLINK_CACHE/ccache}
  export CCACHE_BASEDIR=$_cache_top
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # shellcheck disable=SC2034  # the scripts that source this pass it to cmake
  cmake_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  # shellcheck disable=SC2034
  cmake_launcher=()
fi

# cache_hold NAME ... cache_release: the lock of cache NAME (on descriptor 9)
# while this run fills it or reads what it needs from it.
cache_hold() {
  mkdir -p "$WRENLINK_CACHE/locks"
  exec 9>"$WRENLINK_CACHE/locks/$1"
  flock 9
}
cache_release() { exec 9>&-; }

# build_hold FOLDER ... build_release: one build at a time in a build folder
# shared by stages that test.sh runs side by side (lock FOLDER.lock, on
# descriptor 8).
build_hold() {
  mkdir -p "$(dirname "$1")"
  exec 8>"$1.lock"
  flock 8
}
build_release() { exec 8>&-; }
