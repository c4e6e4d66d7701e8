// The store on a ZooKeeper ensemble.
//
// Layout below the chroot (docs/zookeeper.md has the reasons): one node per
// key, named by the key's never-reused id, /%-k/<id>; its data the key's
// record (zk_codec.h: parent id, name, security, value). A key's sub-keys
// are the children of its node, directory entries named by the escaped
// sub-key name whose data is the sub-key's id; /%-k/0 holds the entries of
// the top-level keys. A path is resolved through the entries, each read
// once and then served from the cache under its watch. Beside them: %-meta
// (the format marker), %-next (the next free block of ids), %-fences and
// %-leases (the sessions' fence markers and leases), %-trash (sub-trees no
// path reaches, to be reclaimed by any client).
//
// So a move is one entry removed, one added and the key's record rewritten;
// a recursive delete removes one entry, marks the sub-tree's top detached
// and records the sub-tree in %-trash, in one multi, and the nodes are
// deleted afterwards; a call scope too large for one request writes its new
// sub-trees unlinked first and links them with one multi.
//
// Transactions are optimistic: reads remember each key node's version;
// commit sends one multi of a check for every key node read (in a write,
// also of every ancestor of a key it resolved: a delete of an ancestor
// marks it, so nothing is written into a sub-tree being reclaimed) and of
// the writes. Entries are not checked for what they name: an entry changes
// only together with the record of the key it names, which is checked. An
// entry's version counts the keys put below the key it names (touch_op),
// which an ordinary user's recursive delete checks.
#include "registry/zookeeper/zk_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/diagnostics.h"
#include "registry/zookeeper/zk_cache.h"
#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_config.h"
#include "registry/zookeeper/zk_ids.h"
#include "registry/zookeeper/zk_journal.h"
#include "registry/zookeeper/zk_layout.h"
#include "registry/zookeeper/zk_reclaim.h"
#include "registry/zookeeper/zk_scope.h"
#include "registry/zookeeper/zk_session.h"

namespace kvt::registry {

namespace {

using zk::cached_node;
using zk::key_data;
using zk::pending_scope;
using zk::write_op;
using namespace zk::paths;

// Set in every key_record's version this store makes (see make_record).
constexpr uint64_t kVersionKnown = uint64_t{1} << 32;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string_view last_component(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

class zk_store;

class zk_transaction final : public transaction {
 public:
  zk_transaction(zk_store &s, store::mode m, pending_scope *scope, bool fresh)
      : s_(s), mode_(m), scope_(scope), fresh_(fresh) {}

  std::optional<key_record> find(std::string_view path, bool with_value) override;
  std::optional<key_record> find_child(const key_record &parent, std::string_view path,
                                       bool with_value) override;
  std::optional<key_record> find_id(key_id id, std::string_view last_path,
                                    bool with_value) override;
  std::vector<std::string> children(const key_record &k) override;
  bool has_children(const key_record &k) override;
  std::vector<key_record> subtree(const key_record &k) override {
    return read_subtree(k, false, mode_ == store::write);
  }
  // The whole rest of the sub-tree in one page: its reads are pipelined, so
  // one read of it costs about what one page would; a page asked after a key
  // follows that page and is past the end.
  std::vector<key_record> subtree_page(const key_record &k, std::string_view after, size_t limit,
                                       bool with_values) override;
  size_t longest_path(const key_record &k) override;
  key_record insert(const key_record &parent, std::string_view path, const sec_attr &sec,
                    int32_t type, const std::string_view *value) override;
  void set_value(const key_record &k, int32_t type, std::string_view value) override;
  void set_security(const key_record &k, const sec_attr &sec) override;
  void remove_subtree(const key_record &k) override;
  void move(const key_record &k, const key_record &new_parent, std::string_view new_path) override;
  std::vector<change> journal(const journal_query &q, bool *trimmed) override;
  uint64_t journal_head() override;

  void commit();
  // The nodes this run took from unwatched cache entries.
  const std::map<std::string, bool> &unwatched() const { return unwatched_; }
  // Every node this run looked at, for forgetting after a conflict.
  const std::set<std::string> &used() const { return used_; }

 private:
  // primary: checked at commit; ancestor: checked by a write; plain: not.
  enum class role { primary, ancestor, plain };
  void commit_now();
  void verify_free();
  void claim();
  bool shared(const std::string &zpath) const;
  bool lockable(const std::string &zpath) const;
  void assert_free(std::vector<write_op> *ops) const;
  // whole: the caller takes the value too (else the record alone).
  std::optional<cached_node> load(const std::string &zpath, role r, bool whole = true);
  // Reads of many nodes at once, for the loads that follow.
  void prefetch(const std::vector<std::string> &zpaths);
  void prefetch_lists(const std::vector<std::string> &zpaths);
  void warm(const std::vector<std::string> &zpaths, std::vector<key_id> *ids);
  // The id that the entry name below parent names, or nothing; version:
  // the entry's as read (-1 when the scope made it).
  std::optional<key_id> entry(key_id parent, std::string_view name, int32_t *version = nullptr);
  // The touch of the entry of parent, which a write makes an entry below.
  void touch(key_id parent);
  // The key's decoded node (primary: its version is checked).
  std::optional<key_data> key_node(key_id id, role r, bool with_value, int32_t *version);
  key_record make_record(key_data d, std::string path, int32_t version);
  // note: keep what it saw below k in below_.
  std::vector<key_record> read_subtree(const key_record &k, bool with_values, bool note = false);
  // The key nodes below the top that a write's read of its sub-tree saw:
  // version and record without the value (for the delete's checks).
  struct seen_below {
    int32_t version;
    std::string shape;
  };
  key_id below_of_ = 0;
  std::map<std::string, seen_below> below_;
  std::map<std::string, int32_t> entries_below_;  // the entries it read, by version
  void check_below(const key_record &k);
  // The node as this run read it, for a write that rewrites it.
  key_data current(const key_record &k, bool with_value);
  void defer(bool first);
  zk::end_size end_cost(bool first);
  // The names below a node (escaped), from the scope, the cache or the servers.
  std::vector<std::string> list(const std::string &zpath);
  void writing();

  zk_store &s_;
  store::mode mode_;
  pending_scope *scope_;                       // the thread's open scope, or null
  bool fresh_;                                 // no unwatched cache entries
  std::map<std::string, bool> unwatched_;      // znode path -> value read too
  std::map<std::string, std::string> shapes_;  // znode path -> shape read
  std::set<std::string> valued_;               // key nodes whose value was read
  std::map<std::string, int32_t> read_;        // key node -> version read
  std::map<std::string, int32_t> ancestors_;   // key node -> version read
  std::set<std::string> used_;
  std::unordered_map<std::string, std::optional<zk::read_result>> fetched_;
  std::unordered_map<std::string, std::vector<std::string>> fetched_lists_;
  std::vector<write_op> ops_;
  std::set<std::string> written_;       // znode paths set or removed by version
  std::vector<std::string> trash_;      // trash items this run makes
  std::set<key_id> made_;               // keys this run inserts
  std::set<std::string> assumed_free_;  // entries taken as absent, unread
  std::optional<uint64_t> head_;        // the journal's head, from journal()
};

class zk_store final : public store {
 public:
  zk_store(const zk::config &cfg, const sec_attr &owner, const open_options &options)
      : component_(diag_comp_id("PRKVT")), serial_(next_serial()) {
    if (const char *r = std::getenv("KVT_ZK_READS"); r && std::strcmp(r, "sync") == 0)
      sync_reads_ = true;
    key_data system;
    system.id = 1;
    system.name = "SYSTEM";
    system.security = owner;
    zk::open_params params;
    params.initial = {
        {write_op::create, kNextNode, std::to_string(2)},
        {write_op::create, kKeysDir, ""},
        {write_op::create, kTrashDir, ""},
        {write_op::create, kLockDir, ""},
        {write_op::create, key_node_path(kRootId), ""},
        {write_op::create, key_node_path(1), zk::encode_key(system)},
        {write_op::create, entry_path(kRootId, "SYSTEM"), "1"},
        {write_op::create, kJournalDir, ""},
        {write_op::create, kJournalGen, "0"},
    };
    params.create = options.create;
    params.migrate = [](zk::session &s) { zk::migrate_v1(s); };
    session_ = std::make_unique<zk::session>(
        cfg, [this](int level, const std::string &text) { diag(level, text); }, params);
    keeper_ = std::make_unique<zk::journal_keeper>(
        *session_, zk::journal_limits_from_environment(),
        [this](int level, const std::string &text) { diag(level, text); });
    keeper_->ensure();  // a store made before the journal gains it
    session_->on_watch([this](int type, const std::string &path) { on_event(type, path); });
    session_->on_written([this](const std::string &path, const std::string *data, const Stat *stat,
                                bool watched) { cache_.written(path, data, stat, watched); });
    reclaimer_ = std::make_unique<zk::reclaimer>(*session_);
    what_ = "a transaction on " + session_->settings().display();
  }
  ~zk_store() override {
    alive_->store(false, std::memory_order_release);  // a scope left open drops its stream
    reclaimer_.reset();  // finishes what this client unlinked, within a bound
    // No call into this object from the client's threads once it goes.
    session_->on_watch(nullptr);
    session_->on_written(nullptr);
    keeper_.reset();
    session_.reset();
  }

  void run(mode m, function_ref<void(transaction &)> fn) override {
    pending_scope *scope = current_scope();
    bool fresh = scope && scope->fresh;
    retry_on_conflict(what_, [&] {
      for (;;) {
        zk_transaction t(*this, m, scope, fresh);
        if (sync_reads_) session_->sync();
        try {
          fn(t);
        } catch (const store_conflict &) {
          for (const auto &p : t.used()) cache_.forget(p);
          fresh = true;  // the next attempt reads what it took as free
          return false;
        } catch (...) {
          // A failure may rest on an entry that no watch guards: decided
          // again on what the servers hold now, at once.
          if (fresh || t.unwatched().empty()) throw;
          for (const auto &entry : t.unwatched()) cache_.forget(entry.first);
          fresh = true;
          continue;
        }
        try {
          t.commit();
        } catch (const store_conflict &) {
          for (const auto &p : t.used()) cache_.forget(p);
          fresh = true;
          return false;
        }
        return true;
      }
    });
  }

  void begin_scope() override {
    auto [it, made] = scopes().try_emplace(serial_);
    if (made) it->second.token = next_serial();
    if (rerun().erase(serial_)) it->second.fresh = true;
  }
  void end_scope() override { finish_scope(false); }
  void abandon_scope() override { finish_scope(true); }

  void finish_scope(bool abandon) {
    auto &all = scopes();
    auto it = all.find(serial_);
    if (it == all.end()) return;
    pending_scope done = std::move(it->second);
    all.erase(it);
    // Its claims go once it is committed or given up, whatever happens.
    struct unclaim {
      zk_store &s;
      pending_scope &scope;
      ~unclaim() { s.unclaim(scope); }
    } release_claims{*this, done};
    if (abandon) {  // nothing of it was sent
      release(done);
      return;
    }
    if (done.doomed) throw *done.doomed;  // holds nothing
    try {
      verify_reads(done);
    } catch (...) {
      release(done);
      throw;
    }
    std::vector<std::string> trash = done.trash;
    size_t entries = 0;
    try {
      entries = zk::commit_scope(
          *session_, done, [this](const std::string &p) { cache_.forget(p); },
          [this](const std::string &item) { reclaimer_->queue(item); });
    } catch (const store_error &e) {
      if (e.code == PRKVT_E_RERUN) {
        // The calls run again read what this scope took as free or from
        // unwatched entries; a list of names that holds a taken name goes
        // (the watch event that would drop it may still be on its way).
        rerun().insert(serial_);
        for (const auto &zpath : done.taken) cache_.forget(zpath.substr(0, zpath.rfind('/')));
      }
      throw;
    }
    for (const auto &item : trash) reclaimer_->queue(item);
    keeper_->written(entries);
  }

  std::unique_ptr<change_signal> watch_changes() override { return keeper_->watch(); }

  // The nodes that the open scopes of this process's threads change
  // without their locks: a scope's writing run claims them until the
  // scope's end, and a write of another thread that would change one runs
  // again after a pause (as after a conflict) instead of failing at the
  // scope's end. False when another scope holds one of paths.
  bool claim(uint64_t token, const std::vector<std::string> &paths,
             std::vector<std::string> *claimed) {
    std::lock_guard lock(claims_mutex_);
    for (const auto &p : paths)
      if (auto c = claims_.find(p); c != claims_.end() && c->second != token) return false;
    if (!claimed) return true;  // only looked at
    for (const auto &p : paths)
      if (claims_.emplace(p, token).second) claimed->push_back(p);
    return true;
  }
  void unclaim(pending_scope &scope) {
    std::lock_guard lock(claims_mutex_);
    for (const auto &p : scope.claimed) claims_.erase(p);
    scope.claimed.clear();
  }

  // Lets go of the locks of a scope that commits nothing.
  void release(pending_scope &scope) {
    std::vector<std::string> locks(scope.locks.begin(), scope.locks.end());
    scope.locks.clear();
    if (locks.empty()) return;
    try {
      session_->remove_many(locks);
    } catch (const store_error &) {
      // they go with the session
    }
  }

  // The scope's reads from unwatched entries that no commit checked: with
  // the deferred writes, or by a multi of checks now.
  void verify_reads(pending_scope &scope) {
    std::vector<write_op> checks;
    for (const auto &[zpath, seen] : scope.unverified) {
      auto n = cache_.node(zpath);
      if (n && *n && (*n)->watched &&
          ((*n)->stat.version == seen.version ||
           (!seen.whole && zk::key_shape((*n)->data) == seen.shape)))
        continue;  // under a watch since, as read
      if (seen.whole)
        scope.seen[zpath].valued = true;
      else
        scope.seen.emplace(zpath, pending_scope::seen_node{seen.shape, false});
      if (!scope.empty()) {
        auto [at, made] = scope.checks.emplace(zpath, seen.version);
        if (made || at->second == seen.version) continue;
      }
      checks.push_back({write_op::check, zpath, "", seen.version});
    }
    scope.unverified.clear();
    if (checks.empty() || session_->verify(checks).rc == ZOK) return;
    for (const auto &c : checks) cache_.forget(c.path);
    scope.clear();
    throw store_error{PRKVT_E_RERUN,
                      "a call scope on " + session_->settings().display() +
                          " read what another client changed before its end; its writes "
                          "were not applied"};
  }

  zk::session &session() { return *session_; }
  zk::node_cache &cache() { return cache_; }
  zk::reclaimer &reclaim() { return *reclaimer_; }
  const std::shared_ptr<std::atomic<bool>> &alive() const { return alive_; }
  zk::journal_keeper &journal() { return *keeper_; }
  key_id allocate() { return ids_.allocate(*session_); }
  void diag(int level, const std::string &text) {
    diag_print(component_, level, "%s", text.c_str());
  }

 private:
  static uint64_t next_serial() {
    static std::atomic<uint64_t> serial{1};
    return serial.fetch_add(1);
  }
  static std::unordered_map<uint64_t, pending_scope> &scopes() {
    thread_local std::unordered_map<uint64_t, pending_scope> open;
    return open;
  }
  // The stores on which this thread's last scope ended with PRKVT_E_RERUN.
  static std::unordered_set<uint64_t> &rerun() {
    thread_local std::unordered_set<uint64_t> stores;
    return stores;
  }
  pending_scope *current_scope() {
    auto &all = scopes();
    auto it = all.find(serial_);
    return it == all.end() ? nullptr : &it->second;
  }
  void on_event(int type, const std::string &path) {
    keeper_->on_event(type, path);
    if (type == ZOO_SESSION_EVENT || path.empty())
      cache_.forget_all();
    else
      cache_.fired(type, path);
  }

  int component_;
  uint64_t serial_;
  bool sync_reads_ = false;
  std::string what_;                                  // a transaction's name in its failure (fixed)
  std::mutex claims_mutex_;                           // guards claims_
  std::unordered_map<std::string, uint64_t> claims_;  // znode path -> scope token
  zk::node_cache cache_;
  zk::id_blocks ids_;
  std::unique_ptr<zk::session> session_;
  std::unique_ptr<zk::reclaimer> reclaimer_;
  // Cleared first by the destructor: a scope of another thread left open
  // then drops its stream without this store.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<zk::journal_keeper> keeper_;
};

std::optional<cached_node> zk_transaction::load(const std::string &zpath, role r, bool whole) {
  used_.insert(zpath);
  std::optional<cached_node> n;
  bool known = false;
  if (scope_) {
    if (const auto *mine = scope_->find_view(zpath)) {  // the scope's own: nothing to check
      return *mine;
    }
  }
  if (auto f = fetched_.find(zpath); f != fetched_.end()) {
    known = true;
    if (f->second) n = cached_node{f->second->data, f->second->stat, true};
  } else if (auto c = s_.cache().node(zpath)) {
    // An unwatched entry serves a write, whose commit checks its version, and
    // a scope, whose commit or end does.
    if (*c && !(*c)->watched && (fresh_ || (mode_ != store::write && !scope_))) {
      // not served
    } else {
      known = true;
      n = std::move(*c);
      if (n && !n->watched) unwatched_[zpath] |= whole;
    }
  }
  if (!known) {
    for (int tries = 0; tries < 4 && !known; ++tries) {
      uint64_t before = s_.cache().events();
      // A get and an exists in one round trip: the get's watch is set only
      // on a node that is there, the exists' on one that is not.
      auto [got, there] = s_.session().get_and_exists(zpath, zpath, true);
      if (got.rc == ZOK) {
        cached_node fresh{std::move(got.data), got.stat, true};
        s_.cache().remember(zpath, fresh, before);
        n = std::move(fresh);
        known = true;
      } else if (there.rc == ZNONODE) {
        // Absent under an exists watch: the next look needs no round trip.
        s_.cache().remember_absent(zpath, before);
        known = true;
      }
    }
    if (!known) throw store_conflict{};  // appearing and going: a concurrent change
  }
  if (!n) return std::nullopt;
  // The record's shape, for what uses it: a read of an unwatched entry, a
  // check of what the scope read from one, and a write's defer() (the scope
  // keeps the first shape it saw of a node: a copy's calls read the same
  // few ancestors again and again, whose shape is then not made again; the
  // empty one left in its place only carries whether the value was used).
  auto shape = [&](bool write) {
    if (shapes_.count(zpath)) return;
    if (n->watched && !write) return;
    if (n->watched && !scope_->unverified.count(zpath))
      if (auto seen = scope_->seen.find(zpath);
          seen != scope_->seen.end() && !seen->second.shape.empty()) {
        shapes_.emplace(zpath, std::string());
        return;
      }
    shapes_.emplace(zpath, zk::key_shape(n->data));
  };
  if (r == role::primary) {
    read_.emplace(zpath, n->stat.version);
    if (scope_) shape(mode_ == store::write);
    if (whole) valued_.insert(zpath);
  } else if (r == role::ancestor) {
    ancestors_.emplace(zpath, n->stat.version);
    if (scope_ && mode_ == store::write) shape(true);
  }
  return n;
}

void zk_transaction::prefetch(const std::vector<std::string> &zpaths) {
  std::vector<std::string> wanted;
  for (const auto &p : zpaths) {
    if (fetched_.count(p) || (scope_ && scope_->find_view(p))) continue;
    auto c = s_.cache().node(p);
    if (c && (!*c || (*c)->watched)) continue;
    wanted.push_back(p);
  }
  if (wanted.size() < 2) return;
  auto got = s_.session().get_many(wanted);
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (got[i].rc == ZOK)
      fetched_[wanted[i]] = std::move(got[i]);
    else
      fetched_[wanted[i]] = std::nullopt;
  }
}

void zk_transaction::prefetch_lists(const std::vector<std::string> &zpaths) {
  std::vector<std::string> wanted;
  for (const auto &p : zpaths) {
    if (fetched_lists_.count(p) || s_.cache().knows_children(p)) continue;
    if (scope_ && scope_->below_made(p + "/x")) continue;
    wanted.push_back(p);
  }
  if (wanted.size() < 2) return;
  auto got = s_.session().children_many(wanted);
  for (size_t i = 0; i < wanted.size(); ++i) fetched_lists_[wanted[i]] = std::move(got[i].names);
}

std::optional<key_id> zk_transaction::entry(key_id parent, std::string_view name,
                                            int32_t *version) {
  std::string zpath = entry_path(parent, name);
  const std::optional<cached_node> *mine = scope_ ? scope_->find_view(zpath) : nullptr;
  if (mine) {  // the scope's own: nothing to check, nothing to touch
    used_.insert(zpath);
    if (!*mine) return std::nullopt;
    if (auto id = parse_id((*mine)->data)) {
      if (version) *version = -1;
      return id;
    }
    throw store_error{PRKVT_E_STORE, "the entry " + s_.session().settings().chroot + zpath +
                                         " does not name a key"};
  }
  {
    // Not below its parent, as the watched list of its names says (what
    // the scope made or removed below it is in its view).
    std::string escaped = zk::escape(name);
    auto listed = s_.cache().lists(key_node_path(parent), escaped);
    // A scope's later writes (a copy, a tree made) look up more names
    // below this parent: all of them at once.
    if (!listed && mode_ == store::write && scope_ && scope_->wrote) {
      list(key_node_path(parent));
      listed = s_.cache().lists(key_node_path(parent), escaped);
    }
    if (listed && !*listed) {
      used_.insert(key_node_path(parent));
      return std::nullopt;
    }
    // A write takes a name it knows nothing of as free, unread: its multi
    // asserts that (the create of the entry, or a create and a delete of
    // it), so that the write runs again, on a read, if the name is taken.
    // A scope's first write: that multi is the scope's end, which a name
    // taken meanwhile fails with PRKVT_E_RERUN (the calls then run again).
    // Not a scope's later writes: they list the parent's names once
    // instead (a copy or an import asks for many names below one parent).
    // Nor a name this run read (a sub-tree's read fetched its entries).
    if (!listed && mode_ == store::write && !fresh_ && (!scope_ || !scope_->wrote) &&
        !fetched_.count(zpath) && !s_.cache().node(zpath)) {
      assumed_free_.insert(zpath);
      unwatched_[zpath] |= false;  // a failure resting on it is decided again on a read
      return std::nullopt;
    }
  }
  auto n = load(zpath, role::plain);
  if (!n) return std::nullopt;
  auto id = parse_id(n->data);
  if (!id)
    throw store_error{PRKVT_E_STORE, "the entry " + s_.session().settings().chroot + zpath +
                                         " does not name a key"};
  if (version) *version = n->stat.version;
  return id;
}

std::optional<key_data> zk_transaction::key_node(key_id id, role r, bool with_value,
                                                 int32_t *version) {
  std::string zpath = key_node_path(id);
  // The scope's own (nothing to check), decoded where it is.
  if (const auto *mine = scope_ ? scope_->find_view(zpath) : nullptr) {
    used_.insert(zpath);
    if (!*mine) return std::nullopt;
    key_data d;
    if (!zk::decode_key((*mine)->data, &d, with_value) || d.id != id)
      throw store_error{PRKVT_E_STORE, "the node " + s_.session().settings().chroot + zpath +
                                           " is not a registry key"};
    if (version) *version = (*mine)->stat.version;
    return d;
  }
  auto n = load(zpath, r, with_value);
  if (!n) return std::nullopt;
  key_data d;
  bool ok =
      with_value ? zk::decode_key(std::move(n->data), &d) : zk::decode_key(n->data, &d, false);
  if (!ok || d.id != id)
    throw store_error{PRKVT_E_STORE, "the node " + s_.session().settings().chroot + zpath +
                                         " is not a registry key"};
  if (version) *version = n->stat.version;
  return d;
}

key_record zk_transaction::make_record(key_data d, std::string path, int32_t version) {
  key_record k;
  k.id = d.id;
  k.path = std::move(path);
  k.security = d.security;
  k.type = d.has_value ? d.type : 0;
  k.has_value = d.has_value;
  k.value = std::move(d.value);
  // The node's version in the low 32 bits (what the writes' version checks
  // take), and a bit above them: a key never written since its create is
  // at version 0, and an id is never used again, so the id and this marker
  // tell an unchanged value without comparing it (0 would tell nothing).
  k.version = kVersionKnown | static_cast<uint32_t>(version);
  return k;
}

std::optional<key_record> zk_transaction::find(std::string_view path, bool with_value) {
  auto parts = components(path);
  key_id cur = kRootId, above = kRootId;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto next = entry(cur, parts[i]);
    if (!next) return std::nullopt;
    above = cur;
    cur = *next;
    // In a write, a delete of an ancestor meanwhile is a conflict.
    if (i + 1 < parts.size() && mode_ == store::write) {
      auto a = key_node(cur, role::ancestor, false, nullptr);
      if (!a || a->detached || a->parent != above || a->name != parts[i]) throw store_conflict{};
    }
  }
  int32_t version = 0;
  auto d = key_node(cur, role::primary, with_value, &version);
  // An entry whose key is gone, or elsewhere than the entry says: the cache
  // is behind a change (the key's record, which the commit checks, tells).
  if (!d || d->detached || d->parent != above || d->name != parts.back()) throw store_conflict{};
  return make_record(std::move(*d), std::string(path), version);
}

// Below a parent this transaction read (its node checked at the commit
// like any key read): the entry, then the node it names, as the last step
// of find().
std::optional<key_record> zk_transaction::find_child(const key_record &parent,
                                                     std::string_view path, bool with_value) {
  std::string_view name = last_component(path);
  auto id = entry(parent.id, name);
  if (!id) return std::nullopt;
  int32_t version = 0;
  auto d = key_node(*id, role::primary, with_value, &version);
  if (!d || d->detached || d->parent != parent.id || d->name != name) throw store_conflict{};
  return make_record(std::move(*d), std::string(path), version);
}

std::optional<key_record> zk_transaction::find_id(key_id id, std::string_view last_path,
                                                  bool with_value) {
  (void)last_path;  // the id's node knows where the key is
  int32_t version = 0;
  auto d = key_node(id, role::primary, with_value, &version);
  if (!d || d->detached) return std::nullopt;
  std::vector<std::string> names = {d->name};
  key_id up = d->parent;
  for (size_t depth = 0; up != kRootId; ++depth) {
    if (depth > PRKVT_MAX_NAME) throw store_error{PRKVT_E_STORE, "a cycle of parents"};
    auto a = key_node(up, role::ancestor, false, nullptr);
    if (!a || a->detached) return std::nullopt;  // below a deleted key
    names.push_back(a->name);
    up = a->parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back('.');
    path += *it;
  }
  return make_record(std::move(*d), std::move(path), version);
}

std::vector<std::string> zk_transaction::list(const std::string &zpath) {
  used_.insert(zpath);
  std::vector<std::string> names;
  if (!scope_ || !scope_->below_made(zpath + "/x")) {
    if (auto f = fetched_lists_.find(zpath); f != fetched_lists_.end()) {
      names = f->second;
    } else if (auto cached = s_.cache().children(zpath)) {
      names = std::move(*cached);
    } else {
      uint64_t before = s_.cache().events();
      if (s_.session().children(zpath, &names, nullptr, true) == ZOK)
        s_.cache().remember_children(zpath, names, before);
    }
  }
  if (scope_) scope_->merge_kids(zpath, &names);
  return names;
}

// The nodes not cached of paths, read at once with watches into the cache;
// the ids that those of them that are entries name.
void zk_transaction::warm(const std::vector<std::string> &zpaths, std::vector<key_id> *ids) {
  std::vector<std::string> wanted;
  for (const auto &p : zpaths) {
    if (scope_ && scope_->find_view(p)) continue;
    auto c = s_.cache().node(p);
    if (c && *c && (*c)->watched) {
      if (ids)
        if (auto id = parse_id((*c)->data)) ids->push_back(*id);
      continue;
    }
    if (!c) wanted.push_back(p);
  }
  if (wanted.size() < 2) return;
  uint64_t before = s_.cache().events();
  auto got = s_.session().get_many(wanted, true);
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (got[i].rc != ZOK) continue;
    s_.cache().remember(wanted[i], cached_node{got[i].data, got[i].stat, true}, before);
    if (ids)
      if (auto id = parse_id(got[i].data)) ids->push_back(*id);
  }
}

std::vector<std::string> zk_transaction::children(const key_record &k) {
  std::vector<std::string> keys;
  std::string dir = key_node_path(k.id);
  auto names = list(dir);
  // Enumerated keys are likely to be opened and read next (a listing, an
  // export, a copy): their entries and nodes in two pipelined rounds.
  if (names.size() > 1 && !(scope_ && scope_->below_made(dir + "/x"))) {
    std::vector<std::string> entries;
    for (const auto &n : names) entries.push_back(dir + "/" + n);
    std::vector<key_id> ids;
    warm(entries, &ids);
    std::vector<std::string> nodes;
    for (key_id id : ids) nodes.push_back(key_node_path(id));
    warm(nodes, nullptr);
    // And their own sub-keys' names, which a walk of the tree asks next.
    std::vector<std::string> lists;
    for (const auto &n : nodes)
      if (!s_.cache().knows_children(n)) lists.push_back(n);
    if (lists.size() > 1) {
      uint64_t before = s_.cache().events();
      auto got = s_.session().children_many(lists, true);
      for (size_t i = 0; i < lists.size(); ++i)
        if (got[i].rc == ZOK) s_.cache().remember_children(lists[i], got[i].names, before);
    }
  }
  for (const auto &n : names)
    if (auto name = zk::unescape(n)) keys.push_back(std::move(*name));
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool zk_transaction::has_children(const key_record &k) {
  return !list(key_node_path(k.id)).empty();
}

std::vector<key_record> zk_transaction::subtree_page(const key_record &k, std::string_view after,
                                                     size_t limit, bool with_values) {
  (void)limit;
  if (!after.empty()) return {};
  std::vector<key_record> rows = read_subtree(k, with_values);
  if (with_values && !rows.empty()) {
    // The top key as read with its value (the sub-tree read gives it as given).
    if (auto top = find(k.path, true)) rows.front() = std::move(*top);
  }
  return rows;
}

std::vector<key_record> zk_transaction::read_subtree(const key_record &k, bool with_values,
                                                     bool note) {
  // Level by level, each level's reads pipelined: lists, entries, nodes.
  std::vector<key_record> out = {k};
  if (note) {
    below_of_ = k.id;
    below_.clear();
    entries_below_.clear();
    // The top's own entry, before its names are listed: a key made below
    // the top after this read touches it.
    if (auto top = k.id == kRootId ? std::nullopt : key_node(k.id, role::plain, false, nullptr)) {
      std::string zpath = entry_path(top->parent, top->name);
      if (!(scope_ && scope_->view(zpath)))
        if (auto n = load(zpath, role::plain)) entries_below_[zpath] = n->stat.version;
    }
  }
  std::vector<std::pair<key_id, std::string>> level = {{k.id, k.path}};
  while (!level.empty()) {
    // A node just read without children needs no listing: its read is as
    // fresh as a listing would be.
    auto leaf = [&](key_id id) {
      std::string dir = key_node_path(id);
      auto f = fetched_.find(dir);
      return f != fetched_.end() && f->second && f->second->stat.numChildren == 0 &&
             !(scope_ && scope_->kids.count(dir));
    };
    std::vector<std::string> dirs;
    for (const auto &[id, path] : level)
      if (!leaf(id)) dirs.push_back(key_node_path(id));
    prefetch_lists(dirs);
    std::vector<std::tuple<key_id, std::string, std::string>> named;  // parent, name, path
    std::vector<std::string> entries;
    for (const auto &[id, path] : level) {
      if (leaf(id)) continue;
      for (const auto &escaped : list(key_node_path(id))) {
        auto name = zk::unescape(escaped);
        if (!name) continue;
        entries.push_back(key_node_path(id) + "/" + escaped);
        named.emplace_back(id, *name, path + "." + *name);
      }
    }
    prefetch(entries);
    std::vector<std::pair<key_id, std::string>> next;
    for (auto &[parent, name, path] : named) {
      int32_t version = -1;
      auto child = entry(parent, name, &version);
      if (!child) throw store_conflict{};  // listed, then gone: a concurrent change
      if (note && version >= 0) entries_below_[entry_path(parent, name)] = version;
      next.emplace_back(*child, std::move(path));
    }
    std::vector<std::string> nodes;
    for (const auto &[id, path] : next) nodes.push_back(key_node_path(id));
    prefetch(nodes);
    for (auto &[id, path] : next) {
      int32_t version = 0;
      // Not checked at commit: a sub-tree may be larger than one request
      // (a delete checks those it noted when they fit: check_below).
      auto d = key_node(id, role::plain, with_values, &version);
      if (!d) throw store_conflict{};
      if (note) {
        key_data shape = *d;
        shape.value.clear();
        below_[key_node_path(id)] = {version, zk::encode_key(shape)};
      }
      out.push_back(make_record(*d, path, version));
    }
    level = std::move(next);
  }
  std::sort(out.begin(), out.end(),
            [](const key_record &a, const key_record &b) { return a.path < b.path; });
  return out;
}

size_t zk_transaction::longest_path(const key_record &k) {
  size_t longest = 0;
  for (const auto &r : subtree(k)) longest = std::max(longest, r.path.size());
  return longest;
}

void zk_transaction::writing() {
  if (mode_ != store::write) throw store_error{PRKVT_E_STORE, "a write in a read transaction"};
}

key_data zk_transaction::current(const key_record &k, bool with_value) {
  int32_t version = 0;
  auto d = key_node(k.id, role::primary, with_value, &version);
  if (!d || static_cast<uint32_t>(version) != static_cast<uint32_t>(k.version))
    throw store_conflict{};
  return *d;
}

key_record zk_transaction::insert(const key_record &parent, std::string_view path,
                                  const sec_attr &sec, int32_t type,
                                  const std::string_view *value) {
  writing();
  key_data d;
  d.id = s_.allocate();
  d.parent = parent.id;
  d.name = std::string(last_component(path));
  d.security = sec;
  d.has_value = value != nullptr;
  d.type = value ? type : 0;
  if (value) d.value = std::string(*value);
  std::string zpath = key_node_path(d.id);
  ops_.push_back({write_op::create, zpath, zk::encode_key(d)});
  ops_.push_back({write_op::create, entry_path(parent.id, d.name), std::to_string(d.id)});
  touch(parent.id);
  ops_.push_back(zk::journal_op(PRKVT_EVENT_CREATED, path, {}, d.id));
  made_.insert(d.id);
  return make_record(d, std::string(path), 0);
}

// A key put below parent by this write: parent's own entry is touched, so
// that a recursive delete that read the sub-tree before fails the check of
// that entry and reads again, seeing the key. Not below a key that this run
// or its scope made (no delete read it), nor for the top-level keys.
void zk_transaction::touch(key_id parent) {
  if (parent == kRootId || made_.count(parent) || (scope_ && scope_->made.count(parent))) return;
  auto d = key_node(parent, role::plain, false, nullptr);
  if (!d) throw store_conflict{};
  ops_.push_back(zk::touch_op(entry_path(d->parent, d->name), std::to_string(parent)));
}

void zk_transaction::set_value(const key_record &k, int32_t type, std::string_view value) {
  writing();
  key_data d = current(k, false);
  d.has_value = true;
  d.type = type;
  d.value = std::string(value);
  std::string zpath = key_node_path(k.id);
  ops_.push_back({write_op::set, zpath, zk::encode_key(d), static_cast<int>(k.version)});
  ops_.push_back(zk::journal_op(PRKVT_EVENT_CHANGED, k.path));
  written_.insert(zpath);
}

void zk_transaction::set_security(const key_record &k, const sec_attr &sec) {
  writing();
  key_data d = current(k, true);
  d.security = sec;
  std::string zpath = key_node_path(k.id);
  ops_.push_back({write_op::set, zpath, zk::encode_key(d), static_cast<int>(k.version)});
  ops_.push_back(zk::journal_op(PRKVT_EVENT_SECURITY, k.path));
  written_.insert(zpath);
}

void zk_transaction::remove_subtree(const key_record &k) {
  writing();
  key_data d = current(k, false);
  std::string zpath = key_node_path(k.id);
  ops_.push_back({write_op::remove, entry_path(d.parent, d.name), "", -1});
  if (list(zpath).empty()) {
    ops_.push_back({write_op::remove, zpath, "", static_cast<int>(k.version)});
  } else {
    check_below(k);
    // Unlinked now, reclaimed afterwards (by this client or any other).
    d.detached = true;
    ops_.push_back({write_op::set, zpath, zk::encode_key(d), static_cast<int>(k.version)});
    std::string item = s_.reclaim().new_item();
    ops_.push_back({write_op::create, item, ""});
    ops_.push_back({write_op::create, item + "/" + std::to_string(k.id), ""});
    trash_.push_back(item);
  }
  ops_.push_back(zk::journal_op(PRKVT_EVENT_DELETED, k.path));
  written_.insert(zpath);
}

// The permission check of a recursive delete read the sub-tree: its key
// nodes are checked by the delete's multi (a scope's end writes over a
// change of a value alone), so that a key re-secured, moved away or deleted
// between that read and the multi runs the delete again; and so are the
// entries it read and the top's own, which a key made, moved or linked
// below one of them meanwhile touches (touch_op). Not beyond a quarter of
// a request: a larger sub-tree is deleted as read.
void zk_transaction::check_below(const key_record &k) {
  if (below_of_ != k.id || below_.empty()) return;
  // Nor when what the scope holds already fills half of one.
  const size_t limit = s_.session().settings().max_request;
  const size_t held = scope_ ? s_.session().request_size(scope_->ops) : 0;
  if (held >= limit / 2) return;
  const size_t budget = std::min(limit / 4, limit / 2 - held);
  size_t bytes = 0;
  auto fits = [&](const std::string &zpath) {
    bytes += s_.session().op_bytes({write_op::check, zpath, "", 0});
    return bytes <= budget;
  };
  for (const auto &[zpath, seen] : below_)
    if (!fits(zpath)) return;
  for (const auto &entry : entries_below_)
    if (!fits(entry.first)) return;
  for (const auto &[zpath, seen] : below_) {
    read_.emplace(zpath, seen.version);
    if (scope_) shapes_.emplace(zpath, seen.shape);
  }
  read_.insert(entries_below_.begin(), entries_below_.end());
}

void zk_transaction::move(const key_record &k, const key_record &new_parent,
                          std::string_view new_path) {
  writing();
  key_data d = current(k, true);
  ops_.push_back({write_op::remove, entry_path(d.parent, d.name), "", -1});
  const bool elsewhere = d.parent != new_parent.id;
  d.parent = new_parent.id;
  d.name = std::string(last_component(new_path));
  ops_.push_back({write_op::create, entry_path(d.parent, d.name), std::to_string(d.id)});
  // A rename below the same parent puts no key below it that was not there.
  if (elsewhere) touch(d.parent);
  std::string zpath = key_node_path(k.id);
  ops_.push_back({write_op::set, zpath, zk::encode_key(d), static_cast<int>(k.version)});
  ops_.push_back(zk::journal_op(PRKVT_EVENT_MOVED, k.path, new_path));
  written_.insert(zpath);
}

std::vector<change> zk_transaction::journal(const journal_query &q, bool *trimmed) {
  uint64_t head = 0, seen = 0;
  auto out = s_.journal().read(q, trimmed, &head, &seen);
  head_ = head ? head : seen;
  return out;
}

// After a read of the journal in this transaction, the head as that read
// saw it (the newest entry it looked at), never one made after it: a caller
// that moves its position to the head then passes no entry it has not read.
// Else read now.
uint64_t zk_transaction::journal_head() { return head_ ? *head_ : s_.journal().head(); }

void zk_transaction::defer(bool first) {
  std::map<std::string, int32_t> checks = read_;
  checks.insert(ancestors_.begin(), ancestors_.end());
  for (const auto &[zpath, version] : checks)
    if (!written_.count(zpath)) scope_->check(zpath, version);
  for (const auto &[zpath, shape] : shapes_) {
    auto &seen = scope_->seen[zpath];
    if (seen.shape.empty()) seen.shape = shape;
    seen.valued |= valued_.count(zpath) != 0;
  }
  for (key_id id : made_) scope_->made.insert(id);
  for (const auto &op : ops_) {
    // The scope's first writing run only, as for the locks it would take
    // (one per key of a copy would double its end's multi).
    if (first && !op.sequential && !zk::is_touch(op) && lockable(op.path))
      scope_->unlocked.insert(lock_path(op.path));
    scope_->add(op);
  }
  for (auto &item : trash_) scope_->trash.push_back(std::move(item));
  // A large copy or import: its new keys go out while its calls go on.
  zk_store &store = s_;
  scope_->stream(
      s_.session(), [&store](const std::string &item) { store.reclaim().queue(item); }, s_.alive());
}

void zk_transaction::commit() {
  // A write in a scope also checks what the scope's reads took from
  // unwatched entries (the same version read again needs nothing more).
  std::vector<std::string> verified;
  if (scope_ && !ops_.empty()) {
    for (const auto &[zpath, seen] : scope_->unverified) {
      auto [at, made] = read_.emplace(zpath, seen.version);
      // Read again at another version: the same record is enough for a
      // read that took no value (this commit checks the newer one).
      auto now = shapes_.find(zpath);
      if (made || at->second == seen.version ||
          (!seen.whole && now != shapes_.end() && now->second == seen.shape))
        verified.push_back(zpath);
    }
  }
  if (scope_ && !ops_.empty()) {
    bool first = !scope_->wrote;
    zk::end_size more = end_cost(first);
    claim();
    if (first) verify_free();
    scope_->wrote = true;
    defer(first);  // nothing of a scope goes out before its end
    scope_->end += more;
  } else {
    commit_now();
  }
  for (const auto &zpath : verified) scope_->unverified.erase(zpath);
}

// What this writing run adds to the scope's end (pending_scope::end_cost).
// A run that would take it past the request limit fails with code 25, as
// the end would, and dooms the scope: nothing of it is kept, and its later
// writes and its end fail the same way.
zk::end_size zk_transaction::end_cost(bool first) {
  if (scope_->doomed) throw *scope_->doomed;
  std::map<std::string, int32_t> checks;
  for (const auto *m : {&read_, &ancestors_})
    for (const auto &[zpath, version] : *m)
      if (!written_.count(zpath)) checks.emplace(zpath, version);
  std::set<std::string> unlocked;
  if (first)
    for (const auto &op : ops_)
      if (!op.sequential && !zk::is_touch(op) && lockable(op.path))
        unlocked.insert(lock_path(op.path));
  zk::session &session = s_.session();
  zk::end_size more = scope_->end_cost(session, checks, ops_, made_, unlocked);
  size_t need = scope_->end_request(session, more);
  if (!need) return more;
  s_.release(*scope_);
  s_.unclaim(*scope_);
  scope_->clear();
  scope_->unverified.clear();
  scope_->doomed = store_error{
      PRKVT_E_TOO_LARGE,
      "the changes of a call scope to keys that existed before it need " + std::to_string(need) +
          " bytes in one request; " + session.settings().display() + " accepts " +
          std::to_string(session.settings().max_request) + "; nothing was applied"};
  throw *scope_->doomed;
}

// Nodes a write changes that other writers could change too: every node
// but those of keys made by this run or its scope.
bool zk_transaction::shared(const std::string &zpath) const {
  std::string prefix = std::string(kKeysDir) + "/";
  if (zpath.compare(0, prefix.size(), prefix) != 0) return false;  // trash items: fresh names
  size_t slash = zpath.find('/', prefix.size());
  auto id = parse_id(std::string_view(zpath).substr(
      prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size()));
  if (!id) return true;
  if (slash == std::string::npos && (made_.count(*id) || (scope_ && scope_->made.count(*id))))
    return false;
  if (slash != std::string::npos && scope_ && scope_->made.count(*id)) return false;
  if (slash != std::string::npos && made_.count(*id)) return false;
  return true;
}

// The nodes whose locks a write asserts are not held: entries only. The
// clients that took locks took them for their scope's first create, on the
// entries it made below existing keys; a key's node, which every write
// changes at the version it read, was locked only beside such an entry, so
// that a value write of an existing key asserts none (two operations fewer
// in its multi).
bool zk_transaction::lockable(const std::string &zpath) const {
  if (!shared(zpath)) return false;
  std::string prefix = std::string(kKeysDir) + "/";
  return zpath.find('/', prefix.size()) != std::string::npos;
}

// The names this run took as free without reading them and does not make
// (a name it makes is asserted free by its create in the scope's end),
// looked up now (a read, under an exists watch): a name taken runs it
// again, on a read.
void zk_transaction::verify_free() {
  for (const auto &zpath : assumed_free_) {
    if (std::any_of(ops_.begin(), ops_.end(), [&](const write_op &op) {
          return op.what == write_op::create && op.path == zpath;
        }))
      continue;
    uint64_t before = s_.cache().events();
    Stat st{};
    if (s_.session().exists(zpath, &st, true) != ZNONODE) {
      s_.cache().forget(zpath);
      throw store_conflict{};
    }
    s_.cache().remember_absent(zpath, before);
  }
}

// A scope's writing run sends nothing: its checks and writes join the
// multi of the scope's end, so that a scope of one call (every writing
// native: a create, a value write, a move) is one round trip. A name it
// gives a new key, when the cache does not know it, is taken as free,
// unread: the create in the end's multi asserts it. The nodes it changes
// are claimed against the other scopes of this process, so that two
// threads making or writing one key wait for each other; a change by
// another client meets the end, which takes it into account when only a
// value changed that nothing of the scope used (zk_scope.cc), and else
// fails with PRKVT_E_RERUN (nothing applied: the calls run again, in a new
// scope, see the change; the natives do so).
void zk_transaction::claim() {
  std::vector<std::string> paths;
  for (const auto &op : ops_)
    if (!op.sequential && !zk::is_touch(op) && shared(op.path)) paths.push_back(op.path);
  if (!s_.claim(scope_->token, paths, &scope_->claimed)) throw store_conflict{};
  // A name taken by a scope of this process that ended after this run read
  // it: that scope's commit told the cache before it let go of its claims
  // (a name this scope freed itself is in its own view).
  for (const auto &op : ops_)
    if (op.what == write_op::create && !op.sequential && shared(op.path) &&
        !scope_->find_view(op.path))
      if (auto c = s_.cache().node(op.path); c && *c) throw store_conflict{};
}

// Asserts that the names taken as free, unread, are free: the create of
// the entry by a write, or else a create and a delete of it.
void zk_transaction::assert_free(std::vector<write_op> *ops) const {
  for (const auto &zpath : assumed_free_) {
    bool created = false;
    for (const auto &op : ops_) created |= op.what == write_op::create && op.path == zpath;
    if (created) continue;
    ops->push_back({write_op::create, zpath, "", -1});
    ops->push_back({write_op::remove, zpath, "", -1});
  }
}

void zk_transaction::commit_now() {
  if (ops_.empty() && read_.size() <= 1) {
    if (unwatched_.empty()) return;
    // A read of an unwatched entry: checked by the scope later, else now.
    if (scope_) {
      for (const auto &[zpath, whole] : unwatched_) {
        auto v = read_.find(zpath);
        if (v == read_.end()) continue;
        scope_->unverified.emplace(zpath,
                                   pending_scope::read_seen{v->second, shapes_.at(zpath), whole});
      }
      return;
    }
  }
  // A name taken as free and nothing written: decided again on a read.
  if (ops_.empty() && !assumed_free_.empty()) throw store_conflict{};
  std::vector<write_op> all;
  all.reserve(read_.size() + ancestors_.size() + ops_.size());
  for (const auto &[zpath, version] : read_)
    if (!written_.count(zpath)) all.push_back({write_op::check, zpath, "", version});
  if (!ops_.empty())
    for (const auto &[zpath, version] : ancestors_)
      if (!written_.count(zpath) && !read_.count(zpath))
        all.push_back({write_op::check, zpath, "", version});
  all.insert(all.end(), ops_.begin(), ops_.end());
  assert_free(&all);
  // No open scope of this process, nor a lock of another client's, holds
  // what this write changes.
  std::vector<std::string> changed;
  for (const auto &op : ops_)
    if (!op.sequential && !zk::is_touch(op) && shared(op.path)) changed.push_back(op.path);
  if (!changed.empty() && !s_.claim(0, changed, nullptr)) throw store_conflict{};
  std::set<std::string> asserted;
  for (const auto &op : ops_) {
    if (zk::is_touch(op) || !lockable(op.path) || !asserted.insert(lock_path(op.path)).second)
      continue;
    all.push_back({write_op::create, lock_path(op.path), "", -1});
    all.push_back({write_op::remove, lock_path(op.path), "", -1});
  }
  zk::write_outcome r = ops_.empty() ? s_.session().verify(all) : s_.session().write(all);
  if (r.rc == ZOK) {
    // A small write's nodes are in the cache now (on_written): the next
    // write of them needs no read.
    if (!r.told)
      for (const auto &op : ops_)
        if (!r.sets_told || op.what != write_op::set) s_.cache().forget(op.path);
    for (const auto &item : trash_) s_.reclaim().queue(item);
    s_.journal().written(std::count_if(ops_.begin(), ops_.end(), zk::is_journal_op));
    return;
  }
  // A check failed, a node appeared or went, or the fence showed the write
  // was not applied: forget what was read and run again.
  for (const auto &op : ops_) s_.cache().forget(op.path);
  throw store_conflict{};
}

}  // namespace

std::unique_ptr<store> open_zookeeper_store(const std::string &location,
                                            const sec_attr &system_owner,
                                            const open_options &options) {
  return std::make_unique<zk_store>(zk::parse_config(location), system_owner, options);
}

clientid_t zookeeper_session_id(store &s) {
  auto *z = dynamic_cast<zk_store *>(&s);
  return z ? z->session().client_id() : clientid_t{};
}

}  // namespace kvt::registry
