#!/usr/bin/env bash
# Runs the scenario runner's default scenario (extra arguments go to the runner; --help lists them). The
# build's progress and errors go to stderr; the runner's report to stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "run.sh: building the scenario runner (a first build takes a minute or two)" >&2
cmake --preset default >/dev/null
if ! cmake --build --preset default --target tarvex-sim >&2; then
  echo "run.sh: the build failed (errors above)" >&2
  exit 1
fi
exec ./build/default/sim/tarvex-sim "$@"
