// A call scope's writes, held back until the scope's outermost end and
// then committed all or nothing, whatever their size (docs/zookeeper.md,
// Call scopes).
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_SCOPE_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_SCOPE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/zookeeper/zk_cache.h"
#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

// A set of a key's entry to the data it has, at any version: it changes
// nothing but the entry's version, which a recursive delete that read the
// entry checks. Every write that makes an entry below a key that existed
// before it (a create, a move, a copy's link) touches that key's own entry,
// so that the delete's check of what it read also sees a key put there
// meanwhile. Never conflicts; claims and locks do not concern it.
inline write_op touch_op(std::string zpath, std::string data) {
  return {write_op::set, std::move(zpath), std::move(data), -1};
}
// The store's own sets name the version they read: -1 is a touch alone.
inline bool is_touch(const write_op &op) { return op.what == write_op::set && op.version < 0; }

// One thread's open scope on one store (no lock: only its thread uses it).
struct pending_scope {
  uint64_t token = 0;                     // names its claims in this process (zk_store.cc)
  bool wrote = false;                     // a run of it wrote (and took its locks)
  std::vector<write_op> ops;              // in the order the runs made them
  std::map<std::string, int32_t> checks;  // key nodes the runs read, by version
  std::set<uint64_t> made;                // keys the scope inserted
  std::vector<std::string> trash;         // trash items its deletes make
  std::set<std::string> locks;            // lock nodes it holds (zk_layout.h)
  // Lock nodes whose absence its end asserts: those of the nodes that its
  // runs change without holding their locks, which other writers could
  // change too.
  std::set<std::string> unlocked;
  std::vector<std::string> claimed;  // the nodes its runs claimed in this process
  // What its runs saw of each key node they read: the record without its
  // value, and whether they used the value. A check or a write of a node
  // whose record changed only in its value, used by none of them, holds
  // as well on the newer version.
  struct seen_node {
    std::string shape;
    bool valued = false;
  };
  std::map<std::string, seen_node> seen;
  // Nodes the scope's read runs took from unwatched cache entries, with the
  // version seen: checked by the scope's next write, else at its end.
  struct read_seen {
    int32_t version;
    std::string shape;  // of the record read
    bool whole;         // the value read too
  };
  std::map<std::string, read_seen> unverified;
  // After a commit that failed with PRKVT_E_RERUN: the entry whose name
  // another client took.
  std::vector<std::string> taken;
  // Begun after a scope of its thread that ended with PRKVT_E_RERUN: its
  // runs read what they would take as free or from unwatched entries, so
  // that calls run again see what failed the scope before.
  bool fresh = false;

  bool empty() const { return ops.empty(); }
  void clear();
  // The scope's view of a node: what its writes made of it, or absence
  // below a key it made; nothing when the servers must be asked.
  std::optional<std::optional<cached_node>> view(const std::string &zpath) const;
  bool below_made(const std::string &zpath) const;
  // The names below the node zpath, with what the scope added and removed.
  void merge_kids(const std::string &zpath, std::vector<std::string> *names) const;
  void check(const std::string &zpath, int32_t version);
  void add(const write_op &op);
  // parent znode -> child name -> there (true) or removed (false)
  std::map<std::string, std::map<std::string, bool>> kids;

 private:
  std::unordered_map<std::string, std::optional<cached_node>> overlay_;
  std::unordered_map<std::string, size_t> created_;  // znode -> index of its create in ops
  std::set<std::string> touched_;                    // entries its ops touch (touch_op)
};

// Commits the scope: one multi when it fits in one request; else its new
// sub-trees unlinked first (recorded in a trash item of this session's
// lease, so that they are reclaimed if this client dies), then one multi of
// the checks, the changes to existing keys and the links. forget(path)
// drops a node from the cache; reclaim(item) hands a trash item of a
// commit that failed to the reclaimer. Throws store_error: PRKVT_E_RERUN when
// what the scope read changed meanwhile or a name it gave a new key was
// taken (that entry then in scope.taken), PRKVT_E_NO_KEY when a key it wrote
// was deleted, PRKVT_E_TOO_LARGE when the changes to existing keys alone do
// not fit in one request; nothing is then applied.
// The count of journal entries it committed.
size_t commit_scope(session &s, pending_scope &scope,
                    const std::function<void(const std::string &)> &forget,
                    const std::function<void(const std::string &)> &reclaim);

}  // namespace kvt::registry::zk

#endif
