#!/usr/bin/env bash
# Builds the benchmarks (bench preset) and runs the pool beside its baselines in one process:
# every implementation of every workload, repetitions in random order (interleaved), medians
# reported. Prints the comparison tables (ratios pool / baseline first, core count in each
# heading) and leaves in build/bench/:
#   results.json   what tarnix_bench measured (Google Benchmark JSON, medians and spreads)
#   results.md     the tables
#   <workload>.png throughput against threads for readonly, exclusive, scratch and hostmix
#                  (gnuplot)
#   console.txt    tarnix_bench's own console output
#
# Usage: scripts/run-bench.sh [--quick] [--baseline BEFORE.json] [tarnix_bench flags...]
#   (default)   5 repetitions of at least 0.2 s each: about 6 minutes on a quiet machine, 15 on a loaded one
#   --quick     3 repetitions of at least 0.05 s: a rough look in about a minute
#   --baseline  an earlier results.json (copy it out of build/bench first): the targets table
#               holds the single-thread rates and the bytes per name against it
#   e.g.        scripts/run-bench.sh --quick --benchmark_filter='^readonly/'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

repetitions=5
min_time=0.2
report_flags=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick)
      repetitions=3
      min_time=0.05
      shift
      ;;
    --baseline)
      [ $# -ge 2 ] || { echo "run-bench: --baseline needs a file" >&2; exit 2; }
      report_flags+=(--baseline "$(realpath "$2")")
      shift 2
      ;;
    *) break ;;
  esac
done

bash scripts/deps.sh --bench >&2
cmake --preset bench >&2
cmake --build --preset bench -j "$(nproc)" >&2

out=build/bench
echo "run-bench: $(nproc) cores; $repetitions interleaved repetitions of >= ${min_time} s;" \
  "medians as they complete:" >&2
set +e
"$out/bench/tarnix_bench" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results.json" \
  --benchmark_out_format=json \
  "$@" | tee "$out/console.txt" | grep --line-buffered '_median' >&2
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || { echo "run-bench: tarnix_bench failed (status $status)" >&2; exit 1; }

python3 scripts/bench_report.py "$out/results.json" "$out" "${report_flags[@]}"
