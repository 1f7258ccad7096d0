#!/usr/bin/env bash
# Runs the data-path benchmarks under perf and says, for each, how much of its sampled CPU time is in the
# system's code (the functions defined in the Tarvex library, CcciIpcLib/ and driver/) and how much in the
# models' (the functions defined in the platform/ libraries); the rest (libc, the kernel, the benchmark and
# its harness) is shown as other. Only the benchmark's measured loop is sampled, on every thread of the
# process. Not part of CI.
#   scripts/bench.sh [BENCHMARK ...] [-- benchmark arguments]   (see --help)
# e.g. scripts/bench.sh bench_dpmaif -- --benchmark_min_time=0.05 --benchmark_filter=Tx
set -euo pipefail
cd "$(dirname "$0")/.."

# The benchmarks the build defines.
mapfile -t known < <(sed -n 's/^ *add_executable(\(bench_[A-Za-z0-9_]*\).*/\1/p' bench/CMakeLists.txt)

usage() {
  cat <<TEXT
usage: scripts/bench.sh [-h|--help] [BENCHMARK ...] [-- BENCHMARK_ARGUMENTS]

Builds and runs benchmarks of the default build. Not part of CI. BENCHMARK is one the build defines:
  ${known[*]}
Without a name: bench_dpmaif and bench_netadapter. A benchmark that switches perf around its measured
loop (the data-path ones) runs under perf (Debian package linux-perf) and, under each of its figures, says
how its sampled CPU time (measured loop only, all threads) splits into the system's code, the models' and
the rest, by the innermost frame, and which share has a system frame anywhere on its stack; from the split,
the system's own nanoseconds per packet, beside the ratio to the baseline of the same run. The others print
Google Benchmark's figures only. Arguments after -- go to each benchmark, e.g.
  scripts/bench.sh bench_dpmaif -- --benchmark_min_time=0.05 --benchmark_filter=Tx
With BENCH_BUILD=DIR set, nothing is built: DIR/bench/BENCHMARK runs, and DIR/CcciIpcLib/libtarvex.a and
DIR/platform/**/lib*.a say which functions are the system's and the models' (a copy of build/default's kept
from an earlier build, to compare it with the current one run for run).
TEXT
}

benches=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    *)
      ok=0
      for k in "${known[@]}"; do [ "$1" = "$k" ] && ok=1; done
      if [ $ok -eq 0 ]; then
        echo "bench.sh: unknown benchmark '$1' (${known[*]}; see --help)" >&2
        exit 2
      fi
      benches+=("$1") ;;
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

if [ -n "${BENCH_BUILD:-}" ]; then
  # A build kept aside (its bench/ binaries and the libraries they were linked from), measured as it is:
  # for runs of an older build interleaved with the current one.
  build=$BENCH_BUILD
else
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  if ! cmake --build --preset default -j3 --target "${benches[@]}" >&2; then
    echo "bench.sh: the build failed (errors above)" >&2
    exit 1
  fi
  build=build/default
fi
split=()   # measured under perf: their measured loops switch its events
plain=()   # their figures only
for b in "${benches[@]}"; do
  if grep -q BENCH_PERF_CTL "$build/bench/$b"; then split+=("$b"); else plain+=("$b"); fi
done
if [ ${#split[@]} -gt 0 ] && ! command -v perf >/dev/null; then
  echo "bench.sh: perf is missing (Debian package linux-perf)" >&2
  exit 1
fi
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
    # Events start off (-D -1): the benchmark turns them on and off around its measured loop. The figures
    # and the innermost-frame split come from a run without call stacks (copying stacks costs the process
    # CPU time); a second run samples the stacks for the share with a system frame anywhere.
    record() {
      BENCH_PERF_CTL="$work/ctl" BENCH_PERF_ACK="$work/ack" \
        perf record -q -e cpu-clock -D -1 --control "fifo:$work/ctl,$work/ack" -o "$1" "${@:3}" -- \
        "$bin" --benchmark_filter="^${name}\$" "${args[@]}" 2>"$work/err" >"$2" || {
        cat "$work/err" "$2" >&2
        echo "bench.sh: $name failed" >&2
        exit 1
      }
    }
    record "$work/perf.data" "$work/out" -F 4000
    record "$work/stacks.data" "$work/out2" -F 1000 --call-graph dwarf,8192
    figures=$(grep -F "$name" "$work/out" | tail -1)
    anywhere=$(perf script -i "$work/stacks.data" -F ip,sym,dso --no-demangle --no-inline 2>/dev/null |
      awk -v sys="$work/system" -v both="$work/both" '
        BEGIN {
          while ((getline s < both) > 0) b[s] = 1
          while ((getline s < sys) > 0) if (!(s in b)) y[s] = 1
          RS = ""; FS = "\n"
        }
        {
          n++
          for (i = 1; i <= NF; i++) {
            k = split($i, f, " ")
            if (k >= 2 && (f[2] in y)) { na++; break }
          }
        }
        END { if (n) printf "%.4f %d", na / n, n; else print "0 0" }')   # one sample per paragraph, innermost first
    # One line per sample: its innermost frame.
    perf script -i "$work/perf.data" -F ip,sym,dso --no-demangle 2>/dev/null |
      awk -v both="$work/both" -v sys="$work/system" -v mod="$work/models" -v bin="$bench" -v figures="$figures" \
        -v anywhere="$anywhere" '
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
          if (ns + nm + nb == 0)
            print "  bench.sh: WARNING: perf resolved no function of the system or the models (a build under a path perf takes for a JIT map, such as /tmp/perf-*, or a stripped binary): the split below says nothing"
          printf "  %d samples of CPU time (cpu-clock, all threads, measured loop only): system %s, models %s", n, pc(ns), pc(nm)
          if (nb) printf ", either (a name both define) %s", pc(nb)
          printf "; other %s: kernel %s, libc and other libraries %s, benchmark and its harness %s\n", pc(nk + nl + nh), pc(nk), pc(nl), pc(nh)
          split(anywhere, a, " ")
          printf "  a system frame anywhere on the stack: %.1f%% of %d samples of the call stacks\n", 100 * a[1], a[2]
          cpu = ""; ratio = ""
          if (match(figures, /cpu_ns_per_pkt=[0-9.]+[kMG]?/)) cpu = substr(figures, RSTART + 15, RLENGTH - 15)
          if (match(figures, /ratio=[0-9.]+[kMG]?/)) ratio = substr(figures, RSTART + 6, RLENGTH - 6)
          if (cpu != "") {
            v = cpu + 0
            if (cpu ~ /k$/) v *= 1e3; else if (cpu ~ /M$/) v *= 1e6; else if (cpu ~ /G$/) v *= 1e9
            printf "  the system'"'"'s own code: %.0f ns per packet (innermost frame), %.0f ns with a system frame anywhere; all of it %.0f ns per packet", v * ns / n, v * a[1], v
            if (ratio != "") printf ", %s x the baseline of this run", ratio
            printf "\n"
          }
        }'
  done
done
