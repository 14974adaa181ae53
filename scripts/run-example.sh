#!/usr/bin/env bash
# Builds the libraries and the examples (release preset) and runs the example host with the
# given arguments, exiting with its status. Build output goes to stderr.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/deps.sh >&2
cmake --preset release >&2
cmake --build --preset release --target tarnix_examples -j "$(nproc)" >&2
exec build/release/examples/tarnix_host "$@"
