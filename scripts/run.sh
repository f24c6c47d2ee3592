#!/bin/bash
# Builds the daemons with the host bus tools and the GPIO simulator, then
# shows them at work: a short tour of real calls in private namespaces
# (scripts/tour/tour.sh), after which the daemons keep serving until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--no-wait] [--standin-ipsec]
  --no-wait        end after the tour (also when standard input is no terminal)
  --standin-ipsec  answer "ipsec status" with the tour's stand-in script even
                   when strongSwan is installed
Run as root: it installs missing packages and makes namespaces.
EOF
}

no_wait=0 ipsec=auto
for arg in "$@"; do
  case $arg in
    --no-wait) no_wait=1 ;;
    --standin-ipsec) ipsec=standin ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run it as root (it installs packages and makes namespaces)" >&2
  exit 1
fi

scripts/install-deps.sh run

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
