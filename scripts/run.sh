#!/usr/bin/env bash
# Installs what is missing, builds, boots the simulated host with one card
# (kept in build/cards/card0, so a second run is a power cycle),
# loads the driver module with its default parameters, shows the host log and
# unloads the module. Extra arguments go to zmt-sim.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
mkdir -p build/cards
exec build/release/sim/host/zmt-sim --oneshot --card build/cards/card0 "$@"
