#!/usr/bin/env bash
# Checks the model of the scratch stacks (models/scratch_stripes.pml) with Spin: an exhaustive
# search for assertion violations and deadlocks. Works in a scratch directory; exits non-zero
# if Spin finds an error or is not installed (Debian package `spin`).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command -v spin >/dev/null || { echo "check-scratch-model: spin is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-spin.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here/models/scratch_stripes.pml" .
spin -a scratch_stripes.pml >spin.log
gcc -O2 -DSAFETY -DCOLLAPSE -w -o pan pan.c
./pan -m100000 >pan.log 2>&1 || true
grep -E "errors:|states, stored" pan.log
if ! grep -q "errors: 0" pan.log; then
  cat pan.log >&2
  echo "check-scratch-model: the model has an error" >&2
  exit 1
fi
