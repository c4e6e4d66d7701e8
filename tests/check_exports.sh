#!/bin/sh
# The JNI library exports the natives and nothing else: every defined dynamic
# symbol is a native of KVTNative or of the Registry binding (RegistryNative)
# that its generated header declares. It stands alone: it needs none of the
# project's other shared libraries (the client and the services are inside).
# usage: check_exports.sh LIBRARY KVTNATIVE_HEADER REGISTRY_NATIVE_HEADER
set -eu
lib=$1 header=$2 registry_header=$3
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
[ -n "$exported" ] || { echo "nothing exported"; exit 1; }
status=0
natives=0 binding=0
for sym in $exported; do
  case $sym in
    Java_kestro_tav_mgmt_nativesystem_KVTNative_*)
      natives=$((natives + 1))
      grep -q "$sym" "$header" ||
        { echo "exported but not declared: $sym"; status=1; } ;;
    Java_kestro_tav_mgmt_registry_RegistryNative_*)
      binding=$((binding + 1))
      grep -q "$sym" "$registry_header" ||
        { echo "exported but not declared: $sym"; status=1; } ;;
    *) echo "exported beyond the natives: $sym"; status=1 ;;
  esac
done
for sym in $(grep -o 'Java_kestro_tav_mgmt_[A-Za-z_]*' "$header" "$registry_header" | cut -d: -f2); do
  echo "$exported" | grep -qx "$sym" || { echo "declared but not exported: $sym"; status=1; }
done
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for so in $needed; do
  case $so in
    libprkvt.so*|libkvtplatform.so*) echo "needs $so: the library does not stand alone"; status=1 ;;
  esac
done
echo "$natives natives of KVTNative and $binding of RegistryNative exported; needs: $(echo $needed)"
exit $status
