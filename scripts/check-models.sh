#!/usr/bin/env bash
# Checks the Promela models of the locking protocols (src/store/*.pml, src/layer/*.pml) with Spin: for each check,
# spin -a generates the verifier, gcc compiles it, and it searches the whole state space.
# Safety checks look for assertion violations and invalid end states (a thread blocked for
# ever); liveness checks look for an execution in which the model's ltl claim (every
# process finishes) never comes true. Prints one line per check with its result and the
# states explored, and exits non-zero if any check failed.
#
# With --mutants it runs the seeded faults listed in each model's header instead, and fails
# if Spin does not find one of them (so a model that checks nothing is noticed).
#
# Usage: scripts/check-models.sh [--mutants]     (MODEL_JOBS: checks run at once, default 4)
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

for tool in spin gcc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-models: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done

# name | model | spin defines | safety or liveness   (the longest first)
CHECKS=(
  "entry-lock-3-threads|src/store/entry-lock.pml|-DCLIENTS=3|liveness"
  "entry-lock-3-threads|src/store/entry-lock.pml|-DCLIENTS=3|safety"
  "scratch-stacks|src/store/scratch-stacks.pml||liveness"
  "scratch-stacks|src/store/scratch-stacks.pml||safety"
  "entry-lock-looks-3|src/store/entry-lock.pml|-DCLIENTS=3 -DNAMES=1 -DLOOKS=1|safety"
  "entry-lock-walker|src/store/entry-lock.pml|-DWALKER|liveness"
  "entry-lock-walker|src/store/entry-lock.pml|-DWALKER|safety"
  "entry-lock|src/store/entry-lock.pml||safety"
  "entry-lock|src/store/entry-lock.pml||liveness"
  "entry-lock-looks|src/store/entry-lock.pml|-DLOOKS=1 -DSPURIOUS=1|safety"
  "entry-lock-looks|src/store/entry-lock.pml|-DLOOKS=1 -DSPURIOUS=1|liveness"
  "entry-lock-gate|src/store/entry-lock.pml|-DGATE -DNAMES=1|safety"
  "entry-lock-gate|src/store/entry-lock.pml|-DGATE -DNAMES=1|liveness"
  "scratch-stacks-single|src/store/scratch-stacks.pml|-DSINGLE|safety"
  "plain-release-3-threads|src/store/plain-release.pml|-DCLIENTS=3|safety"
  "plain-release-3-threads|src/store/plain-release.pml|-DCLIENTS=3|liveness"
  "plain-release|src/store/plain-release.pml||safety"
  "plain-release|src/store/plain-release.pml||liveness"
  "plain-release-seq-cst|src/store/plain-release.pml|-DPLAIN=0 -DCLIENTS=3|safety"
  "shard-lock|src/store/shard-lock.pml||safety"
  "recent-entry|src/store/recent-entry.pml||safety"
  "shard-lock|src/store/shard-lock.pml||liveness"
  "fair-handoff|src/layer/fair-handoff.pml||safety"
  "fair-handoff|src/layer/fair-handoff.pml||liveness"
  "fair-handoff-2-slots|src/layer/fair-handoff.pml|-DSLOTS=2|safety"
  "eviction|src/layer/eviction.pml||safety"
  "eviction|src/layer/eviction.pml||liveness"
  "fast-shares|src/layer/fast-shares.pml|-DROUNDS=2|liveness"
  "fast-shares|src/layer/fast-shares.pml|-DROUNDS=2|safety"
  "fast-shares-locked|src/layer/fast-shares.pml|-DROUNDS=2 -DPLAIN=0|safety"
  "fast-shares-3-hitters|src/layer/fast-shares.pml|-DHITTERS=3 -DROUNDS=1 -DHITS=1|safety"
  "fast-shares-idle|src/layer/fast-shares.pml|-DIDLE -DROUNDS=2 -DHITS=1|safety"
  "fast-eviction-2-evictions|src/layer/fast-eviction.pml|-DHITTERS=1 -DEVICTS=2|safety"
  "fast-eviction|src/layer/fast-eviction.pml|-DHITTERS=1|safety"
  "fast-eviction|src/layer/fast-eviction.pml|-DHITTERS=1|liveness"
  "fast-eviction-2-slow|src/layer/fast-eviction.pml|-DHITTERS=0 -DSLOWS=2 -DROUNDS=1 -DEVICTS=2|safety"
)

# name | model | spin defines | the check that must fail
MUTANTS=(
  "entry-lock-mutant-1|src/store/entry-lock.pml|-DMUTANT=1|safety"
  "entry-lock-mutant-2|src/store/entry-lock.pml|-DMUTANT=2|safety"
  "entry-lock-mutant-3|src/store/entry-lock.pml|-DMUTANT=3|safety"
  "entry-lock-mutant-4|src/store/entry-lock.pml|-DMUTANT=4|safety"
  "entry-lock-mutant-5|src/store/entry-lock.pml|-DMUTANT=5|safety"
  "entry-lock-mutant-6|src/store/entry-lock.pml|-DMUTANT=6|safety"
  "entry-lock-mutant-7|src/store/entry-lock.pml|-DMUTANT=7|safety"
  "entry-lock-mutant-8|src/store/entry-lock.pml|-DMUTANT=8|safety"
  "entry-lock-mutant-9|src/store/entry-lock.pml|-DMUTANT=9|safety"
  "entry-lock-mutant-10|src/store/entry-lock.pml|-DMUTANT=10|safety"
  "entry-lock-mutant-11|src/store/entry-lock.pml|-DMUTANT=11 -DCLIENTS=3 -DNAMES=1|safety"
  "entry-lock-mutant-12|src/store/entry-lock.pml|-DMUTANT=12|safety"
  "entry-lock-mutant-13|src/store/entry-lock.pml|-DMUTANT=13|liveness"
  "entry-lock-mutant-14|src/store/entry-lock.pml|-DMUTANT=14 -DLOOKS=1|safety"
  "entry-lock-mutant-15|src/store/entry-lock.pml|-DMUTANT=15 -DSPURIOUS=1|safety"
  "entry-lock-mutant-16|src/store/entry-lock.pml|-DMUTANT=16 -DCLIENTS=3 -DNAMES=1 -DLOOKS=1|safety"
  "entry-lock-mutant-17|src/store/entry-lock.pml|-DMUTANT=17 -DGATE -DNAMES=1|safety"
  "entry-lock-mutant-18|src/store/entry-lock.pml|-DMUTANT=18 -DGATE -DNAMES=1|safety"
  "entry-lock-mutant-19|src/store/entry-lock.pml|-DMUTANT=19 -DGATE -DNAMES=1|safety"
  "scratch-stacks-mutant-1|src/store/scratch-stacks.pml|-DMUTANT=1|safety"
  "scratch-stacks-mutant-2|src/store/scratch-stacks.pml|-DMUTANT=2|safety"
  "scratch-stacks-mutant-3|src/store/scratch-stacks.pml|-DMUTANT=3 -DSINGLE|safety"
  "scratch-stacks-mutant-4|src/store/scratch-stacks.pml|-DMUTANT=4|safety"
  "scratch-stacks-mutant-5|src/store/scratch-stacks.pml|-DMUTANT=5|safety"
  "plain-release-mutant-1|src/store/plain-release.pml|-DMUTANT=1|safety"
  "plain-release-mutant-2|src/store/plain-release.pml|-DMUTANT=2|safety"
  "plain-release-mutant-3|src/store/plain-release.pml|-DMUTANT=3|safety"
  "plain-release-mutant-4|src/store/plain-release.pml|-DMUTANT=4 -DCLIENTS=3|safety"
  "shard-lock-mutant-1|src/store/shard-lock.pml|-DMUTANT=1|safety"
  "shard-lock-mutant-2|src/store/shard-lock.pml|-DMUTANT=2|safety"
  "recent-entry-mutant-1|src/store/recent-entry.pml|-DMUTANT=1|safety"
  "recent-entry-mutant-2|src/store/recent-entry.pml|-DMUTANT=2|safety"
  "recent-entry-mutant-3|src/store/recent-entry.pml|-DMUTANT=3|safety"
  "recent-entry-mutant-4|src/store/recent-entry.pml|-DMUTANT=4|safety"
  "fair-handoff-mutant-1|src/layer/fair-handoff.pml|-DMUTANT=1|safety"
  "fair-handoff-mutant-2|src/layer/fair-handoff.pml|-DMUTANT=2|safety"
  "fair-handoff-mutant-3|src/layer/fair-handoff.pml|-DMUTANT=3|safety"
  "eviction-mutant-1|src/layer/eviction.pml|-DMUTANT=1|safety"
  "eviction-mutant-2|src/layer/eviction.pml|-DMUTANT=2|safety"
  "eviction-mutant-3|src/layer/eviction.pml|-DMUTANT=3|safety"
  "fast-shares-mutant-1|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=1|safety"
  "fast-shares-mutant-2|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=2|safety"
  "fast-shares-mutant-3|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=3|safety"
  "fast-shares-mutant-4|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=4|safety"
  "fast-shares-mutant-5|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=5|safety"
  "fast-shares-mutant-6|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=6|safety"
  "fast-shares-mutant-7|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=7|safety"
  "fast-shares-mutant-8|src/layer/fast-shares.pml|-DROUNDS=2 -DMUTANT=8|safety"
  "fast-shares-mutant-9|src/layer/fast-shares.pml|-DMUTANT=9 -DIDLE -DROUNDS=2 -DHITS=1|safety"
  "fast-shares-mutant-10|src/layer/fast-shares.pml|-DMUTANT=10 -DIDLE -DROUNDS=2 -DHITS=1|safety"
  "fast-eviction-mutant-1|src/layer/fast-eviction.pml|-DHITTERS=1 -DMUTANT=1|safety"
  "fast-eviction-mutant-2|src/layer/fast-eviction.pml|-DHITTERS=1 -DMUTANT=2|safety"
  "fast-eviction-mutant-3|src/layer/fast-eviction.pml|-DHITTERS=1 -DMUTANT=3|safety"
  "fast-eviction-mutant-4|src/layer/fast-eviction.pml|-DHITTERS=1 -DMUTANT=4|safety"
  "fast-eviction-mutant-5|src/layer/fast-eviction.pml|-DHITTERS=1 -DSLOWS=2 -DROUNDS=2 -DMUTANT=5|safety"
  "fast-eviction-mutant-6|src/layer/fast-eviction.pml|-DHITTERS=1 -DMUTANT=6|safety"
)

expect_fault=0
list=("${CHECKS[@]}")
if [ "${1:-}" = "--mutants" ]; then
  expect_fault=1
  list=("${MUTANTS[@]}")
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--mutants]" >&2
  exit 2
fi

root=build/models
rm -rf "$root"
mkdir -p "$root"

# Runs one check in its own directory; writes "ok|fault|error <text>" lines to result.
run_check() {
  local dir=$1 model=$2 defines=$3 mode=$4
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$model" "$dir/model.pml"
  (
    cd "$dir" || exit 1
    # shellcheck disable=SC2086  # the defines are separate words
    if ! spin $defines -a model.pml >spin.log 2>&1; then
      echo "error spin -a failed: $(head -3 spin.log | tr '\n' ' ')" >result
      exit 0
    fi
    local cflags=(-O2 -w -DCOLLAPSE) run=(./pan -m1000000)
    if [ "$mode" = safety ]; then
      cflags+=(-DSAFETY -DNOCLAIM)
    else
      # Every execution, fair or not, must end: no weak-fairness assumption is needed, since
      # the models wait only by blocking (no busy loops).
      run+=(-a -N served)
    fi
    if ! gcc "${cflags[@]}" -o pan pan.c >gcc.log 2>&1; then
      echo "error gcc failed: $(head -3 gcc.log | tr '\n' ' ')" >result
      exit 0
    fi
    "${run[@]}" >pan.log 2>&1
    local states errors
    states=$(grep -Eo '^ *[0-9.e+]+ states, stored' pan.log | grep -Eo '[0-9.e+]+' | head -1)
    errors=$(grep -Eo 'errors: [0-9]+' pan.log | grep -Eo '[0-9]+' | head -1)
    if grep -q 'max search depth too small' pan.log; then
      echo "error search depth too small ($states states)" >result
    elif [ -z "$errors" ]; then
      echo "error no verdict from pan: $(tail -3 pan.log | tr '\n' ' ')" >result
    elif [ "$errors" -eq 0 ]; then
      echo "ok ${states} states" >result
    else
      local what
      what=$(grep -Eo 'pan:1: [^(]*' pan.log | head -1 | sed 's/^pan:1: //; s/ *$//')
      echo "fault ${what:-error} (${states} states; trail in $dir)" >result
    fi
  )
}

jobs=${MODEL_JOBS:-4}
start=$(date +%s)
index=0
for check in "${list[@]}"; do
  IFS='|' read -r name model defines mode <<<"$check"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.1; done
  run_check "$root/$index-$name-$mode" "$model" "$defines" "$mode" &
  index=$((index + 1))
done
wait

failed=0
index=0
for check in "${list[@]}"; do
  IFS='|' read -r name model defines mode <<<"$check"
  result=$(cat "$root/$index-$name-$mode/result" 2>/dev/null || echo "error no result")
  verdict=${result%% *}
  text=${result#* }
  if [ "$expect_fault" -eq 1 ]; then
    if [ "$verdict" = fault ]; then
      printf '%-26s caught: %s\n' "$name" "$text"
    else
      printf '%-26s NOT CAUGHT: %s\n' "$name" "$result"
      failed=1
    fi
  else
    if [ "$verdict" = ok ]; then
      printf '%-26s %-9s ok, %s\n' "$name" "$mode" "$text"
    else
      printf '%-26s %-9s FAILED: %s %s\n' "$name" "$mode" "$verdict" "$text"
      failed=1
    fi
  fi
  index=$((index + 1))
done
echo "check-models: $((index)) checks in $(($(date +%s) - start)) s, $([ $failed -eq 0 ] && echo all passed || echo FAILED)"
exit $failed
