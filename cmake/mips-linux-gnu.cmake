# Cross build for 32-bit big-endian MIPS (the common router processor) with
# Debian's cross toolchain (g++-mips-linux-gnu), the router's way: -Os, MIPS16e
# for a 24Kc and a 64-bit time_t on the 32-bit C library.
#
#   cmake -S . -B build/mips/build -DCMAKE_BUILD_TYPE=MinSizeRel \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake [-DMIPS_DEPS_ROOT=...]
#
# The binaries run on this machine under qemu-mips through binfmt_misc with
# QEMU_LD_PREFIX=/usr/mips-linux-gnu (scripts/test-mips.sh sets both up).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mips-linux-gnu)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

# OpenWrt builds packages for the common router processors (24Kc, 74Kc) as
# MIPS16e code, interlinked with the standard ISA (the C library, and
# functions GCC keeps in it, such as those with atomics), position-
# independent. The target libraries are built without it (build_deps.sh
# passes MIPS_CPU_FLAGS empty), as a system's own libraries may be.
set(MIPS_CPU_FLAGS "-march=24kc -mips16 -minterlink-compressed" CACHE STRING
  "Processor flags of the router build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPS_CPU_FLAGS)
set(_router_flags "-Os ${MIPS_CPU_FLAGS} -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_router_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_router_flags}")
unset(_router_flags)

# The target's libraries (json-c, libgpiod, GoogleTest) are cross-built and
# installed with prefix /usr under this root, as on the target
# (scripts/mips/build_deps.sh).
set(MIPS_DEPS_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mips/deps" CACHE PATH
  "Root under which the cross-built target libraries are installed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIPS_DEPS_ROOT)
set(CMAKE_FIND_ROOT_PATH ${MIPS_DEPS_ROOT} /usr/mips-linux-gnu)
# pkg-config must never hand out the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${MIPS_DEPS_ROOT}/usr/lib/pkgconfig:${MIPS_DEPS_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MIPS_DEPS_ROOT}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
