# What the host starts at boot, so that installing packages for the tests
# and the tour leaves it as it was. Debian enables a packaged service when
# it installs it: systemd links under /etc/systemd/system and the init
# script's start links under /etc/rc?.d.
#
#   boot_links                   prints every such link, sorted
#   boot_restore BEFORE          disables what is enabled now and was not in
#                                BEFORE (boot_links' output); fails naming
#                                what it could not undo

boot_links() {
  {
    find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*' -type l 2>/dev/null
    find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.requires/*' -type l 2>/dev/null
    ls -1d /etc/rc[0-6S].d/S* 2>/dev/null
  } | sort
}

boot_restore() {
  local before=$1 added link unit
  added=$(comm -13 <(printf '%s\n' "$before") <(boot_links)) || true
  [ -n "$added" ] || return 0
  while IFS= read -r link; do
    [ -n "$link" ] || continue
    case $link in
      /etc/systemd/system/*)
        unit=${link##*/}
        # Recorded as disabled by the maintainer scripts' own helper, so a
        # later upgrade of the package does not enable it again.
        deb-systemd-helper disable "$unit" >/dev/null 2>&1 || rm -f "$link"
        rm -f "$link"
        ;;
      /etc/rc*.d/S*)
        unit=${link##*/S[0-9][0-9]}
        update-rc.d "$unit" disable >/dev/null 2>&1 || rm -f "$link"
        ;;
    esac
    echo "install-deps: left disabled at boot: $link"
  done <<<"$added"
  added=$(comm -13 <(printf '%s\n' "$before") <(boot_links)) || true
  if [ -n "$added" ]; then
    echo "install-deps: could not undo what the install enabled at boot:" >&2
    printf '  %s\n' $added >&2
    return 1
  fi
}
