// Reclamation: the nodes that no path reaches any more (a deleted
// sub-tree, the staged sub-trees of a call scope that failed or whose
// client died, the nodes of the first layout after a migration) are listed
// in trash items below %-trash, and any client deletes them. An item's
// data says whose it is: "" anyone's now; "s <lease>" a call scope's while
// the lease of its client lives; "o" plain nodes of the first layout.
// Its children name what to delete: key ids, or for "o" node names; a
// child "l<n>" of a call scope's item lists key ids in its data.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_RECLAIM_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_RECLAIM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

class reclaimer {
 public:
  // Starts the reclaiming thread, which first looks for what other clients
  // left behind (trash items, fence markers without a lease).
  explicit reclaimer(session &s);
  // Finishes the items queued so far (within the session timeout), then
  // stops; what is left stays for another client.
  ~reclaimer();
  reclaimer(const reclaimer &) = delete;
  reclaimer &operator=(const reclaimer &) = delete;

  // The path of a new trash item.
  std::string new_item();
  // Reclaims item (made by this client) soon, on the reclaiming thread.
  void queue(const std::string &item);

 private:
  void loop();
  void scan();
  void reclaim_item(const std::string &item, bool own);
  void reclaim_keys(const std::vector<uint64_t> &roots);  // and their sub-trees
  size_t remove_in_parts(const std::vector<std::string> &paths);
  void reclaim_plain(const std::string &zpath);
  bool stopping_now();

  session &s_;
  std::mutex mutex_;  // guards queue_, stopping_ and deadline_
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  std::thread thread_;
};

// Turns the store of the first layout below s's chroot into this layout,
// all or nothing, keeping every key's id; the old nodes are reclaimed
// afterwards. Returns when the store is of this layout, or when this try
// did not get through (the caller looks again). Throws store_error.
void migrate_v1(session &s);

}  // namespace kvt::registry::zk

#endif
