#!/bin/bash
# The tree against bus libraries found as the system's (BUS_LIBRARY=system,
# the router build) with everything the tests need: our bundled libubox,
# libubus and libblobmsg_json are built shared and installed with their
# headers into a private prefix, build/sysbus/prefix, as a system would have
# them: the public headers only, declaring plain C functions (C linkage only
# through <libubus.h>), so any C++ file that includes a libubox header the
# wrong way fails to link, and only names the router's own headers declare
# (ubus/include/public-names.txt), so nothing here builds that would not
# build against those. No reference build of the bus libraries is used. Then the
# whole tree is built against that prefix and every test runs, with our host
# bus daemon (tests/wrenlink_e2e take another one from UBUSD_BIN).
#
#   build/sysbus/lib      the shared libraries
#   build/sysbus/prefix   lib/ and include/ as installed
#   build/sysbus/build    the tree and its tests against them
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
# shellcheck source=scripts/lib/cache.sh
. scripts/lib/cache.sh
scripts/install-deps.sh test
jobs=$(nproc)
work=$PWD/build/sysbus
prefix=$work/prefix

echo "=== sysbus: bus libraries, shared, installed into $prefix ==="
cmake -S . -B "$work/lib" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DBUS_LIBRARY=bundled \
  -DBUS_SHARED=ON -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" "${cmake_launcher[@]}" >/dev/null
cmake --build "$work/lib" -j"$jobs" --target ubox ubus blobmsg_json
rm -rf "$prefix"
cmake --install "$work/lib" --component bus >/dev/null
for lib in libubox.so libubus.so libblobmsg_json.so; do
  [ -f "$prefix/lib/$lib" ] || { echo "sysbus: $lib not installed" >&2; exit 1; }
done
# The public headers and nothing else, declaring only the router's names.
installed=$(cd "$prefix/include" && find . -type f | sort)
public=$(cd ubus/include && find . -type f -name '*.h' | sort)
if [ "$installed" != "$public" ]; then
  echo "sysbus: installed headers differ from the public ones:" >&2
  diff <(echo "$public") <(echo "$installed") >&2 || true
  exit 1
fi
mapfile -t headers < <(find "$prefix/include" -name '*.h' | sort)
python3 scripts/public_names.py check ubus/include/public-names.txt "${headers[@]}"
# The installed copies accept and refuse the programs the router's headers do.
json_include=$(pkg-config --cflags-only-I json-c | sed 's/-I//g; s/ \+/:/g; s/:$//')
python3 tests/public_headers/header_table.py --include "$prefix/include" --cc cc --cxx c++ \
  --json-include "$json_include" >"$work/header_table.txt" \
  || { cat "$work/header_table.txt" >&2; exit 1; }
tail -n 1 "$work/header_table.txt"
# What a C++ file would see that includes a libubox header on its own: no C
# linkage of the headers' own.
if grep -lE '^[[:space:]]*extern "C"' "$prefix"/include/libubox/*.h; then
  echo "sysbus: the libubox headers above declare C linkage of their own" >&2
  exit 1
fi

echo "=== sysbus: the tree against them (BUS_LIBRARY=system) ==="
# A system's loader finds these in its own directories, also when a program
# needs libubox only through libubus (a run path reaches only a program's own
# needs): the prefix stands in for them, for the tests the build runs to list
# their cases as for the suite.
export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
configure_log=$(cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
  -DBUS_LIBRARY=system -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=OFF -DCMAKE_PREFIX_PATH="$prefix" \
  "${cmake_launcher[@]}")
grep -F -- "-- Bus libraries: system ($prefix/lib/libubus.so)" <<<"$configure_log" \
  || { echo "sysbus: the build did not take the libraries in $prefix" >&2; exit 1; }
cmake --build "$work/build" -j"$jobs"
# The daemons load the installed libraries.
loaded=$(ldd "$work/build/wrenlink/wrenlink")
grep -q "libubus.so => $prefix/lib/libubus.so" <<<"$loaded" \
  || { echo "sysbus: wrenlink does not load $prefix/lib/libubus.so" >&2; exit 1; }

echo "=== sysbus: tests ==="
# Not the clustered broker's test (label cluster): three Erlang machines for
# what the release stage has shown already; the bus library is not in it.
ctest --test-dir "$work/build" --output-on-failure -j"${TEST_JOBS:-$((jobs * 3))}" --timeout 300 -LE cluster
echo "=== sysbus: passed in $(($(date +%s) - started)) s ==="
