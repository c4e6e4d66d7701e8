#!/bin/bash
# Makes the two .deb packages and checks them: lintian reports no error; each
# package has its own description; the dependencies name the package of every
# library a binary of kvtnative needs; libraries in the multiarch directory,
# the JNI library in its jni/ directory, no search path in any binary; no path
# of the build or source tree inside any file. Then the man page (zk://
# locations, every KVT_ variable the code reads, a SEE ALSO that the package
# ships), a staged `cmake --install` against which examples/registry_tree.c
# builds with the pkg-config flags and with the CMake package, and the
# packages as installed into /usr (a private mount namespace over the real
# system): kvt and the example start without one failed open.
# usage: package_test.sh BUILD_DIR [SOURCE_DIR]
set -eu
build=$(cd "$1" && pwd)
source=$(cd "${2:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
triplet=$(gcc -print-multiarch)

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
runtime=$(ls "$work"/out/kvtnative_*.deb)
dev=$(ls "$work"/out/kvtnative-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)

# lintian: errors fail; the warnings left are explained in docs/packages.md.
lintian_status=0
lintian --tag-display-limit 0 "$runtime" "$dev" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors (or did not run: status $lintian_status)"

# Descriptions: each its own synopsis and text.
[ "$(dpkg-deb -f "$runtime" Description)" != "$(dpkg-deb -f "$dev" Description)" ] ||
  fail "both packages have one description"
dpkg-deb -f "$dev" Description | head -1 | grep -q 'development files' ||
  fail "kvtnative-dev's synopsis does not say what it holds"
dev_depends=$(dpkg-deb -f "$dev" Depends)
[ "$dev_depends" = "kvtnative (= $version)" ] || fail "kvtnative-dev does not pin kvtnative $version"

mkdir "$work/root"
dpkg-deb -x "$runtime" "$work/root"
dpkg-deb -c "$runtime" | awk '{print $6}' | sed 's|^\./||' >"$work/runtime.list"
dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./||' >"$work/dev.list"
for f in usr/share/doc/kvtnative/copyright usr/share/doc/kvtnative/changelog.gz \
         usr/share/man/man1/kvt.1.gz usr/share/bash-completion/completions/kvt usr/bin/kvt \
         usr/share/java/kvt.jar usr/lib/$triplet/jni/libkvtnative.so \
         usr/lib/$triplet/libprkvt.so.0 usr/lib/$triplet/libkvtplatform.so.0; do
  grep -q -x "$f" "$work/runtime.list" || fail "kvtnative lacks $f"
done
for f in usr/share/doc/kvtnative-dev/copyright usr/include/kvt/platform/prkvt.h \
         usr/include/kvt/platform/export.h usr/lib/$triplet/pkgconfig/prkvt.pc \
         usr/lib/$triplet/cmake/kvt/kvt-config.cmake usr/lib/$triplet/libprkvt.so; do
  grep -q -x "$f" "$work/dev.list" || fail "kvtnative-dev lacks $f"
done
grep -E '^usr/lib/[^/]+\.so' "$work/runtime.list" "$work/dev.list" &&
  fail "libraries outside the multiarch directory"
grep -q 'include/' "$work/runtime.list" && fail "kvtnative holds headers"
# Every plain jar name is a link to the versioned jar of this version, and a
# pom built by java/ lies in the Maven layout beside a link to its jar.
while read -r jar; do
  [ -L "$work/root/$jar" ] || continue
  target=$(readlink "$work/root/$jar")
  [ "$target" = "$(basename "${jar%.jar}")-$version.jar" ] && [ -f "$work/root/usr/share/java/$target" ] ||
    fail "$jar leads to $target, not to its jar of version $version"
done < <(grep '^usr/share/java/[^/]*\.jar$' "$work/runtime.list")
while read -r pom; do
  jar=${pom%.pom}.jar
  grep -q -x "$jar" "$work/runtime.list" || fail "$pom has no jar beside it"
  [ -f "$work/root/$(dirname "$jar")/$(readlink "$work/root/$jar")" ] || fail "$jar leads nowhere"
done < <(grep '^usr/share/maven-repo/.*\.pom$' "$work/runtime.list" || true)

# The copy of the JNI library inside kvt.jar is the packaged one, stripped.
if command -v jar >/dev/null; then
  jarred=$(jar tf "$work/root/usr/share/java/kvt.jar" | grep '/libkvtnative\.so$' || true)
  if [ -n "$jarred" ]; then
    mkdir "$work/jar" && (cd "$work/jar" && jar xf "$work/root/usr/share/java/kvt.jar" "$jarred")
    cmp -s "$work/jar/$jarred" "$work/root/usr/lib/$triplet/jni/libkvtnative.so" ||
      fail "kvt.jar carries another libkvtnative.so than LIBDIR/jni"
    rm -rf "$work/jar"
  fi
fi

dpkg-deb -x "$dev" "$work/root"
if grep -r -l -a -F -e "$build" -e "$source" "$work/root"; then
  fail "the files above hold a path of the build or source tree"
fi

# Dependencies: every library that a binary of kvtnative needs, or names to
# load at run time (libcrypto for the ZooKeeper store's secret), is in the
# package or in a package that kvtnative depends on.
depends=$(dpkg-deb -f "$runtime" Depends)
echo "kvtnative Depends: $depends"
depends_names=" $(echo "$depends" | sed -E 's/\([^)]*\)//g; s/[|,]/ /g' | tr -s ' ') "
while read -r elf; do
  for lib in $({ readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
                 strings -a "$elf" | grep -E '^lib[A-Za-z0-9_+.-]*\.so\.[0-9][0-9.]*$'; } | sort -u); do
    [ -e "$work/root/usr/lib/$triplet/$lib" ] && continue
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
    [ -n "$path" ] || fail "$lib (needed by $elf) is not on this system"
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path") ||
      fail "no package holds $path"
    owner=${owner%%:*}
    [[ "$depends_names" == *" $owner "* ]] || fail "$elf needs $lib of $owner; Depends lacks it"
  done
  readelf -d "$elf" | grep -q -E 'RPATH|RUNPATH' && fail "$elf carries a library search path"
done < <(find "$work/root" -type f \( -name '*.so*' -o -path '*/bin/*' \) -exec sh -c \
           'head -c4 "$1" | grep -q ELF && echo "$1"' _ {} \;)

# The man page: zk:// locations, every KVT_ variable the code reads, and the
# documentation it points to is in the package.
man=$(zcat "$work/root/usr/share/man/man1/kvt.1.gz")
echo "$man" | grep -q 'zk://' || fail "the man page never mentions zk:// locations"
for var in $(grep -r -h -o -E '"KVT_[A-Z_]+"' --include='*.cc' --include='*.c' --include='*.h' \
               --include='*.java' "$source"/{registry,services,tools,bridge,natives,util,java} |
             tr -d '"' | sort -u); do
  echo "$man" | grep -q -F "$var" || fail "the man page does not describe $var"
done
see_also=$(echo "$man" | sed -n '/^\.SH SEE ALSO/,/^\.SH/p' | grep -o '/usr/share/doc/[^ ]*' | sed 's/[.,]$//')
[ -n "$see_also" ] || fail "the man page's SEE ALSO names no installed file"
for f in $see_also; do
  [ -f "$work/root$f" ] || fail "the man page names $f, which the packages do not ship"
done
man -l "$work/root/usr/share/man/man1/kvt.1.gz" 2>/dev/null | grep -q 'read and change the cluster registry' ||
  fail "the man page does not render"

# A staged install: the example builds with prkvt.pc's flags and with the
# CMake package, and runs on a store of its own.
stage="$work/stage"
cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
example="$source/examples/registry_tree.c"
export PKG_CONFIG_PATH="$stage/lib/$triplet/pkgconfig"
cc -Wall -Wextra -Werror "$example" $(pkg-config --cflags --libs prkvt) -o "$work/tree-pc" ||
  fail "the example does not build with pkg-config --cflags --libs prkvt"
mkdir "$work/cmake-example"
cat >"$work/cmake-example/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(registry_tree C)
find_package(kvt REQUIRED)
add_executable(registry_tree "$example")
target_compile_options(registry_tree PRIVATE -Wall -Wextra -Werror)
target_link_libraries(registry_tree PRIVATE kvt::prkvt)
EOF
cmake -S "$work/cmake-example" -B "$work/cmake-example/build" -DCMAKE_PREFIX_PATH="$stage" \
  >"$work/example.log" 2>&1 && cmake --build "$work/cmake-example/build" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build with find_package(kvt)"; }
export KVT_REGISTRY="$work/staged.db"
for program in "$work/tree-pc" "$work/cmake-example/build/registry_tree"; do
  LD_LIBRARY_PATH="$stage/lib/$triplet" "$program" --demo | grep -q demo || fail "$program does not run"
done
# Outside the loader's directories the installed kvt finds its libraries
# through its own relative search path.
if readelf -d "$stage/bin/kvt" | grep -q RUNPATH; then
  "$stage/bin/kvt" tree SYSTEM
else
  LD_LIBRARY_PATH="$stage/lib/$triplet" "$stage/bin/kvt" tree SYSTEM
fi | grep -q demo || fail "the staged kvt does not read the example's keys"

# The packages as installed: their files over /usr in a private mount
# namespace with its own loader cache. kvt and the example built there with
# plain `cc ... $(pkg-config --cflags --libs prkvt)` start without a failed
# open.
if ! unshare -m true 2>/dev/null; then
  echo "SKIP: no mount namespace here; the installed layout is not checked"
  echo "the packages work"
  exit 0
fi
export KVT_REGISTRY="$work/installed.db" work example
unshare -m bash -eu -c '
  mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr" /usr
  ldconfig -C "$work/ld.so.cache" && mount --bind "$work/ld.so.cache" /etc/ld.so.cache
  kvt=/usr/bin/kvt
  $kvt set SYSTEM.packaged.value "from the package"
  [ "$($kvt get SYSTEM.packaged.value)" = "from the package" ]
  $kvt --version | grep -q "kvt '"$version"'"
  cc -Wall -Wextra -Werror "$example" $(pkg-config --cflags --libs prkvt) -o "$work/tree-installed"
  "$work/tree-installed" | grep -q packaged
  # A Java tool with only the installed jar on its class path: the JVM finds
  # the JNI library in LIBDIR/jni on its own java.library.path.
  if command -v java >/dev/null && [ -f /usr/share/java/kvt.jar ]; then
    printf "%s\n" "public class Probe { public static void main(String[] a) throws Exception {" \
      "  try (var r = kestro.tav.mgmt.registry.Registry.open()) {" \
      "    System.out.println(r.get(\"SYSTEM.packaged.value\").orElse(\"none\")); } } }" \
      >"$work/Probe.java"
    out=$(java -Xcheck:jni -cp /usr/share/java/kvt.jar "$work/Probe.java" 2>&1)
    echo "$out"
    [ "$out" = "from the package" ] || { echo "FAIL: the Java API from the installed jar"; exit 1; }
  fi
  for run in "$kvt get SYSTEM.packaged.value" "$work/tree-installed"; do
    strace -f -e trace=open,openat -o "$work/opens" $run >/dev/null
    if grep -E "\.so[.0-9]*\".*= -1" "$work/opens"; then
      echo "FAIL: $run: failed opens while loading libraries"; exit 1
    fi
  done
' || fail "the installed packages"
echo "the packages work"
