#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs every one of them:
#   fuzz.sh [SECONDS]        SECONDS (30 by default) shared among the targets, one after the other, each from a
#                            copy of its corpus (CI);
#   fuzz.sh campaign HOURS [TARGET...]
#                            the targets (all, or those named: cldma, tool, ...) for HOURS on every core (all
#                            at once with a core each, else in turns), adding to each corpus in
#                            tests/fuzz/corpus/ the inputs it found that cover more, with a line per target:
#                            executions, rate, coverage and findings (kept in build/fuzz/findings/; logs in
#                            build/fuzz/logs/). A campaign over some targets keeps the others' findings and logs.
# Without clang and its fuzzer runtime it says so and passes. Every target boots one modelled machine and
# reuses it for every input; leaks are left to the pool ledger the targets check (no leak check of libFuzzer's
# or at exit).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=short
only=()
if [[ "${1:-}" == campaign ]]; then
  mode=campaign
  hours="${2:?fuzz.sh campaign HOURS [TARGET...]}"
  total=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
  shift 2
  only=("$@")
else
  total="${1:-30}"
fi
if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /tmp/fuzz-probe.$$ 2>/dev/null; then
  echo "fuzz.sh: no clang with libFuzzer here, fuzzing skipped"
  exit 0
fi
rm -f /tmp/fuzz-probe.$$
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
targets=()
for dir in tests/fuzz/corpus/*/; do
  name="$(basename "$dir")"
  [[ -x "build/fuzz/tests/fuzz/fuzz_$name" ]] && targets+=("$name")
done
if ((${#only[@]} > 0)); then
  for name in "${only[@]}"; do
    [[ -x "build/fuzz/tests/fuzz/fuzz_$name" ]] || { echo "fuzz.sh: no target fuzz_$name"; exit 2; }
  done
  targets=("${only[@]}")
fi
options=(-max_len=8192 -detect_leaks=0 -rss_limit_mb=4096 -timeout=60 -print_final_stats=1)
# The machine lives to the end of the process by design: no leak check at exit either.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
for name in "${targets[@]}"; do
  rm -rf "${findings:?}/$name"
done
failed=0

# One line per target from its logs: executions, their rate over the seconds it ran, coverage, findings.
summary() {
  local name="$1" log="$2" found="$3" seconds="$4"
  local execs cov
  execs=$(grep -aho 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{ s += $2 } END { print s + 0 }')
  cov=$(grep -aho 'cov: [0-9]*' "$log" | awk '$2 > m { m = $2 } END { print m + 0 }')
  printf 'fuzz_%-9s %12s executions  %6s exec/s  coverage %6s edges  findings %s\n' "$name" "$execs" \
    "$((execs / (seconds > 0 ? seconds : 1)))" "$cov" "$found"
}

if [[ "$mode" == short ]]; then
  per=$((total / ${#targets[@]}))
  ((per >= 1)) || per=1
  for name in "${targets[@]}"; do
    mkdir -p "$work/$name" "$findings/$name"
    cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
    if ! "./build/fuzz/tests/fuzz/fuzz_$name" "${options[@]}" -max_total_time="$per" \
        -artifact_prefix="$findings/$name/" "$work/$name" >"$work/$name.log" 2>&1; then
      tail -50 "$work/$name.log"
      failed=1
    fi
    summary "$name" "$work/$name.log" "$(find "$findings/$name" -type f | wc -l)" "$per"
  done
  exit "$failed"
fi

cores=$(nproc)
mkdir -p build/fuzz/logs
for name in "${targets[@]}"; do
  rm -f build/fuzz/logs/"$name".*.log
done
# A worker fuzzes one target until its deadline in one long process (one boot), started again after a
# finding; the workers of a target share its corpus copy.
worker() {
  local name="$1" n="$2" deadline="$3" left
  while left=$((deadline - SECONDS)); ((left > 0)); do
    "./build/fuzz/tests/fuzz/fuzz_$name" "${options[@]}" -max_total_time="$left" -reload=1 \
      -artifact_prefix="$findings/$name/" "$work/$name" >>"build/fuzz/logs/$name.$n.log" 2>&1 || true
  done
}
# Runs `workers` workers of a target for `seconds`.
campaign() {
  local name="$1" workers="$2" seconds="$3" pids=() n
  for n in $(seq "$workers"); do
    worker "$name" "$n" $((SECONDS + seconds)) &
    pids+=($!)
  done
  for n in "${pids[@]}"; do
    wait "$n"
  done
}
for name in "${targets[@]}"; do
  mkdir -p "$findings/$name" "$work/$name"
  cp -r "tests/fuzz/corpus/$name/." "$work/$name/"
done
# With a core for each target they all run at once for the whole time, the cores shared among them; with
# fewer cores the targets take turns, each with every core for its share of the time (a target whose threads
# hand its inputs on to one another loses more than its share when it has to wait for a core).
if ((cores >= ${#targets[@]})); then
  seconds=$total
  for name in "${targets[@]}"; do
    campaign "$name" $((cores / ${#targets[@]})) "$seconds" &
  done
  wait
else
  seconds=$((total / ${#targets[@]}))
  ((seconds >= 1)) || seconds=1
  for name in "${targets[@]}"; do
    campaign "$name" "$cores" "$seconds"
  done
fi
for name in "${targets[@]}"; do
  # The corpus keeps its seeds and gains what the campaign found that covers more; an input that fails
  # during the merge is a finding too.
  mkdir -p "$findings/$name"
  "./build/fuzz/tests/fuzz/fuzz_$name" "${options[@]}" -merge=1 -artifact_prefix="$findings/$name/" \
    "tests/fuzz/corpus/$name" "$work/$name" >"build/fuzz/logs/$name.merge.log" 2>&1 || true
  found=$(find "$findings/$name" -type f | wc -l)
  ((found == 0)) || failed=1
  cat build/fuzz/logs/"$name".[0-9]*.log >"$work/$name.all.log"
  summary "$name" "$work/$name.all.log" "$found" "$seconds"
done
exit "$failed"
