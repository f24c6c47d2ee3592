#!/bin/bash
# Runs a test in a network namespace of its own, with only loopback (up),
# inside the private mount namespace of tests/support/in_namespace.sh: each
# test has every port, 502 included, to itself and reaches no other host.
set -euo pipefail
if [ "${MB_IN_NETWORK_NAMESPACE:-}" != 1 ]; then
  export MB_IN_NETWORK_NAMESPACE=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net "$0" "$@"
  fi
  exec unshare --user --map-root-user --net "$0" "$@"
fi
ip link set lo up
exec "$(dirname "$0")/../support/in_namespace.sh" "$@"
