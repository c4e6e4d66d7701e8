#!/bin/sh
# Runs the JUnit tests through the console launcher in a JVM with
# -Xcheck:jni, on a store of their own (a new file, or STORE: a location such
# as mem:); only the classes CLASS... when given; any "WARNING in native
# method" fails.
# usage: junit.sh JAVA CLASS_PATH NATIVE_LIBRARY LAUNCHER KVT_JAR [STORE [CLASS...]]
set -u
java=$1 class_path=$2 library=$3 launcher=$4 kvt_jar=$5 store=${6:-}
select=--scan-class-path
if [ $# -gt 6 ]; then
  shift 6
  select=
  for class in "$@"; do select="$select --select-class $class"; done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2086 # $select is one option or options with their classes
KVT_REGISTRY="${store:-$work/registry.db}" "$java" -Xcheck:jni -Dkvt.native.library="$library" \
  -Dkvt.launcher="$launcher" -Dkvt.jar="$kvt_jar" -jar /usr/share/java/junit-platform-console-standalone.jar \
  --class-path "$class_path" $select --fail-if-no-tests --disable-banner --disable-ansi-colors \
  --details=tree >"$work/out.txt" 2>&1
status=$?
cat "$work/out.txt"
if grep -q "WARNING in native method" "$work/out.txt"; then
  echo "the JVM warned about a native method"
  exit 1
fi
exit $status
