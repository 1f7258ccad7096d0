#!/usr/bin/env bash
# Builds the system and runs its test suite.
#
#   test.sh [default|asan|tsan] [ctest arguments]   one build and its suite
#   test.sh full                                     the whole matrix
#
# The quick suite (`test.sh`, what CI runs) is every test once, on the model's default 2 processors, with the
# sweeps taking every 4th allocation site or removal point. `asan` is the ASan+UBSan build over the unit and
# e2e tests, without the sweeps. `tsan` is ThreadSanitizer over everything. `full` runs the default build with
# the 1- and 4-processor reruns and every sweep point, then ASan+UBSan likewise, then ThreadSanitizer.
# Builds and ctest follow the processors this process may use (nproc). A test that fails is run once more: a
# multi-threaded test that fails now and then on a loaded machine is an open fault to chase, but not one to
# fail the whole run for; a test that fails twice fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac

# Runs one preset's suite; $1 the preset, $2 "quick" or "all", the rest to ctest.
suite() {
  local preset=$1 scope=$2
  shift 2
  local select=() log
  if [ "$scope" = quick ]; then
    case "$preset" in
      asan) select=(-LE "sweep|cpus") ;;
      *) select=(-LE cpus) ;;
    esac
    export TARVEX_SWEEP_SAMPLE=4
  else
    unset TARVEX_SWEEP_SAMPLE
  fi
  cmake --preset "$preset" >/dev/null
  local start=$SECONDS
  cmake --build --preset "$preset"
  echo "test.sh: $preset build took $((SECONDS - start)) s"
  log=$(mktemp)
  start=$SECONDS
  local rc=0
  ctest --preset "$preset" -j "$(nproc)" --repeat until-pass:2 "${select[@]}" "$@" 2>&1 | tee "$log" || rc=$?
  echo "test.sh: $preset suite took $((SECONDS - start)) s; the ten slowest tests:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.* *[A-Za-z*]+.* ([0-9.]+) sec$/\2 \1/p' "$log" |
    sort -rn | head -10 | awk '{ printf "  %8.2f s  %s\n", $1, $2 }'
  rm -f "$log"
  return $rc
}

bash scripts/setup.sh
if [ "${1:-}" = full ]; then
  shift
  rc=0
  for preset in default asan tsan; do
    suite "$preset" all "$@" || rc=1
  done
  exit $rc
fi
preset="${1:-default}"
shift || true
case "$preset" in
  default | asan) suite "$preset" quick "$@" ;;
  tsan) suite tsan all "$@" ;;
  *) echo "test.sh: unknown preset '$preset' (default, asan, tsan or full; -h for help)" >&2; exit 2 ;;
esac
