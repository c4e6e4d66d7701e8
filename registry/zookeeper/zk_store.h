// The store on a ZooKeeper ensemble (see zk_store.cc and docs/zookeeper.md).
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_STORE_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_STORE_H

#include <memory>
#include <string>

#include "registry/store.h"

namespace kvt::registry {

// Opens the store at location (zk://host:port[,host:port...][/chroot]),
// creating it with SYSTEM owned by system_owner when the chroot does not
// exist. Throws store_error.
std::unique_ptr<store> open_zookeeper_store(const std::string &location,
                                            const sec_attr &system_owner,
                                            const open_options &options);

}  // namespace kvt::registry

#endif
