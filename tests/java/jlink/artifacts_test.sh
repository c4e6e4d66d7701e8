#!/bin/sh
# What the build leaves for a Maven repository and the Debian Java layout, for
# each of kvt, kvt-trace and kvt-prefs: <artifact>-<version>.jar with the plain
# <artifact>.jar a link to it, the version in its manifest and its module, a pom
# that Maven reads with the coordinates kestro.tav:<artifact>:<version>, a
# sources jar with every class's source, a Javadoc jar.
# usage: artifacts_test.sh JAVA_HOME MVN DIR VERSION
set -u
jdk=$1 mvn=$2 dir=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# artifact, module, packages
check() {
  a=$1 module=$2
  shift 2
  jar=$dir/$a-$version.jar
  [ -f "$jar" ] || { fail "$jar is missing"; return; }
  [ "$(readlink "$dir/$a.jar")" = "$a-$version.jar" ] || fail "$a.jar is not a link to $a-$version.jar"
  unzip -p "$jar" META-INF/MANIFEST.MF | tr -d '\r' >"$work/manifest"
  grep -qx "Implementation-Title: $a" "$work/manifest" || fail "$a: the manifest's title"
  grep -qx "Implementation-Version: $version" "$work/manifest" || fail "$a: the manifest's version"
  "$jdk/bin/jar" --describe-module --file "$jar" >"$work/module" || fail "$a: no module"
  head -n 1 "$work/module" | grep -q "^$module@$version " || fail "$a: module $(head -n 1 "$work/module")"
  for package in "$@"; do
    grep -qx "exports $package" "$work/module" || fail "$a: $package is not exported"
  done

  pom=$dir/$a-$version.pom
  if ! (cd "$work" && "$mvn" -o -q -B -Dstyle.color=never -Dmaven.repo.local="$work/m2" \
    -f "$pom" validate) >"$work/mvn.txt" 2>&1; then
    cat "$work/mvn.txt"
    fail "$a: Maven refuses $pom"
  fi
  coordinates=$(xmllint --xpath "concat(/*[local-name()='project']/*[local-name()='groupId'],':',\
/*[local-name()='project']/*[local-name()='artifactId'],':',\
/*[local-name()='project']/*[local-name()='version'])" "$pom")
  [ "$coordinates" = "kestro.tav:$a:$version" ] || fail "$a: the pom's coordinates are $coordinates"

  unzip -Z1 "$dir/$a-$version-sources.jar" >"$work/sources" || fail "$a: no sources jar"
  unzip -Z1 "$jar" | grep '\.class$' | grep -v '\$' | sed 's/\.class$/.java/' |
    while read -r source; do
      grep -qx "$source" "$work/sources" || echo "$source"
    done >"$work/missing"
  [ -s "$work/missing" ] && fail "$a: sources missing: $(cat "$work/missing")"
  unzip -Z1 "$dir/$a-$version-javadoc.jar" >"$work/javadoc" || fail "$a: no Javadoc jar"
  grep -qx "index.html" "$work/javadoc" && grep -q "^$module/module-summary.html$" "$work/javadoc" ||
    fail "$a: the Javadoc jar has no index or no page of $module"
}

check kvt kestro.tav.mgmt.registry kestro.tav.mgmt.registry kestro.tav.mgmt.nativesystem
check kvt-trace kestro.tav.mgmt.trace kestro.tav.mgmt.trace
check kvt-prefs kestro.tav.mgmt.prefs kestro.tav.mgmt.prefs
grep -q "<artifactId>kvt</artifactId>" "$dir/kvt-prefs-$version.pom" ||
  fail "kvt-prefs: the pom does not depend on kvt"
[ $failed -eq 0 ] && echo "artifacts: ok"
exit $failed
