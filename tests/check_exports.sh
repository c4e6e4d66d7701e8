#!/bin/sh
# The JNI library exports the natives and nothing else: every defined dynamic
# symbol is a native of KVTNative that the generated header declares.
# usage: check_exports.sh LIBRARY HEADER
set -eu
lib=$1 header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$exported" ] || { echo "nothing exported"; exit 1; }
status=0
for sym in $exported; do
  case $sym in
    Java_kestro_tav_mgmt_nativesystem_KVTNative_*)
      grep -q "$sym" "$header" ||
        { echo "exported but not declared: $sym"; status=1; } ;;
    *) echo "exported beyond the natives: $sym"; status=1 ;;
  esac
done
echo "$(echo "$exported" | wc -l) natives exported"
exit $status
