// The per-store cache of nodes read under a watch: a node's data and stat,
// the absence of a node (under an exists watch), and a node's child names
// (under a child watch), each kept until its watch fires, a session event
// occurs, or the cache is full (it then starts again empty).
//
// A read records events() before it asks the server and passes it to
// remember*: an event delivered meanwhile for the path it read (or for
// every path: a session event) may concern what it read, so the answer is
// then not kept. Events for other paths do not stop it: a large node, whose
// read takes long, is kept on a store that other clients write all the time.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_CACHE_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_CACHE_H

#include <zookeeper/zookeeper.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvt::registry::zk {

struct cached_node {
  std::string data;
  Stat stat{};
  // Under a watch: any change by another client drops it. An entry that is
  // not (what this client's write made, until the watch set again behind
  // it answers) serves only reads whose versions a commit checks.
  bool watched = true;
};

class node_cache {
 public:
  // Nothing: not cached; an empty optional inside: known to be absent.
  std::optional<std::optional<cached_node>> node(const std::string &path) const;
  // The child names in byte order.
  std::optional<std::vector<std::string>> children(const std::string &path) const;
  // Whether name is among them, without copying them: nothing when they are
  // not cached.
  std::optional<bool> lists(const std::string &path, const std::string &name) const;
  bool knows_children(const std::string &path) const;
  uint64_t events() const { return events_.load(std::memory_order_acquire); }

  void remember(const std::string &path, const cached_node &n, uint64_t events_before);
  void remember_absent(const std::string &path, uint64_t events_before);
  void remember_children(const std::string &path, const std::vector<std::string> &names,
                         uint64_t events_before);
  // What this client's write did to a node, told on the client's completion
  // thread in order with the watch events: data null when it is gone;
  // watched false with the write's reply (kept unwatched), true when the
  // watch set again behind the write answered with stat (watched from then
  // on when it is the node as written, else dropped).
  void written(const std::string &path, const std::string *data, const Stat *stat, bool watched);
  void forget(const std::string &path);
  // A watch event of path (ZOO_*_EVENT): what it fired for goes, what other
  // watches of the node still guard stays. A change of its children leaves
  // its data and stat (their watch is not spent), a change of its data
  // leaves its child names; a creation or a deletion forgets all of it.
  void fired(int type, const std::string &path);
  void forget_all();

 private:
  static constexpr size_t kMaxEntries = 262144;
  static constexpr size_t kMaxBytes = 128u << 20;
  // The paths of the last kRecent events, by their number modulo kRecent;
  // a fill older than that is not kept.
  static constexpr uint64_t kRecent = 64;

  // With mutex_ held exclusively.
  void make_room();
  bool stale(const std::string &path, uint64_t events_before) const;
  void event(const std::string *path);  // nullptr: every path
  void erase_node(const std::string &path);
  void erase_absent(const std::string &path);
  void erase_kids(const std::string &path);

  // Guards nodes_, absent_, kids_, bytes_ and recent_; events_ grows under
  // it too (exclusively), so that remember* under it sees every event
  // before it.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, cached_node> nodes_;
  std::unordered_map<std::string, bool> absent_;
  std::unordered_map<std::string, std::vector<std::string>> kids_;  // each sorted
  size_t bytes_ = 0;  // what the entries held now take, about
  // An event's path; nullopt: a session event (every path).
  std::array<std::optional<std::string>, kRecent> recent_;
  std::atomic<uint64_t> events_{0};
};

}  // namespace kvt::registry::zk

#endif
