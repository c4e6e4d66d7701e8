// The store on a ZooKeeper ensemble (see zk_store.cc and docs/zookeeper.md).
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_STORE_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_STORE_H

#include <zookeeper/zookeeper.h>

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

// The id of the server session a store of this backend has now (for tests
// that end it); zero for another store.
clientid_t zookeeper_session_id(store &s);

}  // namespace kvt::registry

#endif
