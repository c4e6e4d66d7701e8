// The store on a ZooKeeper ensemble.
//
// Layout below the chroot: one znode per key, its path the key's components
// escaped (zk_codec.h) and joined by "/"; its data a header (format marker,
// value flag, type, value length, the key's id, the security record) and
// the value. Beside the keys, nodes whose names no key can have: %-meta (the
// format marker), %-next (the next free block of ids), %-ids/<id> (the
// key's znode path, so that a handle finds its key after a move) and
// %-fence (the sessions' fence markers).
//
// Transactions are optimistic: reads go to the server (or the cache below)
// and remember each node's version; commit sends one multi of a check for
// every node read and not otherwise written by version, and of the writes.
// A check that fails means a concurrent change: the cache forgets what was
// read and the transaction runs again. A read transaction of more than one
// node ends with a multi of checks alone, so that it saw one state.
//
// Cache: a get sets a watch; the node's data and version are kept until the
// watch fires, any session event occurs (a lost connection, a new session),
// or the cache is full. So repeated reads of an unchanged key make no round
// trip, and a change acknowledged to any client is seen once its event has
// reached this client (docs/zookeeper.md has the argument). KVT_ZK_READS=sync
// adds a sync with the leader before the first read of every transaction.
#include "registry/zookeeper/zk_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/diagnostics.h"
#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_config.h"
#include "registry/zookeeper/zk_session.h"

namespace kvt::registry {

namespace {

using zk::write_op;

constexpr char kMagic[4] = {'K', 'V', 'Z', '1'};
constexpr const char *kNextNode = "/%-next";
constexpr const char *kIdsDir = "/%-ids";
constexpr uint64_t kIdBlock = 1024;
constexpr size_t kCacheEntries = 65536;
constexpr size_t kCacheBytes = 64u << 20;

void put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t get_le(const std::string &in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string_view name_of(const char (&field)[64]) { return {field, strnlen(field, 64)}; }

// The node data of a key.
std::string encode(key_id id, const sec_attr &sec, int32_t type, const std::string_view *value) {
  std::string out(kMagic, 4);
  out.push_back(value ? 1 : 0);
  put32(out, static_cast<uint32_t>(value ? type : 0));
  put32(out, static_cast<uint32_t>(value ? value->size() : 0));
  put64(out, id);
  put32(out, static_cast<uint32_t>(sec.user_perm));
  put32(out, static_cast<uint32_t>(sec.group_perm));
  put32(out, static_cast<uint32_t>(sec.other_perm));
  for (auto name : {name_of(sec.user_name), name_of(sec.group_name)}) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  if (value) out.append(*value);
  return out;
}

// The znode path of a key path, and back.
std::string to_node(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    out.push_back('/');
    out += zk::escape(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<std::string> to_key(std::string_view node) {
  std::string out;
  size_t start = 1;
  while (start <= node.size()) {
    size_t slash = node.find('/', start);
    auto part =
        zk::unescape(node.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!part || part->empty()) return std::nullopt;
    if (!out.empty()) out.push_back('.');
    out += *part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string id_node(key_id id) { return std::string(kIdsDir) + "/" + std::to_string(id); }

// A key's record without its value (the data's header, the length left
// out): what a read that takes no value relies on.
std::string shape(const std::string &data) {
  size_t at = 33;
  for (int name = 0; name < 2 && at < data.size(); ++name)
    at += 1 + static_cast<unsigned char>(data[at]);
  if (data.size() < 35 || at > data.size()) return data;
  std::string out = data.substr(0, at);
  std::fill(out.begin() + 9, out.begin() + 13, '\0');
  return out;
}

struct node {
  std::string data;
  Stat stat{};
  // Under a watch: any change by another client drops it. An entry that is
  // not (what this client's write made, until the watch set again behind
  // it answers) serves only reads whose versions a commit checks.
  bool watched = true;
};

class zk_store;

// The calling thread's call scope on one store. Its first write commits at
// once (so that a call with one write retries its conflicts as outside a
// scope); the later writes are deferred to the scope's end and committed as
// one multi, earlier when the next would not fit in one request. The
// overlay is what the deferred writes made, for the scope's own reads.
struct pending_scope {
  int depth = 0;
  bool wrote = false;
  bool abandoned = false;
  // A part committed early failed: the scope's end fails with it too, since
  // calls that returned 0 lost their writes.
  std::optional<store_error> failed;
  std::vector<write_op> ops;
  size_t bytes = 0;                       // of ops and checks in one request
  std::map<std::string, int32_t> checks;  // nodes the deferred runs read
  // Nodes the scope's read runs took from unwatched cache entries, with the
  // version seen: checked by the scope's next commit, else at its end.
  struct read_seen {
    int32_t version;
    std::string shape;  // of the record read
    bool whole;         // the value read too
  };
  std::map<std::string, read_seen> unverified;
  std::unordered_map<std::string, std::optional<node>> overlay;
  // Nodes made by deferred ops that did not exist before: nothing lies below
  // them on the servers.
  std::set<std::string> made;
  // parent znode -> child name -> there (true) or removed (false)
  std::map<std::string, std::map<std::string, bool>> kids;
  bool empty() const { return ops.empty(); }
  void clear() {
    ops.clear();
    bytes = 0;
    checks.clear();
    overlay.clear();
    made.clear();
    kids.clear();
  }
};

std::pair<std::string, std::string> split_node(const std::string &zpath) {
  size_t slash = zpath.rfind('/');
  return {zpath.substr(0, slash), zpath.substr(slash + 1)};
}

class zk_transaction final : public transaction {
 public:
  zk_transaction(zk_store &s, store::mode m, pending_scope *scope, bool fresh)
      : s_(s), mode_(m), scope_(scope), fresh_(fresh) {}

  std::optional<key_record> find(std::string_view path, bool with_value) override;
  std::optional<key_record> find_id(key_id id, std::string_view last_path,
                                    bool with_value) override;
  std::vector<std::string> children(const key_record &k) override;
  bool has_children(const key_record &k) override;
  std::vector<key_record> subtree(const key_record &k) override;
  size_t longest_path(const key_record &k) override;
  key_record insert(const key_record &parent, std::string_view path, const sec_attr &sec,
                    int32_t type, const std::string_view *value) override;
  void set_value(const key_record &k, int32_t type, std::string_view value) override;
  void set_security(const key_record &k, const sec_attr &sec) override;
  void remove_subtree(const key_record &k) override;
  void move(const key_record &k, const key_record &new_parent, std::string_view new_path) override;

  void commit();
  // The nodes this run took from unwatched cache entries.
  const std::map<std::string, bool> &unwatched() const { return unwatched_; }

 private:
  void commit_now();
  // whole: the caller takes the value too (else the record alone).
  std::optional<node> load(const std::string &zpath, bool whole = true);
  // The scope's view of a node: its overlay entry, or absence below a node
  // it made; nothing when the servers must be asked.
  std::optional<std::optional<node>> scoped(const std::string &zpath) const;
  void defer();
  // The names below a node (escaped), from the cache or the servers.
  std::vector<std::string> list(const std::string &zpath);
  std::optional<key_record> record(const std::string &zpath, const std::string &path,
                                   bool with_value);
  void writing();

  zk_store &s_;
  store::mode mode_;
  pending_scope *scope_;                       // the thread's open scope, or null
  bool fresh_;                                 // no unwatched cache entries
  std::map<std::string, bool> unwatched_;      // znode path -> value read too
  std::map<std::string, std::string> shapes_;  // znode path -> shape read
  std::map<std::string, int32_t> read_;        // znode path -> version read
  std::vector<write_op> ops_;
  std::set<std::string> written_;  // znode paths set or removed by version
};

class zk_store final : public store {
 public:
  zk_store(const zk::config &cfg, const sec_attr &owner)
      : component_(diag_comp_id("PRKVT")), serial_(next_serial()) {
    if (const char *r = std::getenv("KVT_ZK_READS"); r && std::strcmp(r, "sync") == 0)
      sync_reads_ = true;
    std::vector<write_op> initial = {
        {write_op::create, kNextNode, std::to_string(2)},
        {write_op::create, kIdsDir, ""},
        {write_op::create, id_node(1), "/SYSTEM"},
        {write_op::create, "/SYSTEM", encode(1, owner, 0, nullptr)},
    };
    session_ = std::make_unique<zk::session>(
        cfg, [this](int level, const std::string &text) { diag(level, text); }, initial);
    session_->on_watch([this](int type, const std::string &path) { on_event(type, path); });
    session_->on_written([this](const std::string &path, const std::string *data, const Stat *stat,
                                bool watched) { on_written(path, data, stat, watched); });
  }
  ~zk_store() override {
    // No call into this object from the client's threads once it goes.
    session_->on_watch(nullptr);
    session_->on_written(nullptr);
    session_.reset();
  }

  void run(mode m, function_ref<void(transaction &)> fn) override {
    pending_scope *scope = current_scope();
    bool fresh = false;
    zk::retry_on_conflict("a transaction on " + session_->settings().display(), [&] {
      for (;;) {
        zk_transaction t(*this, m, scope, fresh);
        if (sync_reads_) session_->sync();
        try {
          fn(t);
        } catch (const store_conflict &) {
          return false;
        } catch (...) {
          // A failure may rest on an entry that no watch guards: decided
          // again on what the servers hold now, at once.
          if (fresh || t.unwatched().empty()) throw;
          for (const auto &entry : t.unwatched()) forget(entry.first);
          fresh = true;
          continue;
        }
        try {
          t.commit();
        } catch (const store_conflict &) {
          return false;
        }
        return true;
      }
    });
  }

  void begin_scope() override { ++scopes()[serial_].depth; }
  void end_scope() override { end_scope_level(false); }
  void abandon_scope() override { end_scope_level(true); }

  void end_scope_level(bool abandon) {
    auto &all = scopes();
    auto it = all.find(serial_);
    if (it == all.end() || it->second.depth == 0)
      throw store_error{PRKVT_E_SCOPE, "this thread has none open"};
    if (abandon) it->second.abandoned = true;
    if (--it->second.depth > 0) return;
    pending_scope done = std::move(it->second);
    all.erase(it);
    if (done.abandoned) {  // the deferred writes are dropped unsent
      if (abandon) return;
      throw store_error{PRKVT_E_ABANDONED, "prkvt_abort_batch was called inside it"};
    }
    verify_reads(done);
    flush(done);
    if (done.failed) throw *done.failed;
  }

  // The scope's reads from unwatched entries that no commit checked: with
  // the deferred writes, or by a multi of checks now.
  void verify_reads(pending_scope &scope) {
    std::vector<write_op> checks;
    for (const auto &[zpath, seen] : scope.unverified) {
      auto n = cached(zpath);
      if (n && n->watched &&
          (n->stat.version == seen.version || (!seen.whole && shape(n->data) == seen.shape)))
        continue;  // under a watch since, as read
      if (!scope.empty()) {
        auto [at, made] = scope.checks.emplace(zpath, seen.version);
        if (made || at->second == seen.version) continue;
      }
      checks.push_back({write_op::check, zpath, "", seen.version});
    }
    scope.unverified.clear();
    if (checks.empty() || session_->verify(checks).rc == ZOK) return;
    for (const auto &c : checks) forget(c.path);
    scope.clear();
    throw store_error{PRKVT_E_CONFLICT,
                      "a call scope on " + session_->settings().display() +
                          " read what another client changed before its end; its waiting writes "
                          "were not applied"};
  }

  // Commits the deferred writes of scope as one multi; throws store_error
  // when they cannot be (nothing of them is then applied).
  void flush(pending_scope &scope) {
    if (scope.empty()) return;
    std::vector<write_op> all;
    for (const auto &[zpath, version] : scope.checks)
      all.push_back({write_op::check, zpath, "", version});
    size_t first = all.size();
    all.insert(all.end(), scope.ops.begin(), scope.ops.end());
    scope.clear();
    // Sent again only while the fence shows it was not applied: its checks
    // are evaluated anew each time.
    zk::write_outcome r;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      r = session_->write(all);
      if (r.rc == ZOK || r.failed != all.size()) break;
    }
    if (r.rc == ZOK && r.told) return;  // the cache has what it wrote
    for (size_t i = first; i < all.size(); ++i) forget(all[i].path);
    if (r.rc == ZOK) return;
    for (size_t i = 0; i < first; ++i) forget(all[i].path);
    throw store_error{PRKVT_E_CONFLICT,
                      "the writes of a call scope on " + session_->settings().display() +
                          " met changes by another client; none of them was applied"};
  }

  zk::session &session() { return *session_; }

  // The cache: a node read with a watch, until the watch fires.
  std::optional<node> cached(const std::string &zpath) {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(zpath);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t events() { return events_.load(std::memory_order_acquire); }
  // The names below a node, listed with a child watch, until it fires.
  std::optional<std::vector<std::string>> cached_children(const std::string &zpath) {
    std::shared_lock lock(cache_mutex_);
    auto it = kids_.find(zpath);
    if (it == kids_.end()) return std::nullopt;
    return it->second;
  }
  void remember_children(const std::string &zpath, const std::vector<std::string> &names,
                         uint64_t events_before) {
    std::unique_lock lock(cache_mutex_);
    if (events_.load(std::memory_order_relaxed) != events_before) return;
    make_room();
    auto [it, made] = kids_.insert_or_assign(zpath, names);
    if (made) cache_bytes_ += zpath.size() + 64 + 32 * names.size();
  }
  // Missing keys: those under an exists watch, and those looked up missing
  // once (no watch).
  bool known_absent(const std::string &zpath) {
    std::shared_lock lock(cache_mutex_);
    return absent_.count(zpath) != 0;
  }
  bool missed_before(const std::string &zpath) {
    std::unique_lock lock(cache_mutex_);
    make_room();
    return !missed_.insert(zpath).second;
  }
  void remember_absent(const std::string &zpath, uint64_t events_before) {
    std::unique_lock lock(cache_mutex_);
    if (events_.load(std::memory_order_relaxed) != events_before) return;  // may be stale
    make_room();
    missed_.erase(zpath);
    absent_.insert(zpath);
  }
  void remember(const std::string &zpath, const node &n, uint64_t events_before) {
    std::unique_lock lock(cache_mutex_);
    if (events_.load(std::memory_order_relaxed) != events_before) return;  // may be stale
    make_room();
    auto [it, made] = cache_.insert_or_assign(zpath, n);
    if (made) cache_bytes_ += zpath.size() + n.data.size() + 64;
  }
  // What this client's write made (on the client's completion thread, in
  // order with the watch events): kept unwatched from the write's reply,
  // watched once the watch set behind it shows the same node.
  void on_written(const std::string &zpath, const std::string *data, const Stat *stat,
                  bool watched) {
    if (!data) return forget(zpath);
    std::unique_lock lock(cache_mutex_);
    absent_.erase(zpath);
    missed_.erase(zpath);
    if (!watched) {
      make_room();
      node n{*data, *stat, false};
      auto [it, made] = cache_.insert_or_assign(zpath, std::move(n));
      if (made) cache_bytes_ += zpath.size() + data->size() + 64;
      return;
    }
    auto it = cache_.find(zpath);
    if (it == cache_.end() || it->second.watched) return;
    const Stat &had = it->second.stat;
    // The same node as written (a create tells no zxid): else changed since.
    if (had.version == stat->version && (had.mzxid == 0 || had.mzxid == stat->mzxid)) {
      it->second.stat = *stat;
      it->second.watched = true;
    } else {
      cache_.erase(it);
    }
  }
  void forget(const std::string &zpath) {
    std::unique_lock lock(cache_mutex_);
    events_.fetch_add(1, std::memory_order_release);
    cache_.erase(zpath);
    kids_.erase(zpath);
    absent_.erase(zpath);
    missed_.erase(zpath);
  }
  void forget_all() {
    std::unique_lock lock(cache_mutex_);
    events_.fetch_add(1, std::memory_order_release);
    cache_.clear();
    kids_.clear();
    absent_.clear();
    missed_.clear();
    cache_bytes_ = 0;
  }

  // A new id, from the block this store reserved.
  key_id allocate() {
    std::lock_guard lock(ids_mutex_);
    if (next_id_ == end_id_) {
      zk::retry_on_conflict("reserving key ids", [&] {
        std::string data;
        Stat st{};
        if (session_->get(kNextNode, &data, &st) != ZOK)
          throw store_error{PRKVT_E_STORE, "the store has no id counter " + std::string(kNextNode)};
        uint64_t next = std::strtoull(data.c_str(), nullptr, 10);
        if (next == 0) throw store_error{PRKVT_E_STORE, "the id counter is damaged"};
        auto r = session_->write(
            {{write_op::set, kNextNode, std::to_string(next + kIdBlock), st.version}});
        if (r.rc != ZOK) return false;
        next_id_ = next;
        end_id_ = next + kIdBlock;
        return true;
      });
    }
    return next_id_++;
  }

  void diag(int level, const std::string &text) {
    diag_print(component_, level, "%s", text.c_str());
  }

 private:
  static uint64_t next_serial() {
    static std::atomic<uint64_t> serial{1};
    return serial.fetch_add(1);
  }
  // With cache_mutex_ held: a full cache starts again empty.
  void make_room() {
    if (cache_.size() + kids_.size() + absent_.size() + missed_.size() < kCacheEntries &&
        cache_bytes_ < kCacheBytes)
      return;
    cache_.clear();
    kids_.clear();
    absent_.clear();
    missed_.clear();
    cache_bytes_ = 0;
  }
  static std::unordered_map<uint64_t, pending_scope> &scopes() {
    thread_local std::unordered_map<uint64_t, pending_scope> open;
    return open;
  }
  pending_scope *current_scope() {
    auto &all = scopes();
    auto it = all.find(serial_);
    return it == all.end() || it->second.depth == 0 ? nullptr : &it->second;
  }
  void on_event(int type, const std::string &path) {
    if (type == ZOO_SESSION_EVENT || path.empty())
      forget_all();
    else
      forget(path);
  }

  int component_;
  uint64_t serial_;
  bool sync_reads_ = false;
  std::unique_ptr<zk::session> session_;
  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, node> cache_;
  std::unordered_map<std::string, std::vector<std::string>> kids_;
  std::unordered_set<std::string> absent_, missed_;
  size_t cache_bytes_ = 0;
  std::atomic<uint64_t> events_{0};
  std::mutex ids_mutex_;
  uint64_t next_id_ = 0, end_id_ = 0;
};

std::optional<std::optional<node>> zk_transaction::scoped(const std::string &zpath) const {
  if (!scope_) return std::nullopt;
  if (auto it = scope_->overlay.find(zpath); it != scope_->overlay.end()) return it->second;
  for (auto [parent, name] = split_node(zpath); !parent.empty();
       std::tie(parent, name) = split_node(parent))
    if (scope_->made.count(parent)) return std::optional<node>();
  return std::nullopt;
}

std::optional<node> zk_transaction::load(const std::string &zpath, bool whole) {
  if (auto mine = scoped(zpath)) return *mine;  // the scope's own: nothing to check
  std::optional<node> n = s_.cached(zpath);
  // An unwatched entry serves a write, whose commit checks its version, and
  // a scope, whose commit or end does.
  if (n && !n->watched && (fresh_ || (mode_ != store::write && !scope_))) n.reset();
  if (n && !n->watched) unwatched_[zpath] |= whole;
  if (!n) {
    auto [parent, name] = split_node(zpath);
    auto listed = s_.cached_children(parent);
    if (listed && std::find(listed->begin(), listed->end(), name) == listed->end())
      return std::nullopt;  // not below its parent, as the watched list says
    if (s_.known_absent(zpath)) return std::nullopt;
    uint64_t before = s_.events();
    node fresh;
    if (s_.session().get(zpath, &fresh.data, &fresh.stat, true) != ZOK) {
      // In a scope (a copy, a tree made) more names below this parent are
      // likely to be looked up: learn them all at once.
      if (scope_ && !listed) list(parent);
      // A key looked up missing again (a reader's default) is remembered as
      // missing under an exists watch, which its creation fires; a key
      // missing once (about to be made) costs nothing more.
      if (!scope_ && s_.missed_before(zpath)) {
        uint64_t unwatched = s_.events();
        if (s_.session().exists(zpath, nullptr, true) == ZNONODE)
          s_.remember_absent(zpath, unwatched);
      }
      return std::nullopt;
    }
    s_.remember(zpath, fresh, before);
    n = std::move(fresh);
  }
  read_.emplace(zpath, n->stat.version);
  if (scope_) shapes_.emplace(zpath, shape(n->data));
  return n;
}

std::optional<key_record> zk_transaction::record(const std::string &zpath, const std::string &path,
                                                 bool with_value) {
  auto n = load(zpath, with_value);
  if (!n) return std::nullopt;
  const std::string &d = n->data;
  auto damaged = [&]() -> std::optional<key_record> {
    throw store_error{PRKVT_E_STORE, "the node " + s_.session().settings().chroot + zpath +
                                         " is not a registry key"};
  };
  if (d.size() < 35 || std::memcmp(d.data(), kMagic, 4) != 0) return damaged();
  key_record k;
  k.path = path;
  k.has_value = d[4] != 0;
  k.type = static_cast<int32_t>(get_le(d, 5, 4));
  uint64_t length = get_le(d, 9, 4);
  k.id = get_le(d, 13, 8);
  k.security.user_perm = static_cast<int32_t>(get_le(d, 21, 4));
  k.security.group_perm = static_cast<int32_t>(get_le(d, 25, 4));
  k.security.other_perm = static_cast<int32_t>(get_le(d, 29, 4));
  size_t at = 33;
  for (char *field : {k.security.user_name, k.security.group_name}) {
    if (at >= d.size()) return damaged();
    size_t len = static_cast<unsigned char>(d[at++]);
    if (len > 63 || at + len > d.size()) return damaged();
    std::memcpy(field, d.data() + at, len);
    at += len;
  }
  if (d.size() - at != length) return damaged();
  if (with_value) k.value = d.substr(at);
  k.version = static_cast<uint64_t>(n->stat.version);
  return k;
}

std::optional<key_record> zk_transaction::find(std::string_view path, bool with_value) {
  return record(to_node(path), std::string(path), with_value);
}

std::optional<key_record> zk_transaction::find_id(key_id id, std::string_view last_path,
                                                  bool with_value) {
  if (!last_path.empty()) {
    auto k = find(last_path, with_value);
    if (k && k->id == id) return k;
  }
  // Moved (or deleted): the id's node knows where it is now.
  auto where = load(id_node(id));
  if (!where) return std::nullopt;
  auto path = to_key(where->data);
  if (!path) return std::nullopt;
  auto k = record(where->data, *path, with_value);
  if (!k || k->id != id) return std::nullopt;
  return k;
}

std::vector<std::string> zk_transaction::list(const std::string &zpath) {
  if (auto cached = s_.cached_children(zpath)) return *cached;
  uint64_t before = s_.events();
  std::vector<std::string> names;
  if (s_.session().children(zpath, &names, nullptr, true) == ZOK)
    s_.remember_children(zpath, names, before);
  return names;
}

std::vector<std::string> zk_transaction::children(const key_record &k) {
  std::vector<std::string> names, keys;
  std::string zpath = to_node(k.path);
  if (!scope_ || !scope_->made.count(zpath)) names = list(zpath);
  if (scope_) {
    if (auto it = scope_->kids.find(zpath); it != scope_->kids.end()) {
      std::set<std::string> merged(names.begin(), names.end());
      for (const auto &[name, there] : it->second) {
        if (there)
          merged.insert(name);
        else
          merged.erase(name);
      }
      names.assign(merged.begin(), merged.end());
    }
  }
  for (const auto &n : names)
    if (auto name = zk::unescape(n)) keys.push_back(std::move(*name));
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool zk_transaction::has_children(const key_record &k) {
  if (scope_ && (scope_->made.count(to_node(k.path)) || scope_->kids.count(to_node(k.path))))
    return !children(k).empty();
  Stat st{};
  if (s_.session().exists(to_node(k.path), &st) != ZOK) throw store_conflict{};
  return st.numChildren > 0;
}

std::vector<key_record> zk_transaction::subtree(const key_record &k) {
  std::vector<key_record> out;
  std::vector<std::string> todo = {k.path};
  while (!todo.empty()) {
    std::string path = std::move(todo.back());
    todo.pop_back();
    auto r = path == k.path ? std::optional<key_record>(k) : find(path, false);
    if (!r) throw store_conflict{};  // listed, then gone: a concurrent change
    if (path == k.path) read_.emplace(to_node(path), static_cast<int32_t>(k.version));
    for (const auto &child : children(*r)) todo.push_back(path + "." + child);
    out.push_back(std::move(*r));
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

key_record zk_transaction::insert(const key_record &parent, std::string_view path,
                                  const sec_attr &sec, int32_t type,
                                  const std::string_view *value) {
  writing();
  (void)parent;  // read by this transaction: its check goes with the commit
  key_record k;
  k.id = s_.allocate();
  k.path = std::string(path);
  k.security = sec;
  k.has_value = value != nullptr;
  k.type = value ? type : 0;
  if (value) k.value = std::string(*value);
  std::string zpath = to_node(path);
  ops_.push_back({write_op::create, zpath, encode(k.id, sec, type, value)});
  ops_.push_back({write_op::create, id_node(k.id), zpath});
  return k;
}

void zk_transaction::set_value(const key_record &k, int32_t type, std::string_view value) {
  writing();
  std::string zpath = to_node(k.path);
  ops_.push_back(
      {write_op::set, zpath, encode(k.id, k.security, type, &value), static_cast<int>(k.version)});
  written_.insert(zpath);
}

void zk_transaction::set_security(const key_record &k, const sec_attr &sec) {
  writing();
  auto full = find(k.path, true);
  if (!full || full->version != k.version) throw store_conflict{};
  std::string_view value = full->value;
  std::string zpath = to_node(k.path);
  ops_.push_back({write_op::set, zpath,
                  encode(k.id, sec, full->type, full->has_value ? &value : nullptr),
                  static_cast<int>(k.version)});
  written_.insert(zpath);
}

void zk_transaction::remove_subtree(const key_record &k) {
  writing();
  auto rows = subtree(k);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    std::string zpath = to_node(it->path);
    ops_.push_back({write_op::remove, zpath, "", static_cast<int>(it->version)});
    ops_.push_back({write_op::remove, id_node(it->id), "", -1});
    written_.insert(zpath);
  }
}

void zk_transaction::move(const key_record &k, const key_record &new_parent,
                          std::string_view new_path) {
  writing();
  (void)new_parent;
  auto rows = subtree(k);
  std::string from = to_node(k.path), to = to_node(new_path);
  for (const auto &r : rows) {
    std::string old_node = to_node(r.path);
    auto data = load(old_node);
    if (!data || data->stat.version != static_cast<int32_t>(r.version)) throw store_conflict{};
    std::string new_node = to + old_node.substr(from.size());
    ops_.push_back({write_op::create, new_node, data->data});
    ops_.push_back({write_op::set, id_node(r.id), new_node, -1});
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    std::string zpath = to_node(it->path);
    ops_.push_back({write_op::remove, zpath, "", static_cast<int>(it->version)});
    written_.insert(zpath);
  }
}

// Adds this run's writes and checks to the scope, flushing the scope first
// when they would not fit in its request.
void zk_transaction::defer() {
  zk::session &z = s_.session();
  size_t mine = 0;
  for (const auto &[zpath, version] : read_)
    if (!written_.count(zpath) && !scope_->checks.count(zpath))
      mine += z.op_bytes({write_op::check, zpath, "", version});
  for (const auto &op : ops_) mine += z.op_bytes(op);
  if (z.request_size({}) + scope_->bytes + mine > zk::kMaxRequest) {
    try {
      s_.flush(*scope_);
    } catch (const store_error &e) {
      if (!scope_->failed) scope_->failed = e;
      throw;
    }
  }
  for (const auto &[zpath, version] : read_)
    if (!written_.count(zpath) && scope_->checks.emplace(zpath, version).second)
      scope_->bytes += z.op_bytes({write_op::check, zpath, "", version});
  for (const auto &op : ops_) scope_->bytes += z.op_bytes(op);
  for (const auto &op : ops_) {
    auto [parent, name] = split_node(op.path);
    switch (op.what) {
      case write_op::create: {
        node n;
        n.data = op.data;
        scope_->overlay[op.path] = n;
        scope_->made.insert(op.path);
        scope_->kids[parent][name] = true;
        break;
      }
      case write_op::set: {
        node n;
        n.data = op.data;
        n.stat.version = op.version + 1;
        scope_->overlay[op.path] = n;
        break;
      }
      case write_op::remove:
        scope_->overlay[op.path] = std::nullopt;
        scope_->kids[parent][name] = false;
        break;
      case write_op::check:
        break;
    }
    scope_->ops.push_back(op);
  }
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
  // The scope's first write commits now, as outside a scope; the others wait
  // for its end.
  if (scope_ && !ops_.empty() && scope_->wrote) {
    defer();
  } else {
    commit_now();
    if (scope_ && !ops_.empty()) scope_->wrote = true;
  }
  for (const auto &zpath : verified) scope_->unverified.erase(zpath);
}

void zk_transaction::commit_now() {
  if (ops_.empty() && read_.size() <= 1) {
    if (unwatched_.empty()) return;
    // A read of an unwatched entry: checked by the scope later, else now.
    if (scope_) {
      for (const auto &[zpath, whole] : unwatched_) {
        scope_->unverified.emplace(
            zpath, pending_scope::read_seen{read_.at(zpath), shapes_.at(zpath), whole});
      }
      return;
    }
  }
  std::vector<write_op> all;
  all.reserve(read_.size() + ops_.size());
  for (const auto &[zpath, version] : read_)
    if (!written_.count(zpath)) all.push_back({write_op::check, zpath, "", version});
  size_t checks = all.size();
  all.insert(all.end(), ops_.begin(), ops_.end());
  zk::write_outcome r = ops_.empty() ? s_.session().verify(all) : s_.session().write(all);
  if (r.rc == ZOK) {
    // A small write's nodes are in the cache now (on_written): the next
    // write of them needs no read.
    if (!r.told)
      for (const auto &op : ops_) s_.forget(op.path);
    return;
  }
  // A check failed, a node appeared or went, or the fence showed the write
  // was not applied: forget what was read and run again.
  for (const auto &[zpath, version] : read_) s_.forget(zpath);
  for (const auto &op : ops_) s_.forget(op.path);
  (void)checks;
  throw store_conflict{};
}

}  // namespace

std::unique_ptr<store> open_zookeeper_store(const std::string &location,
                                            const sec_attr &system_owner,
                                            const open_options & /*options*/) {
  return std::make_unique<zk_store>(zk::parse_config(location), system_owner);
}

}  // namespace kvt::registry
