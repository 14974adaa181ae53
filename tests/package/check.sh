#!/usr/bin/env bash
# Builds the Debian packages (the package preset and cpack) and checks them as a user gets them:
#  - the runtime package holds exactly the two shared libraries and their SONAME links, the
#    development package exactly every public header, the CMake package files, the pkg-config
#    file and the .so links; nothing else (no tests, no examples, no static archives), and no
#    path in both;
#  - the development package depends on the runtime package of its own version, and the
#    runtime package declares its libraries (shlibs) for the packages built against it;
#  - both unpacked into a scratch root, a host builds and runs against that tree through CMake
#    and through pkg-config, with the checks of tests/consumer/check.sh.
#
# Usage: tests/package/check.sh [--no-build]   (--no-build: check the packages built already)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
top=$(pwd)
packages=$top/build/package/packages

if [ "${1:-}" != --no-build ]; then
  echo "== build the packages"
  rm -rf "$packages"
  cmake --preset package >/dev/null
  cmake --build --preset package -j "${JOBS:-8}" >/dev/null
  cpack --preset package >/dev/null
fi

version=$(sed -n 's/^project(tarnix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
runtime_deb=$packages/libtarnix${major}_${version}-1_${arch}.deb
dev_deb=$packages/libtarnix-dev_${version}-1_${arch}.deb

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "package check: FAILED: $*" >&2
  failures=$((failures + 1))
}

for deb in "$runtime_deb" "$dev_deb"; do
  [ -f "$deb" ] || { echo "package check: $deb was not built; found: $(ls "$packages" 2>&1)" >&2; exit 1; }
done

# The files (and links) of a package, one path a line without the leading ".", sorted.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' | sort; }

# Compares a package's paths with the expected list: names both the missing and the unexpected.
expect_exactly() {
  local deb=$1 expected=$2 name
  name=$(basename "$deb")
  contents "$deb" >"$work/actual"
  sort <<<"$expected" >"$work/expected"
  local missing unexpected
  missing=$(comm -13 "$work/actual" "$work/expected")
  unexpected=$(comm -23 "$work/actual" "$work/expected")
  [ -z "$missing" ] || fail "$name lacks: $(tr '\n' ' ' <<<"$missing")"
  [ -z "$unexpected" ] || fail "$name holds unexpected files: $(tr '\n' ' ' <<<"$unexpected")"
}

echo "== contents"
libdir=/usr/lib/$multiarch
expect_exactly "$runtime_deb" "$libdir/libtarnix.so.$version
$libdir/libtarnix.so.$major
$libdir/libtarnix-platform.so.$version
$libdir/libtarnix-platform.so.$major"

headers=$(cd include && find tarnix -maxdepth 1 -name '*.h' | sed 's|^|/usr/include/|')
expect_exactly "$dev_deb" "$headers
$libdir/libtarnix.so
$libdir/libtarnix-platform.so
$libdir/cmake/tarnix/tarnixConfig.cmake
$libdir/cmake/tarnix/tarnixConfigVersion.cmake
$libdir/cmake/tarnix/tarnixTargets.cmake
$libdir/cmake/tarnix/tarnixTargets-release.cmake
$libdir/pkgconfig/tarnix.pc"

# The links point where they should, the libraries are shared objects with their SONAME.
# The listings are read whole first: `grep -q` on a pipe stops reading at its first match, and
# under pipefail the listing's SIGPIPE then failed the check at random.
runtime_listing=$(dpkg-deb -c "$runtime_deb")
dev_listing=$(dpkg-deb -c "$dev_deb")
grep -q " \./usr/lib/$multiarch/libtarnix\.so\.$major -> libtarnix\.so\.$version\$" <<<"$runtime_listing" ||
  fail "libtarnix.so.$major does not point at libtarnix.so.$version"
grep -q " \./usr/lib/$multiarch/libtarnix\.so -> libtarnix\.so\.$major\$" <<<"$dev_listing" ||
  fail "libtarnix.so does not point at libtarnix.so.$major"

echo "== control fields"
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$dev_deb" Depends)" = "libtarnix$major (= $version-1)" ] ||
  fail "libtarnix-dev depends on '$(field "$dev_deb" Depends)', not on libtarnix$major (= $version-1)"
grep -q 'libstdc++6' <<<"$(field "$runtime_deb" Depends)" ||
  fail "libtarnix$major does not depend on the C++ runtime: '$(field "$runtime_deb" Depends)'"
dpkg-deb -e "$runtime_deb" "$work/control"
for lib in libtarnix libtarnix-platform; do
  grep -qx "$lib $major libtarnix$major (>= $version-1)" "$work/control/shlibs" ||
    fail "the runtime package's shlibs file does not declare $lib $major"
done

echo "== a host built against the unpacked packages"
root=$work/root
dpkg-deb -x "$runtime_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
bash tests/consumer/check.sh --installed "$root/usr" cmake Ninja "${CXX:-c++}" ||
  fail "the consumer checks on the unpacked tree"

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures check(s) failed" >&2
  exit 1
fi
echo "package check: $(basename "$runtime_deb") and $(basename "$dev_deb") ok"
