#!/usr/bin/env bash
# Runs the scenario runner's default scenario (extra arguments go to the runner; --help lists them). The
# build's progress and errors go to stderr; the runner's report to stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
help=0
case "${1:-}" in
  -h | --help)
    help=1
    cat <<'TEXT'
usage: scripts/run.sh [RUNNER_OPTIONS]

Installs what the build needs (scripts/setup.sh), builds the scenario runner and quarngnss in the default
build (build/default), and runs the runner with the options given: without any, its default scenario.

The runner's own help:

TEXT
    set -- --help ;;
esac
bash scripts/setup.sh
[ "$help" -eq 1 ] || echo "run.sh: building the scenario runner and quarngnss (a first build takes a minute or two)" >&2
cmake --preset default >/dev/null
if ! cmake --build --preset default --target tarvex-sim quarngnss >&2; then
  echo "run.sh: the build failed (errors above)" >&2
  exit 1
fi
exec ./build/default/sim/tarvex-sim "$@"
