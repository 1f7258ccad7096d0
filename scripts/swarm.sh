#!/usr/bin/env bash
# Runs N swarm seeds (from FIRST, default 1) on all cores, one tarvex-sim --swarm process each, and prints a
# table: seeds run, passed, failed, and each failure with its invariant and its replay line. Extra arguments
# go to every run (e.g. --skip stop-start). SWARM_JOBS sets how many run at once (default: every core);
# SWARM_TIMEOUT the seconds one seed may take (default 300); SWARM_LOGS a folder to keep each seed's report;
# SWARM_SIM a tarvex-sim to run instead of building one (a copy stays put while the tree is rebuilt).
#   scripts/swarm.sh N [FIRST] [-- tarvex-sim arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:?usage: scripts/swarm.sh N [FIRST] [-- tarvex-sim arguments]}
shift
first=1
if [[ $# -gt 0 && $1 != -- ]]; then
  first=$1
  shift
fi
[[ ${1:-} == -- ]] && shift
jobs=${SWARM_JOBS:-$(nproc)}
limit=${SWARM_TIMEOUT:-300}
sim=${SWARM_SIM:-}
if [[ -z $sim ]]; then
  cmake --preset default >/dev/null
  if ! cmake --build --preset default --target tarvex-sim >&2; then
    echo "swarm.sh: the build failed (errors above)" >&2
    exit 1
  fi
  sim=$PWD/build/default/sim/tarvex-sim
fi
logs=${SWARM_LOGS:-$(mktemp -d)}
mkdir -p "$logs"
export sim logs limit
start=$(date +%s)
# One line per seed: "seed status first-failure-line".
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c '
  timeout "$limit" "$sim" --swarm {} "$@" >"$logs/{}.txt" 2>&1
  echo "{} $?" >"$logs/{}.rc"' _ "$@"
passed=0
failed=0
table=""
for seed in $(seq "$first" $((first + count - 1))); do
  rc=$(cut -d" " -f2 "$logs/$seed.rc")
  if [[ $rc == 0 ]]; then
    passed=$((passed + 1))
    continue
  fi
  failed=$((failed + 1))
  why=$(grep -m1 -o 'invariant "[^"]*": .*' "$logs/$seed.txt" | cut -c1-160 || true)
  case $rc in
    124) why=${why:-"did not end within ${limit} s"} ;;
    1) ;;
    *) why=${why:-"ended with status $rc (a crash)"} ;;
  esac
  replay=$(grep -m1 -o 'replay: .*' "$logs/$seed.txt" || echo "replay: tarvex-sim --swarm $seed $*")
  table+=$(printf '%8s  %-s\n          %s' "$seed" "$why" "$replay")$'\n'
done
wall=$(($(date +%s) - start))
printf 'swarm: %d seeds (%d to %d) on %d jobs in %d s: %d passed, %d failed\n' "$count" "$first" \
  $((first + count - 1)) "$jobs" "$wall" "$passed" "$failed"
if [[ $failed -gt 0 ]]; then
  printf '    seed  broken invariant\n%s' "$table"
fi
[[ -z ${SWARM_LOGS:-} ]] && rm -rf "$logs"
[[ $failed == 0 ]]
