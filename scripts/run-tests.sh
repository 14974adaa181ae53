#!/usr/bin/env bash
# Builds and tests tarnix in four configurations: release, asan (AddressSanitizer with
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer) and fuzz (clang: the differential fuzz
# target replays its corpus, then fuzzes for about a minute), and checks the Promela models of
# the locking protocol with Spin (`models`: scripts/check-models.sh, a few minutes), and
# builds the libraries with clang's thread-safety analysis as errors (`tsa`).
# Goes on through all of them, prints each one's summary at the end and exits non-zero if any
# failed.
#
# Usage: scripts/run-tests.sh [PRESET...]     (default: release asan tsan fuzz models tsa)
# TARNIX_JOBS=N sets the build and test parallelism (default: the number of processors).
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/deps.sh || exit 1

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release asan tsan fuzz models tsa)
jobs=${TARNIX_JOBS:-$(nproc)}

# ThreadSanitizer cannot run when the kernel randomises mmap addresses more than its shadow
# layout allows ("FATAL: ThreadSanitizer: unexpected memory mapping"). Then the tests run with
# address randomisation turned off for ctest and everything it starts.
tsan_wrapper() {
  local dir=build/tsan-probe
  mkdir -p "$dir"
  printf '#include <thread>\nint main() { int x = 0; std::thread t([&] { x = 1; }); t.join(); return x - 1; }\n' \
    >"$dir/probe.cpp"
  if ! "${CXX:-c++}" -fsanitize=thread -pthread "$dir/probe.cpp" -o "$dir/probe" 2>"$dir/compile.log"; then
    echo "run-tests: cannot build a ThreadSanitizer probe:" >&2
    cat "$dir/compile.log" >&2
    return 0
  fi
  if "$dir/probe" >"$dir/run.log" 2>&1; then
    return 0
  fi
  if setarch "$(uname -m)" -R "$dir/probe" >/dev/null 2>&1; then
    echo "run-tests: ThreadSanitizer needs address randomisation off here; using setarch -R" >&2
    echo "setarch $(uname -m) -R"
    return 0
  fi
  echo "run-tests: the ThreadSanitizer probe fails even without address randomisation:" >&2
  cat "$dir/run.log" >&2
}

declare -A result
failed=0
total_passed=0
total_failed=0
for preset in "${presets[@]}"; do
  echo
  echo "==================== $preset ===================="
  if [ "$preset" = models ]; then
    mkdir -p build
    bash scripts/check-models.sh 2>&1 | tee build/check-models.log
    status=${PIPESTATUS[0]}
    line=$(grep -E '^check-models: ' build/check-models.log | tail -1)
    result[$preset]=${line:-"check-models ended with status $status and no summary"}
    [ "$status" -eq 0 ] || failed=1
    continue
  fi
  if ! cmake --preset "$preset"; then
    result[$preset]="configure failed"
    failed=1
    continue
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    result[$preset]="build failed"
    failed=1
    continue
  fi

  # The thread-safety analysis works at compile time: a clean build is its whole result.
  if [ "$preset" = tsa ]; then
    result[$preset]="built with clang -Wthread-safety -Werror"
    continue
  fi

  wrapper=()
  if [ "$preset" = tsan ]; then
    read -r -a wrapper <<<"$(tsan_wrapper)"
  fi
  log=build/$preset/ctest-summary.log
  "${wrapper[@]}" ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}

  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  result[$preset]=${line:-"ctest ended with status $status and no summary"}
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [ "$status" -eq 0 ] || failed=1
done

echo
echo "==================== summary ===================="
for preset in "${presets[@]}"; do
  echo "$preset"
  echo "${result[$preset]}"
done
echo "tests: $total_passed passed, $total_failed failed"
exit $failed
