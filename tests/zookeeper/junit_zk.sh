#!/bin/sh
# Runs the Java API's JUnit tests over the ZooKeeper store, in a chroot of
# their own on the test run's server, in a JVM with -Xcheck:jni; any
# "WARNING in native method" fails.
# usage: junit_zk.sh JAVA CLASS_PATH NATIVE_LIBRARY HOSTS_FILE
set -u
java=$1 class_path=$2 library=$3 hosts=$(cat "$4")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
KVT_REGISTRY="zk://$hosts/kvt-junit/$$" "$java" -Xcheck:jni -Dkvt.native.library="$library" \
  -jar /usr/share/java/junit-platform-console-standalone.jar \
  --class-path "$class_path" --select-class kestro.tav.mgmt.registry.RegistryTest \
  --fail-if-no-tests --disable-banner --disable-ansi-colors --details=tree >"$work/out.txt" 2>&1
status=$?
cat "$work/out.txt"
if grep -q "WARNING in native method" "$work/out.txt"; then
  echo "the JVM warned about a native method"
  exit 1
fi
exit $status
