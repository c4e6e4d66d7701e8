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
std::optional<uint64_t> key_of(const std::string &zpath, bool *entry) {
  std::string prefix = std::string(kKeysDir) + "/";
  if (zpath.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t slash = zpath.find('/', prefix.size());
  *entry = slash != std::string::npos;
  return parse_id(std::string_view(zpath).substr(
      prefix.size(), *entry ? slash - prefix.size() : std::string::npos));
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

}  // namespace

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
}

bool pending_scope::below_made(const std::string &zpath) const {
  bool entry = false;
  auto id = key_of(zpath, &entry);
  return id && entry && made.count(*id);
}

std::optional<std::optional<cached_node>> pending_scope::view(const std::string &zpath) const {
  if (auto it = overlay_.find(zpath); it != overlay_.end()) return it->second;
  if (below_made(zpath)) return std::optional<cached_node>();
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
      break;
    }
    case write_op::set: {
      if (auto c = created_.find(op.path); c != created_.end()) {
        // Made by the scope: it is created with this data.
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

  std::vector<write_op> one;
  one.reserve(checks.size() + ops.size() + unlocks.size());
  one = checks;
  one.insert(one.end(), ops.begin(), ops.end());
  one.insert(one.end(), unlocks.begin(), unlocks.end());
  // The keys it makes one after another (a copy, an import) journaled as
  // one group entry.
  size_t entries = group_created(&one);
  if (s.request_size(one) <= limit) {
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
    if (!r.told)
      for (const auto &op : ops)
        if (!r.sets_told || op.what != write_op::set) forget(op.path);
    return entries;
  }

  // Too large for one request: the new sub-trees go first, unlinked.
  std::vector<write_op> staged, final_ops;
  std::vector<uint64_t> roots;
  for (const auto &op : ops) {
    bool entry = false;
    auto id = key_of(op.path, &entry);
    if (op.what == write_op::create && id && made.count(*id)) {
      staged.push_back(op);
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
  std::string item = std::string(kTrashDir) + "/" + nonce();
  std::vector<write_op> last = checks;
  last.insert(last.end(), final_ops.begin(), final_ops.end());
  last.insert(last.end(), unlocks.begin(), unlocks.end());
  for (uint64_t root : roots)
    last.push_back({write_op::remove, item + "/" + std::to_string(root), "", -1});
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
  std::vector<write_op> head = {{write_op::create, item, "s " + s.lease()}};
  for (uint64_t root : roots)
    head.push_back({write_op::create, item + "/" + std::to_string(root), ""});
  chunk(head);
  chunk(staged);
  bool item_made = false;
  auto give_up = [&](const store_error &e) {
    forget_all();
    release();
    if (item_made) {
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
    forget_all();
    throw;
  }
  if (r.rc != ZOK) throw give_up(conflict());
  forget_all();
  return entries;
}

}  // namespace kvt::registry::zk
