#!/usr/bin/env bash
# Runs the data-path benchmarks under perf and says, for each, how much of its sampled CPU time is in the
# system's code (the functions defined in the Tarvex library, CcciIpcLib/ and driver/) and how much in the
# models' (the functions defined in the platform/ libraries); the rest (libc, the kernel, the benchmark and
# its harness) is shown as other. Only the benchmark's measured loop is sampled, on every thread of the
# process. Not part of CI.
#   scripts/bench.sh [bench_dpmaif|bench_netadapter|bench_cldma|bench_skb ...] [-- benchmark arguments]
# e.g. scripts/bench.sh bench_dpmaif -- --benchmark_min_time=0.05 --benchmark_filter=Tx
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/bench.sh [-h|--help] [BENCHMARK ...] [-- BENCHMARK_ARGUMENTS]

Builds and runs benchmarks of the default build. Not part of CI.
  bench_dpmaif      the DPMAIF data path, receive and transmit (split under perf)
  bench_netadapter  the NetAdapter rings over the data path (split under perf)
  bench_cldma       the CLDMA control path (figures only)
  bench_skb         socket buffer allocation and copy (figures only)
Without a name: bench_dpmaif and bench_netadapter. The two data-path benchmarks run under perf (Debian
package linux-perf) and, under each one's figures, say how its sampled CPU time (measured loop only, all
threads) splits into the system's code, the models' and the rest; the others print Google Benchmark's
figures only. Arguments after -- go to each benchmark, e.g.
  scripts/bench.sh bench_dpmaif -- --benchmark_min_time=0.05 --benchmark_filter=Tx
TEXT
}

benches=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    bench_dpmaif | bench_netadapter | bench_cldma | bench_skb) benches+=("$1") ;;
    *) echo "bench.sh: unknown benchmark '$1' (bench_dpmaif, bench_netadapter, bench_cldma, bench_skb; see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] && shift
[ ${#benches[@]} -gt 0 ] || benches=(bench_dpmaif bench_netadapter)
filter=.
args=()
for a in "$@"; do
  case "$a" in
    --benchmark_filter=*) filter="${a#--benchmark_filter=}" ;;
    *) args+=("$a") ;;
  esac
done

split=()   # measured under perf: their measured loops switch its events
plain=()   # their figures only
for b in "${benches[@]}"; do
  case "$b" in bench_dpmaif | bench_netadapter) split+=("$b") ;; *) plain+=("$b") ;; esac
done
if [ ${#split[@]} -gt 0 ] && ! command -v perf >/dev/null; then
  echo "bench.sh: perf is missing (Debian package linux-perf)" >&2
  exit 1
fi
bash scripts/setup.sh
cmake --preset default >/dev/null
if ! cmake --build --preset default -j4 --target "${benches[@]}" >&2; then
  echo "bench.sh: the build failed (errors above)" >&2
  exit 1
fi
build=build/default
for bench in ${plain[@]+"${plain[@]}"}; do
  "$build/bench/$bench" --benchmark_filter="$filter" ${args[@]+"${args[@]}"} || {
    echo "bench.sh: $bench failed" >&2
    exit 1
  }
done
[ ${#split[@]} -gt 0 ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Functions defined in each side's objects, by their mangled names (local ones too, as perf sees them).
nm --defined-only "$build/CcciIpcLib/libtarvex.a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print $3 }' | sort -u >"$work/system"
find "$build/platform" -name 'lib*.a' -print0 | xargs -0 nm --defined-only 2>/dev/null |
  awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print $3 }' | sort -u >"$work/models"
# A name both sides define (an inline function of a seam header, a local helper of the same name) cannot be
# told apart by name; it is counted as "either".
comm -12 "$work/system" "$work/models" >"$work/both"

mkfifo "$work/ctl" "$work/ack"
for bench in "${split[@]}"; do
  bin="$build/bench/$bench"
  mapfile -t names < <("$bin" --benchmark_list_tests --benchmark_filter="$filter")
  for name in "${names[@]}"; do
    data="$work/perf.data"
    # Events start off (-D -1): the benchmark turns them on and off around its measured loop.
    BENCH_PERF_CTL="$work/ctl" BENCH_PERF_ACK="$work/ack" \
      perf record -q -e cpu-clock -F 4000 -D -1 --control "fifo:$work/ctl,$work/ack" -o "$data" -- \
      "$bin" --benchmark_filter="^${name}\$" "${args[@]}" 2>"$work/err" >"$work/out" || {
      cat "$work/err" "$work/out" >&2
      echo "bench.sh: $name failed" >&2
      exit 1
    }
    figures=$(grep -F "$name" "$work/out" | tail -1)
    perf script -i "$data" -F ip,sym,dso --no-demangle 2>/dev/null |
      awk -v both="$work/both" -v sys="$work/system" -v mod="$work/models" -v bin="$bench" -v figures="$figures" '
        function pc(k) { return sprintf("%.1f%%", 100 * k / n) }
        BEGIN {
          while ((getline s < both) > 0) b[s] = 1
          while ((getline s < sys) > 0) if (!(s in b)) y[s] = 1
          while ((getline s < mod) > 0) if (!(s in b)) m[s] = 1
        }
        NF >= 2 {
          s = $2; dso = $NF; n++
          if (s in y) ns++
          else if (s in m) nm++
          else if (s in b) nb++
          else if (dso ~ /kernel/) nk++
          else if (dso ~ "/" bin "\\)$") nh++
          else nl++
        }
        END {
          print figures
          if (n == 0) { print "  split: no samples (the run was too short)"; exit }
          printf "  %d samples of CPU time (cpu-clock, all threads, measured loop only): system %s, models %s", n, pc(ns), pc(nm)
          if (nb) printf ", either (a name both define) %s", pc(nb)
          printf "; other %s: kernel %s, libc and other libraries %s, benchmark and its harness %s\n", pc(nk + nl + nh), pc(nk), pc(nl), pc(nh)
        }'
  done
done
