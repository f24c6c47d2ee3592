#!/bin/bash
# Downloads Debian source packages through a private apt configuration whose
# source (deb-src) entries are derived from this machine's own Debian entries
# (same mirror, suites, keys), and unpacks them. Nothing is installed and the
# machine's apt state is not touched.
#
# Usage: fetch_sources.sh WORK_DIR PACKAGE...
# Leaves WORK_DIR/src/PACKAGE (unpacked, Debian patches applied). Kept there:
# a second run downloads nothing.
set -euo pipefail
work=$(realpath -m "$1"); shift
release=bookworm              # the packages the target would run on Debian 12
log() { echo "mips: $*" >&2; }

# Prints the machine's Debian entries for $release (and its -updates and
# -security suites), component main, as source entries: deb822 stanzas are
# copied whole with their options, one-line entries keep theirs.
source_entries() {
  local f found=1
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v release="$release" '
      function has(list, word,   n, i, w) {
        n = split(list, w, /[ \t]+/)
        for (i = 1; i <= n; i++) if (w[i] == word) return 1
        return 0
      }
      function ours(list,   n, i, w) {
        n = split(list, w, /[ \t]+/)
        for (i = 1; i <= n; i++) if (w[i] != "" && w[i] !~ "^" release "(-|$)") return 0
        return n > 0
      }
      function flush(   i) {
        if (n && has(val["types"], "deb") && ours(val["suites"]) &&
            has(val["components"], "main") && tolower(val["enabled"]) !~ /no/) {
          for (i = 1; i <= n; i++) {
            if (key[i] == "types") { if (first[i]) print "Types: deb-src" }
            else if (key[i] == "components") { if (first[i]) print "Components: main" }
            else print text[i]
          }
          print ""
          found = 1
        }
        n = 0; delete val
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        n++; text[n] = $0
        if ($0 ~ /^[ \t]/) { key[n] = cur; first[n] = 0; val[cur] = val[cur] " " $0; next }
        cur = tolower(substr($0, 1, index($0, ":") - 1))
        key[n] = cur; first[n] = 1; val[cur] = substr($0, index($0, ":") + 1)
      }
      END { flush(); exit !found }' "$f" && found=0
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v release="$release" '
      $1 != "deb" { next }
      {
        i = 2; opts = ""
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts (opts == "" ? "" : " ") $i; if ($i ~ /\]$/) break; i++ }
          i++
        }
        uri = $i; dist = $(i + 1); main = 0
        for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
        if (dist ~ "^" release "(-|$)" && main) {
          print "deb-src " (opts == "" ? "" : opts " ") uri " " dist " main"
          found = 1
        }
      }
      END { exit !found }' "$f" && found=0
  done
  return $found
}

missing=()
for p in "$@"; do
  [ -f "$work/src/$p/.unpacked" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache" \
  "$apt_dir/archives/partial" "$apt_dir/preferences.d" "$work/dsc" "$work/src"
rm -f "$apt_dir"/sources.list.d/*
if ! source_entries >"$apt_dir/sources.list.d/debian-src.sources"; then
  log "no apt source for the Debian archive ($release, component main) found"
  exit 1
fi
if [ "$(head -c 8 "$apt_dir/sources.list.d/debian-src.sources")" = "deb-src " ]; then
  mv "$apt_dir/sources.list.d/debian-src.sources" "$apt_dir/sources.list.d/debian-src.list"
fi
: >"$apt_dir/sources.list"
: >"$apt_dir/status"
: >"$apt_dir/preferences"
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache" -o "Dir::Cache::archives=$apt_dir/archives"
  -o "Dir::Etc::preferences=$apt_dir/preferences" -o "Dir::Etc::preferencesparts=$apt_dir/preferences.d")
log "fetching source packages: ${missing[*]}"
apt-get -qq "${apt_opts[@]}" update
# apt fetches as its unprivileged user when it can write there.
if id _apt >/dev/null 2>&1; then chown _apt "$work/dsc"; fi
for p in "${missing[@]}"; do
  (cd "$work/dsc" && apt-get -qq "${apt_opts[@]}" source --download-only "$p" >/dev/null)
  dsc=$(ls -t "$work/dsc/${p}"_*.dsc | head -n1)
  rm -rf "$work/src/$p" "$work/src/$p.tmp"
  dpkg-source --no-check -x "$dsc" "$work/src/$p.tmp" >/dev/null
  mv "$work/src/$p.tmp" "$work/src/$p"
  # dpkg-source leaves a copy of the upstream tarball beside what it unpacked.
  rm -f "$work/src/${p}"_*.orig.tar.*
  sed -n 's/^Version: //p' "$dsc" >"$work/src/$p/.unpacked"
  log "  $p $(cat "$work/src/$p/.unpacked")"
done
