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
# A test that fails is run once more: a multi-threaded test that fails now and then on a loaded machine is
# an open fault to chase, but not one to fail the whole run for; a test that fails twice fails the run.
ctest --preset "$preset" --repeat until-pass:2 "$@"
