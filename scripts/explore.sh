#!/usr/bin/env bash
# Runs one test of the suite under N seeds of the controlled schedule, on all cores, and prints each seed that
# fails with the line that replays it.
#   scripts/explore.sh TEST [N]     TEST: a ctest name (ctest -N lists them), or the name of a test program
#                                   whose cases are tests of their own (e2e_tool: each e2e_tool.*); N seeds,
#                                   default 100
# Environment: STRATEGY (printf form, default random:%d; pct:%d:3 for PCT of depth 3), FIRST (first seed,
# default 1), PRESET (default default), JOBS (default: every core), KEEP (a folder to keep every run's log in).
set -euo pipefail
cd "$(dirname "$0")/.."
test="${1:?usage: scripts/explore.sh TEST [N]}"
n="${2:-100}"
strategy="${STRATEGY:-random:%d}"
first="${FIRST:-1}"
preset="${PRESET:-default}"
jobs="${JOBS:-$(nproc)}"
build="build/$preset"
[ -d "$build" ] || { echo "explore: build the $preset preset first" >&2; exit 2; }

# A program whose cases ctest runs one by one: each case under the N seeds, one after the other.
if ! ctest --test-dir "$build" -N -R "^$test\$" | grep -q "Test *#"; then
    cases="$(ctest --test-dir "$build" -N -R "^$test\\." | awk '/Test +#/ {print $3}')"
    if [ -n "$cases" ]; then
        status=0
        for c in $cases; do "$0" "$c" "$n" || status=1; done
        exit "$status"
    fi
fi

# The test's command, folder, environment and time limit, as ctest would run it.
test_setup="$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, shlex, sys
name = sys.argv[1]
for t in json.load(sys.stdin)["tests"]:
    if t["name"] == name:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = props.get("ENVIRONMENT", [])
        print(shlex.quote(props.get("WORKING_DIRECTORY", ".")))
        print(int(props.get("TIMEOUT", 600)))
        print(" ".join(shlex.quote(e) for e in env))
        print(" ".join(shlex.quote(c) for c in t["command"]))
        sys.exit(0)
sys.exit(1)
' "$test")" || { echo "explore: no test named $test in $build (ctest --test-dir $build -N lists them)" >&2; exit 2; }

logs="${KEEP:-$(mktemp -d)}"
mkdir -p "$logs"
export EXPLORE_TEST="$test_setup" EXPLORE_STRATEGY="$strategy" EXPLORE_LOGS="$logs"
one() {
    local seed="$1" dir timeout env cmd schedule
    { read -r dir; read -r timeout; read -r env; read -r cmd; } <<<"$EXPLORE_TEST"
    # shellcheck disable=SC2059
    schedule="$(printf "$EXPLORE_STRATEGY" "$seed")"
    if (cd "$(eval echo "$dir")" && eval "env $env TARVEX_SCHEDULE=$schedule timeout $timeout $cmd") \
        >"$EXPLORE_LOGS/$seed.log" 2>&1; then
        echo "pass $seed"
    else
        echo "fail $seed $schedule"
    fi
}
export -f one
results="$(seq "$first" $((first + n - 1)) | xargs -P "$jobs" -I{} bash -c 'one {}')"

failed="$(grep '^fail' <<<"$results" | sort -k2 -n || true)"
count=0
while read -r _ seed schedule; do
    [ -n "${seed:-}" ] || continue
    count=$((count + 1))
    echo "seed $seed fails ($logs/$seed.log): replay with"
    echo "    TARVEX_SCHEDULE=$schedule ctest --preset $preset -R '^$test\$' --output-on-failure"
done <<<"$failed"
echo "explore $test: $n seeds of $strategy from $first, $count failed"
[ -n "${KEEP:-}" ] || { [ "$count" -gt 0 ] && echo "logs of the failing seeds are in $logs" || rm -rf "$logs"; }
[ "$count" -eq 0 ]
