#!/bin/sh
# Makes the two .deb packages, checks their versioned dependencies and their
# files (no path of the build or source tree inside any of them), unpacks
# them into a temporary root and runs kvt, the man page and the pkg-config
# file from there.
# usage: package_test.sh BUILD_DIR [SOURCE_DIR]
set -eu
build=$(cd "$1" && pwd)
source=${2:-$(cd "$(dirname "$0")/.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
runtime=$(ls "$work"/out/kvtnative_*.deb)
dev=$(ls "$work"/out/kvtnative-dev_*.deb)
fail() { echo "$*"; exit 1; }

depends=$(dpkg-deb -f "$runtime" Depends)
echo "kvtnative Depends: $depends"
for need in "libc6 (>=" "libstdc++6 (>=" "libsqlite3-0 (>="; do
  echo "$depends" | grep -qF "$need" || fail "kvtnative: no versioned dependency $need"
done
echo "$depends" | grep -q -i -E 'picocli|jackson' && fail "kvtnative still depends on Java libraries"
version=$(dpkg-deb -f "$runtime" Version)
dev_depends=$(dpkg-deb -f "$dev" Depends)
echo "kvtnative-dev Depends: $dev_depends"
[ "$dev_depends" = "kvtnative (= $version)" ] || fail "kvtnative-dev does not pin kvtnative $version"

dpkg-deb -x "$runtime" "$work/root"
# The sixth field: the path, also of a link (its target follows).
dpkg-deb -c "$dev" | awk '{print $6}' >"$work/dev.list"
dpkg-deb -c "$runtime" | awk '{print $6}' >"$work/runtime.list"
for f in usr/share/doc/kvtnative/copyright usr/share/doc/kvtnative/changelog.Debian.gz \
         usr/share/man/man1/kvt.1.gz usr/share/bash-completion/completions/kvt usr/bin/kvt \
         usr/share/java/kvt.jar; do
  grep -q "^\./$f\$" "$work/runtime.list" || fail "kvtnative lacks $f"
done
for f in usr/share/doc/kvtnative-dev/copyright usr/share/doc/kvtnative-dev/changelog.Debian.gz \
         usr/include/kvt/platform/prkvt.h; do
  grep -q "^\./$f\$" "$work/dev.list" || fail "kvtnative-dev lacks $f"
done
grep -q 'pkgconfig/prkvt.pc$' "$work/dev.list" || fail "kvtnative-dev lacks prkvt.pc"
grep -q 'cmake/kvt/kvt-config.cmake$' "$work/dev.list" || fail "kvtnative-dev lacks the CMake package"
grep -q 'include/' "$work/runtime.list" && fail "kvtnative holds headers"
grep -q 'kvt-cli' "$work/runtime.list" && fail "kvtnative still holds kvt-cli.jar"

dpkg-deb -x "$dev" "$work/root"
if grep -r -l -a -F -e "$build" -e "$source" "$work/root"; then
  fail "the files above hold a path of the build or source tree"
fi

kvt="$work/root/usr/bin/kvt"
store="$work/registry.db"
"$kvt" --registry "$store" set SYSTEM.packaged.value "from the package"
[ "$("$kvt" --registry "$store" get SYSTEM.packaged.value)" = "from the package" ]
"$kvt" --registry "$store" tree SYSTEM | grep -q packaged
"$kvt" --version | grep -q "kvt $version"
man -l "$work/root/usr/share/man/man1/kvt.1.gz" 2>/dev/null | grep -q 'read and change the cluster registry' ||
  fail "the man page does not render"
pc=$(ls "$work"/root/usr/lib/*/pkgconfig/prkvt.pc "$work"/root/usr/lib/pkgconfig/prkvt.pc 2>/dev/null | head -1)
include=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags prkvt | sed 's/^ *-I//; s/ *$//')
[ "$(realpath "$include")" = "$work/root/usr/include/kvt" ] ||
  fail "prkvt.pc does not point into its own prefix: $include"
echo "the packages work"
