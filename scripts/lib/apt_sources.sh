# shellcheck shell=bash
# The Debian archive entries of this machine's apt sources, for the stages
# that fetch from the same mirror with a private apt configuration
# (libgpiod 2.x, the MIPS libraries' sources, the booted Debian's root).
# Source it, then call:
#
#   apt_debian_entries SUITE_REGEX
#
# Prints one line per binary ("deb") entry with component main whose suite
# matches SUITE_REGEX (an awk regular expression, anchored here):
#   URI SUITE [OPTIONS]
# OPTIONS is the one-line form of the entry's options ("[signed-by=... arch=...]"),
# absent when it has none. Both forms of sources are read: deb822 stanzas
# (/etc/apt/sources.list.d/*.sources; disabled ones skipped, every URI and
# suite of a stanza listed) and one-line entries (sources.list, *.list).
# APT_ETC (default /etc/apt) names another apt configuration folder.
# A key written inline in a stanza (a multi-line Signed-By) has no one-line
# form and is left out: apt then checks with its keyrings.
apt_debian_entries() {
  local suites=$1 f etc=${APT_ETC:-/etc/apt}
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="^($suites)\$" '
      function has(list, word,   n, i, w) {
        n = split(list, w, /[ \t]+/)
        for (i = 1; i <= n; i++) if (w[i] == word) return 1
        return 0
      }
      function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
      function flush(   i, j, nu, ns, u, s, k, opts, name, v) {
        if (seen && has(val["types"], "deb") && has(val["components"], "main") &&
            tolower(val["enabled"]) !~ /no/) {
          opts = ""
          for (k in val) {
            if (k ~ /^(types|uris|suites|components|enabled)$/ || multi[k]) continue
            name = k
            if (k == "architectures") name = "arch"
            else if (k == "languages") name = "lang"
            else if (k == "targets") name = "target"
            v = trim(val[k]); gsub(/[ \t]+/, ",", v)
            opts = opts (opts == "" ? "" : " ") name "=" v
          }
          nu = split(trim(val["uris"]), u, /[ \t]+/)
          ns = split(trim(val["suites"]), s, /[ \t]+/)
          for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
            if (s[j] ~ want) print u[i], s[j] (opts == "" ? "" : " [" opts "]")
        }
        seen = 0; delete val; delete multi
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { multi[cur] = 1; next }
      {
        seen = 1
        cur = tolower(substr($0, 1, index($0, ":") - 1))
        val[cur] = substr($0, index($0, ":") + 1)
      }
      END { flush() }' "$f"
  done
  for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v want="^($suites)\$" '
      $1 != "deb" { next }
      {
        i = 2; opts = ""
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts (opts == "" ? "" : " ") $i; if ($i ~ /\]$/) break; i++ }
          i++
        }
        main = 0
        for (j = i + 2; j <= NF; j++) if ($j == "main") main = 1
        if (main && $(i + 1) ~ want) print $i, $(i + 1) (opts == "" ? "" : " " opts)
      }' "$f"
  done
}

# apt_private_config DIR: an apt configuration of its own under DIR (sources
# in DIR/sources.list.d, lists, cache, archives, an empty status), so that
# apt fetches without touching the machine's state. Sets apt_opts, the
# options that make apt-get use it.
apt_private_config() {
  local d=$1
  mkdir -p "$d/sources.list.d" "$d/lists/partial" "$d/cache" "$d/archives/partial" "$d/preferences.d"
  : >"$d/sources.list"
  : >"$d/status"
  : >"$d/preferences"
  # shellcheck disable=SC2034  # for the caller
  apt_opts=(-o "Dir::Etc::sourcelist=$d/sources.list" -o "Dir::Etc::sourceparts=$d/sources.list.d"
    -o "Dir::State::Lists=$d/lists" -o "Dir::State::status=$d/status"
    -o "Dir::Cache=$d/cache" -o "Dir::Cache::archives=$d/archives"
    -o "Dir::Etc::preferences=$d/preferences" -o "Dir::Etc::preferencesparts=$d/preferences.d")
}
