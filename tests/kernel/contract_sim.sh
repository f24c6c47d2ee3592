#!/bin/bash
# Runs the GPIO contract against the simulator, on a state file of its own.
# Usage: contract_sim.sh PROBE GPIOSIM_CTL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export GPIOSIM_STATE=$dir/state GPIOSIM_CTL=$2
"$1" "$here/gpio_contract.txt" "$here/sim_hook.sh"
