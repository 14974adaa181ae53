#!/usr/bin/env bash
# Makes sure that what building and testing tarnix needs is installed (Debian packages).
# As root it installs whatever is missing; otherwise it prints the command to run and fails.
set -euo pipefail

# Everything the build, the tests, the examples, the benchmarks, the fuzzer, the reference
# documentation and the Debian packages need: the one list to edit.
PACKAGES=(
  cmake             # build system (3.25 or later)
  ninja-build       # generator used by the presets
  g++               # compiler
  binutils          # readelf, nm and c++filt for the installed-package check
  pkg-config        # the pkg-config consumer build
  doxygen           # the reference documentation (docs preset)
  dpkg-dev          # the Debian packages: dpkg-shlibdeps, dpkg-architecture
  file              # the Debian packages: CPack finds the shared libraries with it
  libgtest-dev      # tests
  libgmock-dev      # tests
  libbenchmark-dev  # benchmarks
  libtbb-dev        # benchmarks (comparison baseline)
  clang             # fuzzer
  libclang-rt-14-dev  # clang's sanitizer and fuzzer runtimes
  libsqlite3-dev    # examples/sqlite_server.cpp only (the library never uses SQLite)
  libcpp-httplib-dev  # examples/host.cpp's metrics endpoint only (the library never uses it)
  spin              # scripts/check-models.sh: the Promela models of the locking protocol
)
# Only the benchmark report (scripts/run-bench.sh runs `deps.sh --bench`): tables and plots.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(
    python3         # scripts/bench_report.py (standard library only)
    gnuplot-nox     # the PNG plots
  )
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian system; make sure these (or their equivalents) are installed:" >&2
  echo "      ${PACKAGES[*]}" >&2
  exit 0
fi

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]}" >&2
  echo "deps: install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
