#!/usr/bin/env bash
# Builds and runs the whole test suite in one preset (default, asan or tsan); further arguments go to ctest
# (say -LE bootsweep).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# A test that fails is run once more: a few multi-threaded tests still fail now and then on a loaded machine
# (tracked as open faults); a test that fails twice fails the run.
ctest --preset "$preset" --repeat until-pass:2 "$@"
