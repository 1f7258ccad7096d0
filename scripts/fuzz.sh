#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and gives each a short bounded run from a copy of its
# corpus: `fuzz.sh [seconds]`, 30 by default. Without clang and its fuzzer runtime it says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
if ! command -v clang++ >/dev/null || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /tmp/fuzz-probe.$$ 2>/dev/null; then
  echo "fuzz.sh: no clang with libFuzzer here, fuzzing skipped"
  exit 0
fi
rm -f /tmp/fuzz-probe.$$
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r tests/fuzz/corpus/mbim "$work/mbim"
# Leaks are the unit tests' business (the modelled machine lives for the whole run).
./build/fuzz/tests/fuzz/fuzz_mbim -max_total_time="$seconds" -max_len=4096 -detect_leaks=0 -print_final_stats=1 \
  "$work/mbim"
