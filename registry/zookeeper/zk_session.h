// A ZooKeeper session that outlives its sessions: the handle is made again
// (close, init, auth) whenever the server expired the previous one; reads
// wait out a lost connection; every write is one multi fenced by a marker
// node of this session object, so that a write whose reply was lost is
// settled (applied or never to be applied) instead of guessed.
//
// Threads: reads run concurrently, and so do writes: each multi holds one
// of the object's fence lanes (a marker and its lease) from its send to its
// settlement, so several are in flight on the session at once, up to
// kMaxLanes; more wait for a lane. Writes of several threads that meet
// share a multi (zk_group.h), each with its own outcome.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_SESSION_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_SESSION_H

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "registry/retry.h"
#include "registry/store.h"
#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_config.h"

namespace kvt::registry::zk {

// Paths below the chroot: "" is the chroot itself, else "/a/b".
struct write_op {
  enum kind { create, set, remove, check } what;
  std::string path;
  std::string data;        // create and set
  int version = -1;        // set, remove and check: the version expected (-1: any)
  bool ephemeral = false;  // create: removed by the servers when the session ends
  // create: the servers append the parent's child counter to the name (a
  // journal entry); nothing caches such a node.
  bool sequential = false;
  // A journal entry's: the id of the key it records as created (else 0).
  uint64_t created = 0;
};

struct write_outcome {
  // ZOK when applied; else the code of the first failing op, nothing applied.
  int rc = ZOK;
  size_t failed = 0;  // the index of that op
  // Applied, known only from the fence after the reply was lost: stats is
  // then empty.
  bool settled = false;
  std::vector<Stat> stats;  // per op, when applied and not settled
  // Applied and its nodes told to on_written (a small write): else the
  // caller forgets what it cached of them.
  bool told = false;
  // Not told, but the nodes it set were (a large write sent alone that
  // rewrites few existing nodes, as a copy its destination): the caller
  // forgets the others only.
  bool sets_told = false;
};

// The store's own nodes below the chroot; "%-" never begins an escaped key.
constexpr const char *kMetaNode = "/%-meta";
// One fence marker per session object (persistent: it settles a write whose
// session expired), and beside it the object's lease, an ephemeral node
// that the servers remove when its session ends: a marker without a lease
// is left by a client that is gone.
constexpr const char *kFenceDir = "/%-fences";
constexpr const char *kLeaseDir = "/%-leases";
constexpr const char *kFormatMarker = "kvt-registry zookeeper 2";
// The first layout (one znode per key at its escaped path).
constexpr const char *kFormatMarkerV1 = "kvt-registry zookeeper 1";
constexpr const char *kFenceDirV1 = "/%-fence";

// One answer of a pipelined read.
struct batch_slot;
struct read_result {
  int rc = ZOK;  // ZOK or ZNONODE
  std::string data;
  Stat stat{};
  std::vector<std::string> names;  // children_many
};

class session;
class write_group;

// How the session opens the store below its chroot.
struct open_params {
  std::vector<write_op> initial;  // made with a new store, in its multi
  bool create = true;             // else a chroot without a store is refused
  // Called when the chroot holds a store of the first layout; it turns it
  // into this layout (or throws); the session then looks again.
  std::function<void(session &)> migrate;
};

class session {
 public:
  using diag_fn = std::function<void(int level, const std::string &text)>;
  using watch_fn = std::function<void(int type, const std::string &path)>;
  // What a write did to one node, told on the client's completion thread in
  // the order of the watch events: data and stat after a set or create
  // (watched false: told with the write's reply; watched true: the watch set
  // again behind the write answered with stat, data then empty), or data
  // null when the node is gone (removed by the write, or gone when the
  // watch was set).
  using written_fn = std::function<void(const std::string &path, const std::string *data,
                                        const Stat *stat, bool watched)>;

  // Connects, authenticates and opens the store below the chroot: a missing
  // chroot is made with initial (paths below it) in the same multi; an
  // existing one must carry the format marker and an ACL this client may
  // use. Throws store_error: PRKVT_E_OPEN (no server, bad configuration),
  // PRKVT_E_AUTH (refused credentials, or a secured chroot and no secret),
  // PRKVT_E_NOT_A_STORE (a chroot of other nodes), PRKVT_E_FORMAT.
  // PRKVT_E_OPEN also for a chroot without a store when params.create is
  // false; PRKVT_E_AUTH also for a chroot with the open ACL when a secret
  // is configured.
  session(config cfg, diag_fn diag, const open_params &params = {});
  ~session();
  session(const session &) = delete;
  session &operator=(const session &) = delete;

  const config &settings() const { return cfg_; }
  bool secured() const { return !acl_is_open_; }
  // Grows by one with every new session of the server (watches are lost then).
  uint64_t generation() const;
  // Called from the client's event thread for every watch event, path below
  // the chroot; with ZOO_SESSION_EVENT and path "" for every change of the
  // connection's state; with type 0 and path "" when a new session begins.
  void on_watch(watch_fn fn);
  void on_written(written_fn fn);

  // Reads: ZOK or ZNONODE; any other outcome throws store_error.
  int get(const std::string &path, std::string *data, Stat *stat, bool watch = false);
  int children(const std::string &path, std::vector<std::string> *names, Stat *stat,
               bool watch = false);
  int exists(const std::string &path, Stat *stat, bool watch = false);
  // Brings the server this session reads from up to the leader's state.
  void sync();
  // Many reads at once, pipelined on the connection (many requests in
  // flight): results in the order of paths; with a watch on each node read
  // when watch is true.
  std::vector<read_result> get_many(const std::vector<std::string> &paths, bool watch = false);
  std::vector<read_result> children_many(const std::vector<std::string> &paths, bool watch = false);
  // A get of one node and an exists of another, pipelined, each with a
  // watch when watch is true (an exists watch fires when its node is made).
  std::pair<read_result, read_result> get_and_exists(const std::string &get_path,
                                                     const std::string &exists_path, bool watch);
  // Deletes nodes (any version), pipelined, in the order given (a node's
  // children before it); a node already gone counts as deleted. Not fenced:
  // for nodes that nothing reaches any more. The count that could not be
  // deleted.
  size_t remove_many(const std::vector<std::string> &paths);
  // The fence markers of session objects whose lease is gone (their clients
  // ended without removing them), deleted at the version seen.
  void reclaim_fences();
  // The name of this object's lease node below kLeaseDir (its first lane's,
  // there whenever the object has a session).
  const std::string &lease() const { return lease_; }
  // The most writes of this object in flight at once.
  static constexpr size_t kMaxLanes = 32;

  // One multi of ops and the fence; behind it, in the same round trip, a
  // watch set again on each node set or created (not awaited: its answer
  // comes through on_written). Throws store_error: PRKVT_E_TOO_LARGE
  // before sending when the request would not fit, PRKVT_E_OUTCOME when the
  // reply was lost and the fence could not settle it, PRKVT_E_AUTH, and
  // PRKVT_E_STORE for other failures. A lost reply that the fence shows was
  // not applied is returned as ZBADVERSION on the fence op (ops.size()): the
  // caller re-runs the transaction as after a conflict. Writes of other
  // threads may share the multi (zk_group.h): the outcome is still this
  // write's own, its failed index one of ops.
  write_outcome write(const std::vector<write_op> &ops);
  // A multi of check ops alone, without the fence (it changes nothing): ZOK,
  // or ZBADVERSION when a check failed or the reply was lost.
  write_outcome verify(const std::vector<write_op> &checks);
  // A multi without the fence, for the store's creation and migration,
  // whose outcome the caller checks by looking again: the multi's code
  // (an unknown outcome as ZCONNECTIONLOSS).
  int multi_unfenced(const std::vector<write_op> &ops);
  // A multi without the fence, sent without waiting for its reply (a call
  // scope's unlinked nodes, streamed while its calls run; its end links
  // them): wait() gives its code, an unknown outcome as ZCONNECTIONLOSS.
  // Throws store_error PRKVT_E_STORE when no server answered within the
  // session's patience (nothing sent).
  struct unfenced_multi;
  std::shared_ptr<unfenced_multi> send_unfenced(const std::vector<write_op> &ops);
  static int wait(unfenced_multi &m);
  // The highest counter the servers appended to a sequential node made by
  // a write() of this object (its journal entries), -1 before the first.
  int64_t newest_sequential() const { return newest_sequential_.load(std::memory_order_acquire); }
  // The count of watch and session events delivered so far.
  uint64_t events() const { return events_.load(std::memory_order_acquire); }
  // Bytes of the request that write(ops) sends, the fence included: the
  // size of write({}) and op_bytes of each op.
  size_t request_size(const std::vector<write_op> &ops) const;
  size_t op_bytes(const write_op &op) const;

  // The current server session's id and password (for tests that expire it).
  clientid_t client_id();

  // For the client library's threads: its connection state and events.
  struct handle_state;
  void deliver_watch(int type, const std::string &path);
  void deliver_state();
  void deliver_written(const std::string &path, const std::string *data, const Stat *stat,
                       bool watched);

 private:
  void connect();
  void renew(zhandle_t *expired);
  void prepare_store(const open_params &params);
  // The requests of issue (one per result), pipelined on the session's
  // handle; when spread_ok (reads without watches), a large read also on
  // connections of its own (class spread).
  template <class Issue>
  void pipelined(std::vector<read_result> &results, const Issue &issue, bool spread_ok = false);
  class spread;
  // One fence of this object: a marker below kFenceDir and a lease of the
  // same name below kLeaseDir. A write owns its lane from its send to its
  // settlement; version is used by that owner alone.
  struct lane {
    std::string name;    // of the lease and the marker (fixed)
    std::string marker;  // kFenceDir/name (fixed)
    std::optional<int> version;
    // The generation whose session holds the lease (0: none yet); written
    // with mutex_ held, exclusively or by the lane's owner.
    uint64_t leased_in = 0;
    bool made = false;  // its marker was made (or tried) before: look first
  };
  class lane_hold;
  lane *take_lane();
  void give_lane(lane *l);
  bool make_lease(zhandle_t *zh, const std::string &name);
  zhandle_t *lane_handle(lane &l, std::shared_lock<std::shared_mutex> &lock,
                         std::chrono::steady_clock::time_point deadline);
  void check_acl();
  void create_plain(const std::string &absolute);
  std::string full(const std::string &path) const;
  template <class F>
  int read_loop(const char *what, const std::string &path, F &&call);
  zhandle_t *usable_handle(std::shared_lock<std::shared_mutex> &lock,
                           std::chrono::steady_clock::time_point deadline);
  void ensure_marker(lane &l);
  // One fenced multi of the writes in ops (write i ends at ends[i]), on a
  // lane of its own (zk_group.h, write_group::send_fn).
  write_outcome send_multi(const std::vector<write_op> &ops, const std::vector<size_t> &ends,
                           std::vector<bool> *told, bool alone);
  int settle(lane &l, const std::string &nonce, int expected, Stat *stat);
  std::string make_nonce();
  std::chrono::milliseconds patience() const;
  [[noreturn]] void fail(uint32_t code, const std::string &text) const;

  config cfg_;
  diag_fn diag_;
  std::string secret_;
  struct ACL_vector acl_ {};
  std::vector<struct ACL> acl_entries_;
  std::vector<std::string> acl_text_;  // scheme and id strings acl_ points into
  size_t acl_bytes_ = 0;
  bool acl_is_open_ = true;

  // Guards zh_, state_ and generation_: shared by every request, exclusive
  // to replace the handle.
  mutable std::shared_mutex mutex_;
  zhandle_t *zh_ = nullptr;
  std::unique_ptr<handle_state> state_;
  uint64_t generation_ = 0;
  std::mutex watch_mutex_;  // guards watch_ and written_
  watch_fn watch_;
  written_fn written_;
  std::atomic<uint64_t> events_{0};
  std::atomic<int64_t> newest_sequential_{-1};
  // Takes the counters of the names made by a write's sequential creates.
  void note_sequential(const std::vector<std::vector<char>> &names);

  std::string lease_;                // the first lane's name (fixed)
  std::string marker_;               // the first lane's marker (fixed)
  std::atomic<bool> leased_{false};  // the store is open: each new session makes the leases
  // Guards lanes_ and idle_ (taken after mutex_, never before it). Lanes
  // are made on demand, never removed before the destructor.
  std::mutex lanes_mutex_;
  std::condition_variable lane_freed_;
  std::vector<std::unique_ptr<lane>> lanes_;
  std::vector<lane *> idle_;
  size_t base_bytes_ = 0;  // request_size({}) (fixed)
  // Combines the writes of several threads (null: each write its own multi).
  std::unique_ptr<write_group> group_;
  std::mutex random_mutex_;  // guards random_
  std::mt19937_64 random_;
};

}  // namespace kvt::registry::zk

#endif
