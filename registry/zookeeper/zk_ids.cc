/*
 * Serves ids from a range in memory, claiming the next range by advancing a shared counter node.
 */
#include "registry/zookeeper/zk_ids.h"

#include <cstdlib>

#include "registry/zookeeper/zk_layout.h"

namespace kvt::registry::zk {

using paths::kNextNode;

uint64_t id_blocks::allocate(session &s) {
  std::lock_guard lock(mutex_);
  if (next_ == end_) {
    retry_on_conflict("reserving key ids", [&] {
      std::string data;
      Stat st{};
      if (s.get(kNextNode, &data, &st) != ZOK)
        throw store_error{PRKVT_E_STORE, "the store has no id counter " + std::string(kNextNode)};
      uint64_t next = std::strtoull(data.c_str(), nullptr, 10);
      // Text without leading digits also parses as 0.
      if (next == 0) throw store_error{PRKVT_E_STORE, "the id counter is damaged"};
      // Conditional on the version read above, so two clients cannot claim one range: 5000 becomes
      // 6024, and this client owns 5000 to 6023.
      auto r = s.write({{write_op::set, kNextNode, std::to_string(next + kBlock), st.version}});
      if (r.rc != ZOK) return false;
      next_ = next;
      end_ = next + kBlock;
      return true;
    });
  }
  return next_++;
}

}  // namespace kvt::registry::zk
