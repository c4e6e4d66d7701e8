#!/bin/sh
# The jars as modules: a program that requires kestro.tav.mgmt.registry is
# linked by jlink into a run-time image with the registry's three modules, and
# runs there with -Xcheck:jni on a store of its own (trace on, to the trace
# module). Any "WARNING in native method" fails.
# usage: jlink_test.sh JAVA_HOME NATIVE_LIBRARY VERSION KVT_JAR KVT_PREFS_JAR KVT_TRACE_JAR
set -u
jdk=$1 library=$2 version=$3 kvt=$4 prefs=$5 trace=$6
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}
modules="$kvt:$prefs:$trace"
"$jdk/bin/javac" --release 17 -Xlint:all -Werror --module-path "$modules" -d "$work/classes" \
  "$here/module-info.java" "$here/kvttest/jlink/Main.java" || fail "javac"
"$jdk/bin/jar" --create --file "$work/app.jar" --main-class kvttest.jlink.Main -C "$work/classes" . ||
  fail "jar"
"$jdk/bin/jlink" --module-path "$jdk/jmods:$modules:$work/app.jar" \
  --add-modules kvttest.jlink,kestro.tav.mgmt.prefs,kestro.tav.mgmt.trace \
  --no-header-files --no-man-pages --output "$work/image" || fail "jlink"
"$work/image/bin/java" --list-modules >"$work/modules.txt" || fail "java --list-modules"
for module in kestro.tav.mgmt.registry kestro.tav.mgmt.prefs kestro.tav.mgmt.trace; do
  grep -qx "$module@$version" "$work/modules.txt" || fail "$module@$version is not in the image"
done
KVT_REGISTRY="$work/registry.db" HOME="$work" "$work/image/bin/java" -Xcheck:jni \
  -Dkvt.native.library="$library" --add-modules kestro.tav.mgmt.trace -m kvttest.jlink \
  >"$work/out.txt" 2>&1
status=$?
cat "$work/out.txt"
grep -q "WARNING in native method" "$work/out.txt" && fail "the JVM warned about a native method"
grep -q "kestro.tav.mgmt.trace.Trace out" "$work/out.txt" &&
  grep -q "initializeKVTLevel: NEW prkvt_init retval = 0" "$work/out.txt" ||
  fail "no trace through the trace module"
[ $status -eq 0 ] && grep -q "^jlink image: ok$" "$work/out.txt" || fail "exit status $status"
