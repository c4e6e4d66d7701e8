#!/bin/sh
# Makes the .deb, checks that it declares its Debian dependencies, unpacks it
# into a temporary root and runs kvt from there.
# usage: package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for need in libsqlite3-0 libpicocli-java libjackson2-databind-java openjdk-17-jre-headless; do
  echo "$depends" | grep -q "$need" || { echo "missing dependency $need"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
kvt="$work/root/usr/bin/kvt"
store="$work/registry.db"
"$kvt" --registry "$store" set SYSTEM.packaged.value "from the package"
[ "$("$kvt" --registry "$store" get SYSTEM.packaged.value)" = "from the package" ]
"$kvt" --registry "$store" tree SYSTEM | grep -q packaged
[ -f "$work/root/usr/share/bash-completion/completions/kvt" ]
[ -f "$work/root/usr/include/kvt/platform/prkvt.h" ]
echo "the packaged kvt works"
