// Writes of several threads of one session combined into shared multis
// (docs/zookeeper.md, Writes of many threads): a write that arrives while
// as many multis as allowed are in flight waits, and the next multi carries
// every write that waited (each write's ops one after another, one fence
// for all), so that the servers commit many writes in one transaction.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_GROUP_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_GROUP_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

class write_group {
 public:
  // Sends ops as one fenced multi; write i of it is ops up to ends[i] (from
  // ends[i - 1]). told gets, for each write, whether its nodes were told to
  // the cache. alone (one write): fails as session::write does; else an
  // op's failure is returned (rc, failed) and only a failure of the whole
  // (no server, an outcome unknown) throws.
  using send_fn =
      std::function<write_outcome(const std::vector<write_op> &ops, const std::vector<size_t> &ends,
                                  std::vector<bool> *told, bool alone)>;
  // base: the bytes of a multi of the fence alone; limit: the most bytes
  // of one request; in_flight: the most multis on their way at once.
  write_group(send_fn send, size_t base, size_t limit, size_t in_flight);

  // The write's own outcome, as session::write gives it; bytes: what its
  // ops add to a request.
  write_outcome write(const std::vector<write_op> &ops, size_t bytes);

  // The most writes one multi carries.
  static constexpr size_t kMaxWrites = 64;
  // The most operations one multi carries (fence not counted).
  static constexpr size_t kMaxOps = 1024;

 private:
  struct member {
    const std::vector<write_op> *ops;
    size_t bytes;
    write_outcome out;
    std::exception_ptr error;
    bool resolved = false;  // out or error holds its outcome
    bool done = false;
  };
  std::vector<member *> take();
  void run(std::vector<member *> batch);
  void alone(member *m);

  send_fn send_;
  size_t base_, limit_, most_in_flight_;
  std::mutex mutex_;  // guards queue_, in_flight_ and each member's done
  std::condition_variable changed_;
  std::deque<member *> queue_;  // waiting, in the order of their calls
  size_t in_flight_ = 0;
};

}  // namespace kvt::registry::zk

#endif
