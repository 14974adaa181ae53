#!/usr/bin/env bash
# Compiles each tests/compile_fail/*.cpp against the public headers and checks that it does
# NOT compile, with the message its first line names ("// EXPECT: <extended regex>").
# Usage: check.sh <c++ compiler> <include dir>
set -uo pipefail
cxx=$1
include=$2
dir=$(dirname "${BASH_SOURCE[0]}")
failed=0
for source in "$dir"/*.cpp; do
  expect=$(head -1 "$source" | sed -n 's|^// EXPECT: ||p')
  if [ -z "$expect" ]; then
    echo "compile_fail: $source has no '// EXPECT:' first line"
    failed=1
    continue
  fi
  if output=$("$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I "$include" "$source" 2>&1); then
    echo "compile_fail: $(basename "$source") compiled, but must not"
    failed=1
  elif ! grep -Eq "$expect" <<<"$output"; then
    echo "compile_fail: $(basename "$source") failed without the message /$expect/:"
    head -20 <<<"$output"
    failed=1
  else
    echo "compile_fail: $(basename "$source"): refused as expected"
  fi
done
exit $failed
