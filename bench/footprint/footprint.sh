#!/bin/bash
# Flash footprint of the two daemons as the router package builds them:
# size-optimised, one section per function with unused ones dropped, then
# stripped. Prints, per daemon, the stripped size, the libraries it needs at
# run time with their sizes on this host, and how many bytes each part of the
# link contributes (own code, bundled bus libraries, C start-up files), taken
# from the linker map. Re-run it after a change to see the cost.
#
# Usage: bench/footprint/footprint.sh [BUILD_DIR]    (default: build-openwrt)
# Environment: JOBS (parallel build jobs, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-openwrt}")
jobs=${JOBS:-2}
maps=$build/maps
out=$build/stripped

mkdir -p "$maps" "$out"
# The bundled bus libraries stand in for the router's, which are shared
# libraries there: their share below is what the router's libubox/libubus
# provide instead. The map files cost nothing in the binaries.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DSIZE_OPTIMISED=ON \
  -DBUILD_TESTING=OFF -DBUS_LIBRARY=bundled -DSANITIZE= \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=$maps" >/dev/null
cmake --build "$build" --target wrenlink sablewatch -j"$jobs" >/dev/null

bytes() { stat -L -c %s "$1"; }

# section_shares MAP: bytes per part of the link, from the input sections the
# linker kept. Sums of input sections, so slightly above the final layout
# (the linker merges duplicate unwind entries and pads for alignment).
section_shares() {
  awk '
    /^Linker script and memory map/ { in_map = 1; next }
    !in_map { next }
    /^ [^ *]/ && NF == 1 { pending = $1; next }
    /^ [^ *]/ && NF >= 4 && $2 ~ /^0x/ && $3 ~ /^0x/ { add($1, $3, $4); pending = ""; next }
    /^                0x/ && NF == 3 && pending != "" && $2 ~ /^0x/ { add(pending, $2, $3); pending = ""; next }
    { pending = "" }
    # mawk has no strtonum.
    function hex(text,    i, n) {
      text = tolower(substr(text, 3))
      for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return n
    }
    function add(section, size, file,    part, n) {
      if (section ~ /^\.(debug|comment|note\.GNU-stack|gnu_debuglink)/) return
      n = hex(size)
      if (n == 0) return
      # The linker files its own tables under the first input object.
      if (section ~ /^\.(interp|note|gnu\.hash|hash|dynsym|dynstr|gnu\.version|rela?\.|plt|got|dynamic|eh_frame_hdr)/)
        part = "linker tables (dynamic, plt, got)"
      else if (file ~ /libubox\.a\(/) part = "bus: libubox"
      else if (file ~ /libubus\.a\(/) part = "bus: libubus"
      else if (file ~ /liboptions\.a\(/) part = "options library"
      else if (file ~ /(crt[^\/]*\.o|libc_nonshared\.a|libgcc[^\/]*\.a)/) part = "C start-up and helpers"
      else if (file ~ /\.o$|\.a\(/) part = "daemon code"
      else part = "other"
      if (section ~ /^\.t?bss/ || section == "COMMON") bss[part] += n
      else stored[part] += n
      seen[part] = 1
    }
    END {
      for (p in seen) printf "    %-34s %8d bytes in the file %8d bytes zeroed (bss)\n", p, stored[p], bss[p]
    }' "$1" | sort
}

# needed_libraries BINARY: name, path and size of each DT_NEEDED entry.
needed_libraries() {
  local bin=$1 name path
  for name in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$bin" | awk -v n="$name" '$1 == n && $2 == "=>" { print $3 } $1 ~ "/" n "$" { print $1 }' | head -1)
    if [ -n "$path" ]; then
      printf "    %-24s %8d bytes  %s\n" "$name" "$(bytes "$path")" "$(realpath "$path")"
    else
      printf "    %-24s (not found on this host)\n" "$name"
    fi
  done
}

echo "Footprint (MinSizeRel, SIZE_OPTIMISED=ON, stripped; $(uname -m), $(gcc -dumpfullversion 2>/dev/null || echo gcc))"
for target in wrenlink/wrenlink sablewatch/sablewatch; do
  bin=$build/$target
  name=$(basename "$target")
  strip --strip-all -o "$out/$name" "$bin"
  echo
  echo "$name: $(bytes "$out/$name") bytes stripped ($(bytes "$bin") unstripped)"
  size "$out/$name" | awk 'NR == 2 { printf "  text %d, data %d, bss %d bytes\n", $1, $2, $3 }'
  echo "  needed at run time:"
  needed_libraries "$bin"
  if [ -f "$maps/$name.map" ]; then
    echo "  where the bytes come from (input sections kept by the linker):"
    section_shares "$maps/$name.map"
  fi
done

echo
echo "Bundled bus libraries, whole archives before the linker drops anything:"
for lib in ubus/libubox.a ubus/libubus.a options/liboptions.a; do
  [ -f "$build/$lib" ] || continue
  size -t "$build/$lib" | awk -v l="$lib" 'END { printf "  %-22s text %d, data %d, bss %d bytes\n", l, $1, $2, $3 }'
done

echo
echo "For comparison, what the daemons avoid needing:"
for name in libstdc++.so.6 libgcc_s.so.1; do
  path=$(ldconfig -p | awk -v n="$name" '$1 == n { print $NF; exit }')
  [ -n "$path" ] && printf "  %-24s %8d bytes  %s\n" "$name" "$(bytes "$path")" "$(realpath "$path")"
done
exit 0
