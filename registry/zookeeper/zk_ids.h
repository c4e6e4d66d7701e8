// Key ids, handed out from blocks that each client reserves on the servers
// (%-next), so that an id is never given twice, whatever is deleted.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_IDS_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_IDS_H

#include <cstdint>
#include <mutex>

#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

// Ids handed out from blocks reserved on the servers (never given twice).
class id_blocks {
 public:
  uint64_t allocate(session &s);

 private:
  static constexpr uint64_t kBlock = 1024;
  // Guards next_ and end_; held across the reservation of a new block, for
  // which the threads that need an id then wait (once in kBlock ids).
  std::mutex mutex_;
  uint64_t next_ = 0, end_ = 0;
};

}  // namespace kvt::registry::zk

#endif
