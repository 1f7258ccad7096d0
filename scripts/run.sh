#!/usr/bin/env bash
# Runs the scenario runner's default scenario (extra arguments go to the runner; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarvex-sim quarngnss >/dev/null
./build/default/sim/tarvex-sim "$@"
