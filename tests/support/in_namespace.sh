#!/bin/bash
# Runs a command in a private mount namespace where the daemons' fixed paths
# (/run/ubus for the bus socket, /var/spool/sms/outgoing for spool files) are
# fresh, empty and private: fresh tmpfs mounts over /run and /var/spool, so
# nothing is written to the host's directories and tests can run in parallel.
set -euo pipefail
if [ "${WL_IN_NAMESPACE:-}" != 1 ]; then
  export WL_IN_NAMESPACE=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private "$0" "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private "$0" "$@"
fi
mount -t tmpfs -o mode=0755 wl-run /run
mount -t tmpfs -o mode=0755 wl-spool /var/spool
mkdir -p /run/ubus /var/spool/sms/outgoing
exec "$@"
