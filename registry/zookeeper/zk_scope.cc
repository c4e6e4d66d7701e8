#include "registry/zookeeper/zk_scope.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_journal.h"
#include "registry/zookeeper/zk_layout.h"

namespace kvt::registry::zk {

namespace {

using namespace paths;

// The key whose node or entry zpath is: the key's own id for /%-k/<id>, the
// parent's for /%-k/<id>/<name> (entry true).
std::optional<uint64_t> key_of(std::string_view zpath, bool *entry) {
  constexpr std::string_view prefix = "/%-k/";
  if (zpath.substr(0, prefix.size()) != prefix) return std::nullopt;
  size_t slash = zpath.find('/', prefix.size());
  *entry = slash != std::string_view::npos;
  return parse_id(
      zpath.substr(prefix.size(), *entry ? slash - prefix.size() : std::string_view::npos));
}

std::pair<std::string, std::string> split_node(const std::string &zpath) {
  size_t slash = zpath.rfind('/');
  return {zpath.substr(0, slash), zpath.substr(slash + 1)};
}

// Drawn afresh each time: a process state copied by fork must not repeat it.
std::string nonce() {
  std::random_device seed;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", seed(), seed(), seed(), seed());
  return buf;
}

// A trash item's name as long as the ones commit_scope makes, for sizes.
std::string trash_item_of_length() { return std::string(kTrashDir) + "/" + std::string(32, '0'); }

// Whether the multi all, failed as r says, may go again: a lock held by
// an open scope of another client (gone at its end), or a key node whose
// record changed only in its value, which nothing of the scope used (so
// that running its calls again would do the same): its ops then name the
// newer version.
bool rebase(session &s, const std::map<std::string, pending_scope::seen_node> &seen,
            std::vector<write_op> *all, const write_outcome &r,
            const std::function<void(const std::string &)> &forget) {
  if (r.failed >= all->size()) return false;
  const write_op &failed = (*all)[r.failed];
  std::string lock_prefix = std::string(kLockDir) + "/";
  if (failed.what == write_op::create && r.rc == ZNODEEXISTS &&
      failed.path.compare(0, lock_prefix.size(), lock_prefix) == 0)
    return true;
  if (r.rc != ZBADVERSION || failed.version < 0) return false;
  const std::string zpath = failed.path;
  auto it = seen.find(zpath);
  if (it == seen.end() || it->second.valued) return false;
  forget(zpath);
  std::string data;
  Stat st{};
  if (s.get(zpath, &data, &st) != ZOK || key_shape(data) != it->second.shape) return false;
  for (auto &op : *all) {
    if (op.path != zpath || op.version < 0) continue;
    if (op.what == write_op::set && key_shape(op.data) != it->second.shape) return false;
    op.version = st.version;
  }
  return true;
}

// A random pause growing with the attempt, as between the runs of a
// transaction.
void pause(int attempt) {
  std::random_device seed;
  int most = std::min(64, 1 << std::min(attempt, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + seed() % most));
}

// The new keys' nodes gathered before the stream sends them (with their
// entries below new keys; a part also checks that the one before it was
// applied and that its item was not claimed). Small enough that the end's
// multi is left little of them, large enough that the servers see few
// multis.
constexpr size_t kStreamOps = 128;
// Parts of the stream in flight at once, at most.
constexpr size_t kStreamInFlight = 8;

}  // namespace

scope_stream::scope_stream(session &s, reclaim_fn reclaim, std::shared_ptr<std::atomic<bool>> alive)
    : s_(s), reclaim_(std::move(reclaim)), alive_(std::move(alive)) {}

scope_stream::~scope_stream() {
  // A store closed meanwhile: its session is gone, the lease with it, and
  // any client reclaims the item.
  if (committed_ || !alive_ || !alive_->load(std::memory_order_acquire)) return;
  try {
    give_up();
  } catch (...) {
  }
}

void scope_stream::settle_oldest() {
  int rc = session::wait(*in_flight_.front());
  in_flight_.erase(in_flight_.begin());
  if (rc != ZOK) failed_ = true;
}

void scope_stream::send(const std::vector<write_op> &ops, const std::set<uint64_t> &roots) {
  if (failed_) return;  // the scope's end gives up
  // Each part within half a request, so that it never needs a split.
  const size_t limit = s_.settings().max_request / 2;
  std::vector<write_op> part;
  std::string listed;  // the tops of the part (their ids, space-separated)
  size_t bytes = 0, slot = 0;
  auto start = [&] {
    part.clear();
    listed.clear();
    if (item_.empty()) {
      item_ = std::string(kTrashDir) + "/" + nonce();
      part.push_back({write_op::create, item_, "s " + s_.lease()});
    } else {
      part.push_back({write_op::check, item_, "", 0});
      part.push_back({write_op::check, last_made_, "", 0});
    }
    // The part's list of tops comes first, once known.
    slot = part.size();
    part.push_back({write_op::create, "", ""});
    bytes = s_.request_size(part) + item_.size() + 16;
  };
  auto flush = [&] {
    if (listed.empty()) {
      part.erase(part.begin() + static_cast<std::ptrdiff_t>(slot));
    } else {
      write_op &list = part[slot];
      list.path = item_ + "/l" + std::to_string(children_.size());
      list.data = listed;
      children_.push_back(list.path);
    }
    if (in_flight_.size() >= kStreamInFlight) settle_oldest();
    if (failed_) return;
    try {
      in_flight_.push_back(s_.send_unfenced(part));
    } catch (const store_error &) {
      failed_ = true;
      return;
    }
    sent_ = true;
    last_made_ = part.back().path;
    for (const auto &op : part)
      if (op.what == write_op::create) made_.push_back(op.path);
  };
  start();
  size_t payload = 0;
  for (const auto &op : ops) {
    bool entry = false;
    auto id = key_of(op.path, &entry);
    bool top = id && !entry && roots.count(*id);
    size_t b = s_.op_bytes(op) + (top ? 21 : 0);
    if (payload > 0 && bytes + b > limit) {
      flush();
      if (failed_) return;
      start();
      payload = 0;
    }
    if (top) {
      if (!listed.empty()) listed.push_back(' ');
      listed += std::to_string(*id);
      roots_.insert(*id);
    }
    part.push_back(op);
    bytes += b;
    ++payload;
  }
  if (payload > 0) flush();
}

bool scope_stream::finish() {
  while (!in_flight_.empty()) settle_oldest();
  return !failed_;
}

void scope_stream::give_up() {
  if (given_up_) return;
  given_up_ = true;
  finish();
  if (!sent_) return;
  // Claimed first: a part or a final multi still on its way fails its
  // check of the item and can never apply.
  try {
    s_.write({{write_op::set, item_, "", 0}});
  } catch (const store_error &) {
  }
  reclaim_(item_);
}

bool scope_stream::withdraw() {
  finish();
  if (!sent_) return true;
  try {
    write_outcome r = s_.write({{write_op::set, item_, "", 0}});
    if (r.rc != ZOK && r.rc != ZNONODE) return false;  // claimed by a reclaimer
  } catch (const store_error &) {
    return false;
  }
  // No part can apply any more: what they made goes, the latest first (a
  // node's entries before it, the item last).
  std::vector<std::string> paths(made_.rbegin(), made_.rend());
  try {
    if (s_.remove_many(paths) != 0) return false;
  } catch (const store_error &) {
    return false;
  }
  committed_ = true;  // nothing left to reclaim
  return true;
}

void pending_scope::stream(session &s, const scope_stream::reclaim_fn &reclaim,
                           const std::shared_ptr<std::atomic<bool>> &alive) {
  if (waiting_ < kStreamOps) return;
  std::vector<write_op> part;
  std::set<uint64_t> roots;
  streamed_.resize(ops.size(), false);
  for (size_t i = scanned_; i < ops.size(); ++i) {
    const write_op &op = ops[i];
    if (op.what != write_op::create || op.sequential || op.ephemeral) continue;
    bool entry = false;
    auto id = key_of(op.path, &entry);
    if (!id || entry || !made.count(*id) || removed_.count(op.path)) continue;
    // A new key's node; its entry with it (before it) when the entry is
    // below a new key whose node the stream sent, else a top of its own.
    bool with_entry = false;
    if (i + 1 < ops.size()) {
      const write_op &e = ops[i + 1];
      bool is_entry = false;
      auto parent = key_of(e.path, &is_entry);
      with_entry = e.what == write_op::create && !e.sequential && is_entry && parent &&
                   sent_keys_.count(*parent) && parse_id(e.data) == id && !removed_.count(e.path);
    }
    if (with_entry) {
      part.push_back(ops[i + 1]);
      streamed_[i + 1] = true;
    } else {
      roots.insert(*id);
    }
    part.push_back(op);
    streamed_[i] = true;
    sent_keys_.insert(*id);
    if (with_entry) ++i;
  }
  scanned_ = ops.size();
  waiting_ = 0;
  if (part.empty()) return;
  if (!streaming) streaming = std::make_unique<scope_stream>(s, reclaim, alive);
  streaming->send(part, roots);
}

void pending_scope::clear() {
  ops.clear();
  checks.clear();
  made.clear();
  trash.clear();
  locks.clear();
  unlocked.clear();
  seen.clear();
  wrote = false;
  kids.clear();
  overlay_.clear();
  created_.clear();
  touched_.clear();
  taken.clear();
  streaming.reset();  // not committed: its item goes to the reclaimer
  streamed_.clear();
  removed_.clear();
  sent_keys_.clear();
  scanned_ = 0;
  waiting_ = 0;
  end = {};
}

bool pending_scope::below_made(const std::string &zpath) const {
  bool entry = false;
  auto id = key_of(zpath, &entry);
  return id && entry && made.count(*id);
}

const std::optional<cached_node> *pending_scope::find_view(const std::string &zpath) const {
  if (auto it = overlay_.find(zpath); it != overlay_.end()) return &it->second;
  static const std::optional<cached_node> absent;
  if (below_made(zpath)) return &absent;
  return nullptr;
}

std::optional<std::optional<cached_node>> pending_scope::view(const std::string &zpath) const {
  if (const auto *mine = find_view(zpath)) return *mine;
  return std::nullopt;
}

void pending_scope::merge_kids(const std::string &zpath, std::vector<std::string> *names) const {
  auto it = kids.find(zpath);
  if (it == kids.end()) return;
  std::set<std::string> merged(names->begin(), names->end());
  for (const auto &[name, there] : it->second) {
    if (there)
      merged.insert(name);
    else
      merged.erase(name);
  }
  names->assign(merged.begin(), merged.end());
}

void pending_scope::check(const std::string &zpath, int32_t version) {
  bool entry = false;
  auto id = key_of(zpath, &entry);
  if (id && !entry && made.count(*id)) return;  // made by the scope: nothing to check
  checks.emplace(zpath, version);
}

end_size pending_scope::end_cost(const session &s, const std::map<std::string, int32_t> &run_checks,
                                 const std::vector<write_op> &run_ops,
                                 const std::set<uint64_t> &run_made,
                                 const std::set<std::string> &run_unlocked) const {
  auto new_key = [&](uint64_t id) { return made.count(id) || run_made.count(id); };
  end_size more;
  // A "created" entry in a group entry: two length bytes, the name below
  // the group's base (at least its last component), four bytes of time;
  // the first one also the entry itself, as small as a group's (its magic,
  // kind, time, writer, base and count: 13 bytes and the writer) or an
  // entry of one key (19 bytes, the writer, the name).
  auto created = [&](const write_op &j, bool *first) -> size_t {
    change c;
    if (!decode_change(j.data, &c)) return 0;
    size_t dot = c.path.rfind('.');
    size_t n = 6 + (dot == std::string::npos ? c.path.size() : c.path.size() - dot - 1);
    if (*first) {
      n += s.op_bytes({write_op::create, j.path, std::string(13 + c.writer.size(), 0), -1});
      *first = false;
    }
    return n;
  };
  bool first_created = !end.created, first_top = !end.linked;
  for (const auto &[zpath, version] : run_checks) {
    bool entry = false;
    auto id = key_of(zpath, &entry);
    if (checks.count(zpath) || (id && !entry && new_key(*id))) continue;
    more.both += s.op_bytes({write_op::check, zpath, "", version});
  }
  std::unordered_map<std::string, size_t> sizes;  // the data of new nodes made so far
  std::set<std::string> touches;                  // the nodes the run touched so far
  for (const auto &op : run_ops) {
    // "created" entries: grouped in one multi, dropped but for the
    // sub-trees' tops in the other (below).
    if (op.sequential && op.created) {
      more.whole += static_cast<int64_t>(created(op, &first_created));
      more.created = true;
      continue;
    }
    bool entry = false;
    auto id = key_of(op.path, &entry);
    if (id && new_key(*id)) {
      if (op.what == write_op::create) {  // staged when too large
        more.whole += static_cast<int64_t>(s.op_bytes(op));
        sizes[op.path] = op.data.size();
        continue;
      }
      if (op.what == write_op::set) {  // merged into the node's create
        size_t was = op.data.size();
        if (auto m = sizes.find(op.path); m != sizes.end())
          was = m->second;
        else if (auto c = created_.find(op.path); c != created_.end())
          was = ops[c->second].data.size();
        more.whole += static_cast<int64_t>(op.data.size()) - static_cast<int64_t>(was);
        sizes[op.path] = op.data.size();
        continue;
      }
    }
    // One touch a node (pending_scope::add).
    if (is_touch(op) && (touched_.count(op.path) || !touches.insert(op.path).second)) continue;
    more.both += s.op_bytes(op);
    // An entry below an existing key that links a new sub-tree: its top.
    std::optional<uint64_t> top;
    if (op.what == write_op::create && entry && id) top = parse_id(op.data);
    if (!top || !new_key(*top)) continue;
    more.linked +=
        s.op_bytes({write_op::remove, trash_item_of_length() + "/" + std::to_string(*top), "", -1});
    for (const auto &j : run_ops)
      if (j.sequential && j.created == *top) {
        more.linked += created(j, &first_top);
        break;
      }
  }
  for (const auto &l : run_unlocked) {
    if (unlocked.count(l) || locks.count(l)) continue;
    more.both +=
        s.op_bytes({write_op::create, l, "", -1}) + s.op_bytes({write_op::remove, l, "", -1});
  }
  return more;
}

size_t pending_scope::end_request(const session &s, const end_size &more) const {
  const size_t limit = s.settings().max_request;
  const size_t base = s.request_size({}) + end.both + more.both;
  if (static_cast<int64_t>(base) + end.whole + more.whole <= static_cast<int64_t>(limit)) return 0;
  // The last multi also removes the trash item at its version.
  size_t last = base + end.linked + more.linked +
                s.op_bytes({write_op::remove, trash_item_of_length(), "", 0});
  return last > limit ? last : 0;
}

void pending_scope::add(const write_op &op) {
  if (op.sequential) {  // a journal entry: nothing reads it back
    ops.push_back(op);
    return;
  }
  auto [parent, name] = split_node(op.path);
  switch (op.what) {
    case write_op::create: {
      cached_node n;
      n.data = op.data;
      overlay_[op.path] = n;
      kids[parent][name] = true;
      created_[op.path] = ops.size();
      if (bool entry = false; !op.ephemeral) {
        auto id = key_of(op.path, &entry);
        waiting_ += id && !entry && made.count(*id);
      }
      break;
    }
    case write_op::set: {
      // Made by the scope and not sent yet: it is created with this data.
      if (auto c = created_.find(op.path); c != created_.end() && !streamed(c->second)) {
        ops[c->second].data = op.data;
        overlay_[op.path]->data = op.data;
        return;
      }
      // The node as it is on the servers: the scope's reads take it from
      // there (a version of their own would fail the checks of a later
      // read of it).
      if (is_touch(op)) {
        if (!touched_.insert(op.path).second) return;  // one a node is enough
        break;
      }
      cached_node n;
      n.data = op.data;
      n.stat.version = op.version + 1;
      overlay_[op.path] = n;
      break;
    }
    case write_op::remove:
      overlay_[op.path] = std::nullopt;
      kids[parent][name] = false;
      created_.erase(op.path);
      removed_.insert(op.path);
      break;
    case write_op::check:
      break;
  }
  ops.push_back(op);
}

size_t commit_scope(session &s, pending_scope &scope,
                    const std::function<void(const std::string &)> &forget,
                    const std::function<void(const std::string &)> &reclaim) {
  if (scope.empty()) {
    scope.clear();
    return 0;
  }
  const size_t limit = s.settings().max_request;
  // The key nodes' checks before the entries': a key deleted meanwhile
  // fails on its node first (code 4), whatever else changed.
  std::vector<write_op> checks;
  for (bool entries : {false, true})
    for (const auto &[zpath, version] : scope.checks) {
      bool entry = false;
      key_of(zpath, &entry);
      if (entry == entries) checks.push_back({write_op::check, zpath, "", version});
    }
  // No scope of another client holds a lock on what this one changes
  // unlocked: a create and a delete of the lock.
  for (const auto &l : scope.unlocked) {
    if (scope.locks.count(l)) continue;
    checks.push_back({write_op::create, l, "", -1});
    checks.push_back({write_op::remove, l, "", -1});
  }
  std::vector<write_op> ops = std::move(scope.ops);
  // What the stream sent already: unlinked below its trash item.
  std::unique_ptr<scope_stream> stream = std::move(scope.streaming);
  std::vector<bool> sent(ops.size(), false);
  for (size_t i = 0; i < ops.size(); ++i) sent[i] = scope.streamed(i);
  std::set<uint64_t> made = std::move(scope.made);
  std::map<std::string, pending_scope::seen_node> seen = std::move(scope.seen);
  // The scope's locks go with its commit (a lock gone with an expired
  // session fails it).
  std::vector<write_op> unlocks;
  for (const auto &l : scope.locks) unlocks.push_back({write_op::remove, l, "", -1});

  auto release = [&] {
    std::vector<std::string> paths;
    for (const auto &u : unlocks) paths.push_back(u.path);
    try {
      if (!paths.empty()) s.remove_many(paths);
    } catch (const store_error &) {
    }
  };
  scope.clear();
  auto forget_all = [&] {
    for (const auto &op : checks) forget(op.path);
    for (const auto &op : ops) forget(op.path);
  };
  const std::string where = s.settings().display();
  // Nothing applied: the scope's calls run again see the change.
  auto conflict = [&] {
    forget_all();
    return store_error{PRKVT_E_RERUN, "the writes of a call scope on " + where +
                                          " met changes by another client; none of them "
                                          "was applied"};
  };
  // Sent again only while the fence shows it was not applied: its checks
  // are evaluated anew each time.
  auto send = [&](const std::vector<write_op> &all) {
    write_outcome r;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      r = s.write(all);
      if (r.rc == ZOK || r.failed != all.size()) break;
    }
    return r;
  };

  if (stream && !stream->finish()) {
    // A part failed or its reply was lost: what the parts made is taken
    // back, and the end sends everything as if nothing had been streamed.
    if (!stream->withdraw()) {
      forget_all();
      release();
      stream->give_up();
      throw store_error{PRKVT_E_STORE, "the new keys of a call scope on " + where +
                                           " could not be written ahead of its end; nothing "
                                           "of the call scope was applied"};
    }
    stream.reset();
    std::fill(sent.begin(), sent.end(), false);
  }
  // Handed to the reclaimer unless the scope commits.
  struct stream_guard {
    scope_stream *stream;
    ~stream_guard() {
      if (stream) stream->give_up();
    }
  } guard{stream.get()};

  std::vector<write_op> one;
  one.reserve(checks.size() + ops.size() + unlocks.size());
  one = checks;
  size_t sent_bytes = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (sent[i])
      sent_bytes += s.op_bytes(ops[i]);
    else
      one.push_back(ops[i]);
  }
  one.insert(one.end(), unlocks.begin(), unlocks.end());
  // The keys it makes one after another (a copy, an import) journaled as
  // one group entry (what the stream sent has no journal entry: the
  // grouping is the same without it).
  size_t entries = group_created(&one);
  if (s.request_size(one) + sent_bytes <= limit) {
    // Linked by the same multi: the stream's tops leave its item, and the
    // item goes at the version made (a reclaimer that claimed it fails
    // the multi).
    if (stream && !stream->item().empty()) {
      for (const auto &child : stream->children()) one.push_back({write_op::remove, child, "", -1});
      one.push_back({write_op::remove, stream->item(), "", 0});
    }
    write_outcome r;
    for (int attempt = 1;; ++attempt) {
      r = send(one);
      if (r.rc == ZOK) break;
      if (attempt == kMaxAttempts || !rebase(s, seen, &one, r, forget)) {
        release();
        // A key that its calls wrote or relied on is gone: as a write
        // through a handle to a deleted key (whatever has its name now).
        bool entry = true;
        if (r.rc == ZNONODE && r.failed < one.size() && key_of(one[r.failed].path, &entry) &&
            !entry) {
          forget_all();
          throw store_error{PRKVT_E_NO_KEY, "a key that a call scope on " + where +
                                                " wrote was deleted meanwhile; none of its "
                                                "writes was applied"};
        }
        // A name it gave a key was taken meanwhile: what its calls gave
        // (a key created, or moved there) is wrong; run again, they find
        // the key of that name.
        if (r.rc == ZNODEEXISTS && r.failed < one.size() && key_of(one[r.failed].path, &entry) &&
            entry) {
          forget_all();
          scope.taken.push_back(one[r.failed].path);
          throw store_error{PRKVT_E_RERUN, "the name " + s.settings().chroot + one[r.failed].path +
                                               " that a call scope on " + where +
                                               " gave a key was taken meanwhile by another "
                                               "client; none of its writes was applied"};
        }
        throw conflict();
      }
      pause(attempt);
    }
    if (stream) stream->committed();
    guard.stream = nullptr;
    if (!r.told)
      for (const auto &op : ops)
        if (!r.sets_told || op.what != write_op::set) forget(op.path);
    return entries;
  }

  // Too large for one request: the new sub-trees go first, unlinked.
  std::vector<write_op> staged, final_ops;
  std::vector<uint64_t> roots;
  for (size_t i = 0; i < ops.size(); ++i) {
    const write_op &op = ops[i];
    bool entry = false;
    auto id = key_of(op.path, &entry);
    if (op.what == write_op::create && id && made.count(*id)) {
      if (!sent[i]) staged.push_back(op);
      continue;
    }
    if (op.what == write_op::create && entry)
      if (auto child = parse_id(op.data); child && made.count(*child)) roots.push_back(*child);
  }
  // The journal has one "created" entry for the top of each new sub-tree
  // (linked by the last multi), none for the keys below it: so that
  // multi stays within the request whatever the sub-trees' size.
  for (const auto &op : ops) {
    bool entry = false;
    auto id = key_of(op.path, &entry);
    if (op.what == write_op::create && id && made.count(*id)) continue;
    if (op.sequential && op.created && made.count(op.created) &&
        std::find(roots.begin(), roots.end(), op.created) == roots.end())
      continue;
    final_ops.push_back(op);
  }
  // A new key's entry before its node: a part that made a node also made
  // the entry that reaches it from its trash item's root.
  for (size_t i = 0; i + 1 < staged.size(); ++i) {
    bool entry = false;
    auto id = key_of(staged[i].path, &entry);
    if (!entry && id && parse_id(staged[i + 1].data) == id) {
      std::swap(staged[i], staged[i + 1]);
      ++i;
    }
  }
  entries = group_created(&final_ops);
  // The stream's item, when it sent a part, holds these sub-trees too.
  const bool streamed_item = stream && !stream->item().empty();
  std::string item = streamed_item ? stream->item() : std::string(kTrashDir) + "/" + nonce();
  std::vector<uint64_t> new_roots;
  for (uint64_t root : roots)
    if (!streamed_item || !stream->roots().count(root)) new_roots.push_back(root);
  std::vector<write_op> last = checks;
  last.insert(last.end(), final_ops.begin(), final_ops.end());
  last.insert(last.end(), unlocks.begin(), unlocks.end());
  for (uint64_t root : new_roots)
    last.push_back({write_op::remove, item + "/" + std::to_string(root), "", -1});
  if (streamed_item)
    for (const auto &child : stream->children()) last.push_back({write_op::remove, child, "", -1});
  last.push_back({write_op::remove, item, "", 0});
  if (s.request_size(last) > limit) {
    forget_all();
    release();
    throw store_error{PRKVT_E_TOO_LARGE,
                      "the changes of a call scope to keys that existed before it need " +
                          std::to_string(s.request_size(last)) + " bytes in one request; " + where +
                          " accepts " + std::to_string(limit) + "; nothing was applied"};
  }
  // Parts of at most one request each, in the order made (a node before
  // the entries below it): first the trash item that names the new
  // sub-trees, so that they are reclaimed if this client dies.
  std::vector<std::vector<write_op>> parts;
  auto chunk = [&](const std::vector<write_op> &list) {
    size_t bytes = limit;  // a new part first
    for (const auto &op : list) {
      size_t b = s.op_bytes(op);
      if (bytes + b > limit) {
        parts.emplace_back();
        bytes = s.request_size({});
      }
      parts.back().push_back(op);
      bytes += b;
    }
  };
  std::vector<write_op> head;
  if (!streamed_item) head.push_back({write_op::create, item, "s " + s.lease()});
  for (uint64_t root : new_roots)
    head.push_back({write_op::create, item + "/" + std::to_string(root), ""});
  chunk(head);
  chunk(staged);
  bool item_made = streamed_item;
  auto give_up = [&](const store_error &e) {
    forget_all();
    release();
    if (streamed_item) {
      guard.stream = nullptr;
      stream->give_up();
    } else if (item_made) {
      // Reclaimable at once; a final multi still on its way cannot apply.
      try {
        s.write({{write_op::set, item, "", 0}});
      } catch (const store_error &) {
      }
      reclaim(item);
    }
    return e;
  };
  try {
    for (const auto &part : parts) {
      write_outcome r = send(part);
      if (r.rc != ZOK) throw conflict();
      item_made = true;
    }
  } catch (const store_error &e) {
    throw give_up(
        store_error{e.code == PRKVT_E_OUTCOME ? static_cast<uint32_t>(PRKVT_E_STORE) : e.code,
                    e.message + "; nothing of the call scope was applied"});
  }
  write_outcome r;
  try {
    r = send(last);
  } catch (const store_error &e) {
    if (e.code == PRKVT_E_OUTCOME) reclaim(item);  // gone if it was applied
    if (stream) stream->committed();               // not claimed: it may have been applied
    guard.stream = nullptr;
    forget_all();
    throw;
  }
  if (r.rc != ZOK) throw give_up(conflict());
  if (stream) stream->committed();
  guard.stream = nullptr;
  forget_all();
  return entries;
}

}  // namespace kvt::registry::zk
