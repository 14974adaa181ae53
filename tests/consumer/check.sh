#!/usr/bin/env bash
# Installs a tarnix build tree into a scratch prefix (or takes a tree installed already, such
# as the unpacked Debian packages), then checks the installed package as a host sees it:
#  - the consumer program builds and runs through find_package(tarnix) and through pkg-config;
#  - libtarnix.so.5 and libtarnix-platform.so.5 carry their SONAMEs;
#  - the libraries export only the public interface: no standard-library instantiations, no
#    internal helpers, and (for the pool library) only names that the public headers declare.
#
# Usage: check.sh CMAKE GENERATOR BUILD_DIR CXX [SANITIZER_FLAGS]
#        check.sh --installed PREFIX CMAKE GENERATOR CXX [SANITIZER_FLAGS]
# The first form installs BUILD_DIR; the second checks the tree found under PREFIX (for the
# packages: the unpacked root's usr/). SANITIZER_FLAGS (a CMake list or blank-separated) are
# used for the consumer too, since an instrumented library needs an instrumented program.
set -euo pipefail

installed=""
if [ "${1:-}" = --installed ]; then
  installed=$2
  shift 2
  set -- "$1" "$2" "" "$3" "${4:-}"
fi
cmake_bin=$1
generator=$2
build=$3
cxx=$4
sanitize=${5:-}
sanitize=${sanitize//;/ }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=${installed:-$work/prefix}
failures=0

fail() {
  echo "check: FAILED: $*" >&2
  failures=$((failures + 1))
}

run_logged() {  # run_logged LOG command...: quiet unless the command fails
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
}

if [ -z "$installed" ]; then
  echo "== install into $prefix"
  run_logged "$work/install.log" "$cmake_bin" --install "$build" --prefix "$prefix"
else
  echo "== installed tree $prefix"
fi

lib=$(find "$prefix" -name libtarnix.so.5 -print -quit)
platform_lib=$(find "$prefix" -name libtarnix-platform.so.5 -print -quit)
[ -n "$lib" ] && [ -n "$platform_lib" ] || { echo "check: libraries not installed" >&2; exit 1; }
libdir=$(dirname "$lib")

echo "== consumer through find_package"
run_logged "$work/configure.log" "$cmake_bin" -G "$generator" -S "$here" -B "$work/cmake-build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
run_logged "$work/build.log" "$cmake_bin" --build "$work/cmake-build"
"$work/cmake-build/tarnix_consumer" || fail "consumer built with find_package"

echo "== consumer through pkg-config"
pc=$(find "$prefix" -name tarnix.pc -print -quit)
[ -n "$pc" ] || { echo "check: tarnix.pc not installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
pc_libdir=$(pkg-config --variable=libdir tarnix)
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$libdir" && pwd -P)" ] ||
  fail "tarnix.pc points at $pc_libdir, not at the installed $libdir"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $sanitize "$here/main.cpp" \
  -o "$work/pkg-config-consumer" $(pkg-config --cflags --libs tarnix)
LD_LIBRARY_PATH=$libdir "$work/pkg-config-consumer" || fail "consumer built with pkg-config"

echo "== SONAMEs"
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p'; }
[ "$(soname "$lib")" = libtarnix.so.5 ] || fail "SONAME of libtarnix is '$(soname "$lib")'"
[ "$(soname "$platform_lib")" = libtarnix-platform.so.5 ] ||
  fail "SONAME of libtarnix-platform is '$(soname "$platform_lib")'"
[ -e "$libdir/libtarnix.so" ] || fail "no libtarnix.so development link"

echo "== exported symbols"
# Defined dynamic symbols, less those that the toolchain adds to every object (sanitizer
# bookkeeping, section bounds).
toolchain_re='^(_init|_fini|_edata|_end|__bss_start|__odr_asan[._].*|_*(asan|ubsan|tsan|sanitizer)_.*)$'
exported() { nm -D --defined-only "$1" | awk '{print $NF}' | grep -v -E "$toolchain_re" || true; }
# Standard-library code by mangled prefix: std:: and __gnu_cxx:: functions, objects, vtables,
# type infos, guard variables and local statics.
std_re='^_Z(T[VIS]|GVZ|Z)?N?[VKRO]*(S[tabsiod]|9__gnu_cxx)'
for l in "$lib" "$platform_lib"; do
  leaked=$(exported "$l" | grep -E "$std_re" | c++filt | head -5 || true)
  [ -z "$leaked" ] || fail "$(basename "$l") exports standard-library code: $leaked"
done

# Helpers that exist in every build and must stay private to their unit.
internal_re='(^| )(warning|s_get_log_base|GetModuleLogBase|s_module_log_base|g_libname|g_libstring|ModuleLogInit|s_module_log_init)\b|tarnix_platform::|anonymous namespace'
for l in "$lib" "$platform_lib"; do
  leaked=$(exported "$l" | c++filt | grep -E "$internal_re" | head -5 || true)
  [ -z "$leaked" ] || fail "$(basename "$l") exports internal names: $leaked"
done

# The platform library exports exactly the platform interface.
platform_re='^(timeget|GetMyThreadID|FreeString|GetInitLogBase|TRCSetLogSink|OventaListLibraries)\(|^(CondVar|TRCLogBase|OventaLibraryName)::'
leaked=$(exported "$platform_lib" | c++filt | grep -v -E "$platform_re" | head -5 || true)
[ -z "$leaked" ] || fail "libtarnix-platform exports more than its interface: $leaked"

# Every symbol of the pool library leads with a name that a public header declares (a class,
# a function or, for member templates, a return type).
header_names=$(sed 's://.*$::' "$top"/include/tarnix/*.h | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
unknown=""
while IFS= read -r sym; do
  lead=$(sed -E 's/^(vtable|typeinfo|typeinfo name|VTT|construction vtable) for //' <<<"$sym" |
    grep -oE '^[A-Za-z_][A-Za-z0-9_]*' || true)
  grep -qxF -- "$lead" <<<"$header_names" || unknown+="$sym; "
done < <(exported "$lib" | c++filt)
[ -z "$unknown" ] || fail "libtarnix exports names that no public header declares: ${unknown:0:500}"

if [ "$failures" -ne 0 ]; then
  echo "check: $failures check(s) failed" >&2
  exit 1
fi
echo "check: installed package ok"
