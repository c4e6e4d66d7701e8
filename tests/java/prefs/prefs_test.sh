#!/bin/sh
# The java.util.prefs backend from programs that use java.util.prefs alone, in
# JVMs with -Xcheck:jni on a store of their own: one JVM writes (the factory
# named by its property), a second reads (the factory found as a service),
# kvt finds the entries at their documented keys, another user is refused the
# system tree (the modules on the module path), and a store that cannot be
# opened fails with BackingStoreException; changes refused at exit are
# reported on standard error. Any "WARNING in native method" fails.
# The store: a file of its own, or with ZK_HOSTS_FILE (the hosts of a running
# ZooKeeper server) a chroot of its own there.
# usage: prefs_test.sh JAVA KVT NATIVE_LIBRARY PREFS_JARS CHECK_JAR
set -u
java=$1 kvt=$2 library=$3 jars=$4 check_jar=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/store" "$work/home"
export KVT_REGISTRY="$work/store/registry.db" HOME="$work/home"
atomic=true
if [ -n "${ZK_HOSTS_FILE:-}" ]; then
  KVT_REGISTRY="zk://$(cat "$ZK_HOSTS_FILE")/kvt-prefs/$$"
fi
echo "store: $KVT_REGISTRY"
factory=-Djava.util.prefs.PreferencesFactory=kestro.tav.mgmt.prefs.RegistryPreferencesFactory
# Should the JDK's own backend be taken by mistake, it writes here, not in HOME.
jdk="-Djava.util.prefs.userRoot=$work/jdk-user -Djava.util.prefs.systemRoot=$work/jdk-system"
failed=0

# step: the PrefsCheck step; the rest: what comes before the class.
run() {
  step=$1
  shift
  "$@" PrefsCheck $step >"$work/out.txt" 2>&1
  status=$?
  cat "$work/out.txt"
  if [ $status -ne 0 ] || ! grep -q "^prefs $step: ok$" "$work/out.txt"; then
    echo "FAILED: the $step step (exit status $status)"
    failed=1
  fi
  if grep -q "WARNING in native method" "$work/out.txt"; then
    echo "FAILED: the JVM warned about a native method in the $step step"
    failed=1
  elif [ "$step" = write ] || [ "$step" = read ] && grep -q "WARNING" "$work/out.txt"; then
    echo "FAILED: a warning in the $step step"
    failed=1
  fi
}

# expect KEY VALUE: kvt reads VALUE at KEY.
expect() {
  got=$("$kvt" get "$1" 2>&1)
  if [ "$got" != "$2" ]; then
    echo "FAILED: kvt get $1: $got"
    failed=1
  fi
}

run write "$java" -Xcheck:jni -Dkvt.native.library="$library" -Dkvt.command="$kvt" $jdk \
  -Dprefs.check.atomic=$atomic "$factory" -cp "$jars:$check_jar"
user=SYSTEM.java.prefs.user.$(id -un)
expect "$user.kvt-prefs-test.=greeting" "hello again"
expect "$user.kvt-prefs-test.=unflushed" "written at exit"
expect "$user.kvt-prefs-test.names.a%2Eb.=a%2Eb" "a.b"
expect "$user.kvt-prefs-test.names.=%20sp%20ace%20" "value of  sp ace "
expect SYSTEM.java.prefs.system.kvt-prefs-test.=setting "system-wide"
[ -e "$work/jdk-user" ] || [ -e "$work/jdk-system" ] && { echo "FAILED: the JDK's backend wrote"; failed=1; }

run read "$java" -Xcheck:jni -Dkvt.native.library="$library" -Dkvt.command="$kvt" $jdk \
  -cp "$jars:$check_jar"

if [ "$(id -u)" -eq 0 ]; then
  # nobody runs copies that it can read, on the shared store.
  mkdir "$work/rt"
  module_path=""
  for jar in $(echo "$jars" | tr : ' '); do
    cp "$jar" "$work/rt/"
    module_path="$module_path${module_path:+:}$work/rt/$(basename "$jar")"
  done
  cp "$check_jar" "$work/rt/check.jar"
  for lib in "$library" $(ldd "$library" | awk '/libprkvt|libkvtplatform/ { print $3 }'); do
    cp "$lib" "$work/rt/"
  done
  chmod -R a+rX "$work/rt" "$work"
  chmod a+rwx "$work/store" "$work/home"
  chmod a+rw "$work"/store/* 2>/dev/null
  run denied env LD_LIBRARY_PATH="$work/rt" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$java" -Xcheck:jni -Dkvt.native.library="$work/rt/$(basename "$library")" $jdk \
    --module-path "$module_path" --add-modules kestro.tav.mgmt.prefs -cp "$work/rt/check.jar"
  if ! grep -q "WARNING: preferences not written at exit: cannot write SYSTEM.java.prefs.system" \
    "$work/out.txt"; then
    echo "FAILED: the change refused at exit is not logged"
    failed=1
  fi
  # A privileged process opens no store that others can write.
  chmod go-w "$work/store" "$work"/store/* 2>/dev/null
  expect SYSTEM.java.prefs.user.nobody.kvt-prefs-test.=mine "yes"
  expect SYSTEM.java.prefs.system.kvt-prefs-test.=setting "system-wide"
fi

KVT_REGISTRY="/proc/kvt-prefs-none/registry.db" run unavailable "$java" -Xcheck:jni \
  -Dkvt.native.library="$library" $jdk -cp "$jars:$check_jar"
if ! grep -q "WARNING: preferences not written at exit: cannot open the registry" "$work/out.txt"
then
  echo "FAILED: the change that waits at exit without a store is not logged"
  failed=1
fi
exit $failed
