#!/usr/bin/env bash
# Runs the pool fuzz target for ctest.
#
#   run-fuzzer.sh replay FUZZER DIR...
#       Runs every input file in the DIRs once (the seed corpus and the regression inputs).
#   run-fuzzer.sh fuzz FUZZER CORPUS WORKDIR SECONDS
#       Fuzzes for SECONDS (TARNIX_FUZZ_SECONDS overrides it) starting from a copy of CORPUS
#       in WORKDIR, so the source tree is never written to. A crash leaves its input in
#       WORKDIR/artifacts/; once the fault is fixed, copy it into tests/fuzz/regressions/ so
#       that every later run replays it.
#
# Exits non-zero if any input crashes, leaks or makes the pool and its model disagree.
set -uo pipefail

mode=${1:?mode}
fuzzer=${2:?fuzzer binary}
shift 2

case $mode in
replay)
  inputs=()
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' file; do inputs+=("$file"); done \
      < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
  done
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "run-fuzzer: no inputs to replay" >&2
    exit 1
  fi
  echo "run-fuzzer: replaying ${#inputs[@]} inputs"
  exec "$fuzzer" -runs=1 "${inputs[@]}"
  ;;
fuzz)
  corpus=${1:?corpus}
  work=${2:?work directory}
  seconds=${TARNIX_FUZZ_SECONDS:-${3:-60}}
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$corpus"/* "$work/corpus/"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=1024 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"
  status=$?
  if [ $status -ne 0 ]; then
    echo "run-fuzzer: the fuzzer failed (status $status); its input is in $work/artifacts/:" >&2
    ls -l "$work/artifacts" >&2
    echo "run-fuzzer: after the fix, copy it into tests/fuzz/regressions/" >&2
  fi
  exit $status
  ;;
*)
  echo "run-fuzzer: unknown mode '$mode'" >&2
  exit 2
  ;;
esac
