#!/bin/sh
# Runs the Java API's registry, watch and prefs listener tests over the
# ZooKeeper store, in a chroot of their own on the test run's server, as
# ../junit.sh runs them (-Xcheck:jni, any "WARNING in native method" fails);
# kvt (LAUNCHER) makes the other process's changes on the same server.
# usage: junit_zk.sh JAVA CLASS_PATH NATIVE_LIBRARY HOSTS_FILE LAUNCHER KVT_JAR
set -u
exec sh "$(dirname "$0")/../junit.sh" "$1" "$2" "$3" "$5" "$6" "zk://$(cat "$4")/kvt-junit/$$" \
  kestro.tav.mgmt.registry.RegistryTest kestro.tav.mgmt.registry.WatchTest \
  kestro.tav.mgmt.prefs.PrefsListenerTest
