#!/bin/sh
# Runs the Java API's registry tests over the ZooKeeper store, in a chroot of
# their own on the test run's server, as ../junit.sh runs them (-Xcheck:jni,
# any "WARNING in native method" fails).
# usage: junit_zk.sh JAVA CLASS_PATH NATIVE_LIBRARY HOSTS_FILE
set -u
exec sh "$(dirname "$0")/../junit.sh" "$1" "$2" "$3" "" "" "zk://$(cat "$4")/kvt-junit/$$" \
  kestro.tav.mgmt.registry.RegistryTest
