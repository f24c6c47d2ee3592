#!/bin/bash
# Fails when a C or C++ source of the tree is not as clang-format (the
# tree's .clang-format, Debian 12's clang-format 14) would write it, and
# prints the command that formats it.
#   scripts/check-format.sh          check every tracked source
#   scripts/check-format.sh --fix    format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format is not installed (apt-get install clang-format)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h' | grep -v '^fuzz/corpus/')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  if [ ${#bad[@]} -le 20 ]; then
    echo "Fix with: $format -i ${bad[*]}" >&2
  else
    echo "Fix with: scripts/check-format.sh --fix" >&2
  fi
  exit 1
fi
echo "check-format: ${#files[@]} sources formatted as .clang-format says"
