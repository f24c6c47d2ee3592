#!/bin/bash
# Builds the daemons with the host bus tools and the GPIO simulator, then
# shows them at work: a short tour of real calls in private namespaces
# (scripts/tour/tour.sh), after which the daemons keep serving until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--no-wait] [--standin-ipsec] [--page]
  --no-wait        end after the tour (also when standard input is no terminal)
  --page           also show the Cockpit page: installs Chromium (about 420 MB),
                   unpacks Cockpit, and saves a screenshot of the page
  --standin-ipsec  no strongSwan: sablewatch answers "ipsec status" with the
                   tour's stand-in script
Run as root: it installs missing packages and makes namespaces.
EOF
}

no_wait=0 ipsec=auto page=0
for arg in "$@"; do
  case $arg in
    --no-wait) no_wait=1 ;;
    --standin-ipsec) ipsec=standin ;;
    --page) page=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run it as root (it installs packages and makes namespaces)" >&2
  exit 1
fi

scripts/install-deps.sh run
# The lab's extra strongSwan packages, unpacked into the cache (never
# installed), while the network still reaches the package archive.
if [ $ipsec != standin ]; then
  # shellcheck source=scripts/lib/cache.sh
  . scripts/lib/cache.sh
  python3 tests/vici/lab.py prepare >/dev/null || ipsec=standin
fi
if [ $page = 1 ]; then
  # Chromium, and Cockpit unpacked outside the clone (never installed).
  scripts/install-deps.sh page
  { read -r TOUR_COCKPIT_ROOT; read -r TOUR_COCKPIT_NODE; } < <(tests/cockpit/prepare.sh)
  export TOUR_COCKPIT_ROOT TOUR_COCKPIT_NODE
fi

build=$PWD/build/run
echo "== Configuring $build (release, host bus tools and GPIO simulator, no tests) =="
if ! log=$(cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_HOST_TOOLS=ON 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
printf '%s\n' "$log" | grep -E '^-- Bus libraries' || true
echo "== Building =="
cmake --build "$build" -j"$(nproc)"

# The tour's MQTT part uses Debian's broker, unpacked (never installed as a
# service); fetched here, outside the tour's network namespace.
python3 tests/mqtt/broker.py prepare >/dev/null 2>&1 || true

# The tour runs in new mount, network and PID namespaces. Their first process
# is a shell that only waits for the tour, reaping the daemons that detach on
# their own (strongSwan's); when it ends, everything left in them ends too, as
# it does when this process goes (--kill-child). This process (still $$ after
# the exec) stays in the mount namespace, so another terminal can enter it
# with nsenter --target $$.
TOUR_HOST_NS="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/pid)"
export TOUR_HOST_NS TOUR_HOST_PID=$$ TOUR_BUILD=$build TOUR_NO_WAIT=$no_wait
[ $ipsec = standin ] && export TOUR_IPSEC=standin
exec unshare --mount --propagation private --net --pid --fork --kill-child --mount-proc \
  bash -c '"$@"; exit $?' tour scripts/tour/tour.sh
