// A call scope's writes, held back until the scope's outermost end and
// then committed all or nothing, whatever their size (docs/zookeeper.md,
// Call scopes).
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_SCOPE_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_SCOPE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/zookeeper/zk_cache.h"
#include "registry/zookeeper/zk_session.h"

namespace kvt::registry::zk {

// Lower bounds of what a scope's end sends, by the bytes that
// session::op_bytes counts (zk_scope.cc, commit_scope).
struct end_size {
  // In its one multi, and in the last multi of a scope too large for one:
  // the checks, the changes to keys that existed before the scope (with
  // the entries that link new sub-trees), their journal entries, the locks
  // asserted free.
  size_t both = 0;
  // In its one multi only: the nodes of new keys and the entries below
  // them, and their "created" entries (a run's share may be negative: a
  // value of a new key made smaller).
  int64_t whole = 0;
  // In the last multi only: for each new sub-tree linked, the removal of
  // its name in the trash item and its name in the "created" entries.
  size_t linked = 0;
  bool created = false;  // whole counts a "created" entry's own bytes
  end_size &operator+=(const end_size &o) {
    both += o.both;
    whole += o.whole;
    linked += o.linked;
    created |= o.created;
    return *this;
  }
};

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
// A large scope's new keys streamed to the servers while its calls still
// run: their nodes and the entries below them, unlinked (no name leads to
// them before the scope's end links their tops), in unfenced multis a few
// at a time in flight, each of them reclaimable from one trash item
// "s <lease>" (docs/zookeeper.md, Call scopes). Dropped without being
// committed (the scope abandoned, or its end failed), it hands the item to
// the reclaimer.
class scope_stream {
 public:
  using reclaim_fn = std::function<void(const std::string &)>;
  scope_stream(session &s, reclaim_fn reclaim, std::shared_ptr<std::atomic<bool>> alive);
  ~scope_stream();
  scope_stream(const scope_stream &) = delete;
  scope_stream &operator=(const scope_stream &) = delete;

  // Sends ops (made nodes, each entry before the node it names) after the
  // parts sent before; roots: the nodes among them that no entry of the
  // stream reaches, listed below the item by the part that makes them
  // (a child "l<n>" whose data are their ids).
  void send(const std::vector<write_op> &ops, const std::set<uint64_t> &roots);
  // Waits for every part: false when one failed (nothing of it applied,
  // or not known).
  bool finish();
  // The trash item, once the first part made it (else empty).
  const std::string &item() const { return item_; }
  const std::set<uint64_t> &roots() const { return roots_; }
  // The item's children that the parts made.
  const std::vector<std::string> &children() const { return children_; }
  // The scope committed: nothing to reclaim.
  void committed() { committed_ = true; }
  // Claims the item (a part still on its way then fails its check) and
  // hands it to the reclaimer.
  void give_up();
  // After a part failed: claims the item and deletes what the parts made,
  // so that the scope's end can send it all again. False when that could
  // not be done (then give_up()).
  bool withdraw();

 private:
  void settle_oldest();
  session &s_;
  reclaim_fn reclaim_;
  std::shared_ptr<std::atomic<bool>> alive_;  // the store is still open
  std::string item_;
  std::set<uint64_t> roots_;
  std::vector<std::string> children_;
  std::vector<std::string> made_;  // the nodes the parts create, in their order
  std::string last_made_;          // a node of the part sent last, checked by the next
  std::vector<std::shared_ptr<session::unfenced_multi>> in_flight_;
  bool failed_ = false;
  bool sent_ = false;
  bool committed_ = false;
  bool given_up_ = false;
};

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
  // What its end must send, bounded from below as the scope grows.
  end_size end;
  // Set by the writing run that would have taken its end past the request
  // limit: the scope holds nothing any more, and every later write of it
  // and its end fail with this error.
  std::optional<store_error> doomed;

  bool empty() const { return ops.empty(); }
  void clear();
  // The scope's view of a node: what its writes made of it, or absence
  // below a key it made; nothing when the servers must be asked.
  std::optional<std::optional<cached_node>> view(const std::string &zpath) const;
  // The same without a copy: null when the servers must be asked.
  const std::optional<cached_node> *find_view(const std::string &zpath) const;
  bool below_made(const std::string &zpath) const;
  // The names below the node zpath, with what the scope added and removed.
  void merge_kids(const std::string &zpath, std::vector<std::string> *names) const;
  void check(const std::string &zpath, int32_t version);
  void add(const write_op &op);
  // Sends the new keys' nodes gathered since the last part once there are
  // enough of them for one (a large copy or import), while the calls go on.
  void stream(session &s, const scope_stream::reclaim_fn &reclaim,
              const std::shared_ptr<std::atomic<bool>> &alive);
  // ops[i] was sent by the stream.
  bool streamed(size_t i) const { return i < streamed_.size() && streamed_[i]; }
  std::unique_ptr<scope_stream> streaming;
  // What a writing run adds to end: its checks (key nodes read, not yet
  // checked by the scope), its ops, and a create and a delete of each lock
  // it asserts free that the scope does not assert yet. run_made: the keys
  // the run makes.
  end_size end_cost(const session &s, const std::map<std::string, int32_t> &checks,
                    const std::vector<write_op> &run_ops, const std::set<uint64_t> &run_made,
                    const std::set<std::string> &run_unlocked) const;
  // With more added: 0 when the end may still fit in its request (a scope
  // that fits in one multi, or whose last multi does after staging its new
  // sub-trees); else the least size of that last multi.
  size_t end_request(const session &s, const end_size &more) const;
  // parent znode -> child name -> there (true) or removed (false)
  std::map<std::string, std::map<std::string, bool>> kids;

 private:
  std::unordered_map<std::string, std::optional<cached_node>> overlay_;
  std::unordered_map<std::string, size_t> created_;  // znode -> index of its create in ops
  std::set<std::string> touched_;                    // entries its ops touch (touch_op)
  std::vector<bool> streamed_;                       // per op: sent by the stream
  std::set<std::string> removed_;  // nodes the scope removed (made again only at its end)
  size_t scanned_ = 0;             // ops before this index were looked at by the stream
  size_t waiting_ = 0;             // creates of new keys' nodes since then
  std::set<uint64_t> sent_keys_;   // new keys whose nodes the stream sent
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
