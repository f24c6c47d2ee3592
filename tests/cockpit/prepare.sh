#!/bin/bash
# Fills the caches the page's browser tests read, outside the clone and
# outside the tests' network namespace (which has no route to the archives):
#
#   $WRENLINK_CACHE/cockpit/root   cockpit-ws, cockpit-bridge and cockpit-system
#                                  unpacked with `apt-get download` and
#                                  `dpkg -x`, never installed: installing
#                                  cockpit-ws enables cockpit.socket (port
#                                  9090 on every address) at boot, and pulls
#                                  in systemd. The tests lay it over /usr in
#                                  their own mount namespace.
#   $WRENLINK_CACHE/cockpit/node   playwright-core as package-lock.json pins it
#                                  (npm's own download cache: $WRENLINK_CACHE/npm)
#
# Prints the two folders, one a line. A second run, in any clone, finds them
# filled and reaches no archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/cache.sh
. "$here/../../scripts/lib/cache.sh"
cache=$WRENLINK_CACHE/cockpit
root=$cache/root
node=$cache/node
packages=(cockpit-ws cockpit-bridge cockpit-system)

cache_hold cockpit
if [ ! -x "$root/usr/lib/cockpit/cockpit-ws" ] || [ ! -e "$root/usr/share/cockpit/base1/cockpit.js.gz" ] ||
   [ ! -e "$root/usr/share/cockpit/shell/manifest.json" ]; then
  mkdir -p "$cache/debs"
  # apt's download user cannot write here; root can, and apt only warns.
  # Lists that are missing or old are read again once.
  (cd "$cache/debs" && apt-get download -q "${packages[@]}" >/dev/null 2>&1) ||
    { apt-get update -qq && (cd "$cache/debs" && apt-get download -q "${packages[@]}" >/dev/null); } ||
    { echo "prepare.sh: apt-get download ${packages[*]} failed" >&2; exit 1; }
  staging=$(mktemp -d "$cache/root.XXXXXX")
  for p in "${packages[@]}"; do
    deb=$(ls -t "$cache/debs/${p}_"*.deb | head -n 1)
    dpkg -x "$deb" "$staging"
  done
  rm -rf "$root"
  mv "$staging" "$root"
fi

# node_modules matches the lock file it was installed from.
if ! cmp -s "$here/package-lock.json" "$node/package-lock.json" 2>/dev/null ||
   [ ! -e "$node/node_modules/playwright-core/package.json" ]; then
  rm -rf "$node"
  mkdir -p "$node"
  cp "$here/package.json" "$here/package-lock.json" "$node/"
  (cd "$node" && npm ci --cache "$WRENLINK_CACHE/npm" --no-audit --no-fund --loglevel=error >/dev/null)
fi
cache_release
echo "$root"
echo "$node"
