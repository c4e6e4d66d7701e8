#include "registry/zookeeper/zk_reclaim.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_layout.h"

namespace kvt::registry::zk {

namespace {

using namespace paths;
using clock = std::chrono::steady_clock;

// Drawn afresh each time: a process state copied by fork must not repeat it.
std::string nonce() {
  std::random_device seed;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", seed(), seed(), seed(), seed());
  return buf;
}

constexpr const char *kMigrationLock = "/%-migrating";

}  // namespace

reclaimer::reclaimer(session &s) : s_(s) {
  thread_ = std::thread([this] { loop(); });
}

reclaimer::~reclaimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    deadline_ = clock::now() + std::chrono::milliseconds(s_.settings().session_timeout_ms);
  }
  changed_.notify_all();
  thread_.join();
}

std::string reclaimer::new_item() { return std::string(kTrashDir) + "/" + nonce(); }

void reclaimer::queue(const std::string &item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(item);
  }
  changed_.notify_all();
}

bool reclaimer::stopping_now() {
  std::lock_guard lock(mutex_);
  return stopping_ && clock::now() >= deadline_;
}

void reclaimer::loop() {
  try {
    scan();
  } catch (const store_error &) {
    // the next client looks again
  }
  for (;;) {
    std::string item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() || (stopping_ && clock::now() >= deadline_)) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      reclaim_item(item, true);
    } catch (const store_error &) {
      // left in %-trash for any client
    }
  }
}

void reclaimer::scan() {
  std::vector<std::string> items;
  if (s_.children(kTrashDir, &items, nullptr) == ZOK)
    for (const auto &name : items) {
      if (stopping_now()) return;
      reclaim_item(std::string(kTrashDir) + "/" + name, false);
    }
  if (!stopping_now()) s_.reclaim_fences();
}

void reclaimer::reclaim_item(const std::string &item, bool own) {
  std::string data;
  Stat st{};
  if (s_.get(item, &data, &st) != ZOK) return;  // done by another client
  bool plain = data == "o";
  // A call scope's item, also once claimed ("" at a later version; a
  // deleted sub-tree's item is never rewritten).
  bool scoped = data.rfind("s ", 0) == 0 || (data.empty() && st.version > 0);
  if (data.rfind("s ", 0) == 0) {
    std::string lease = data.substr(2);
    Stat ls{};
    // A scope still being committed by a living client.
    if (!(own && lease == s_.lease()) &&
        s_.exists(std::string(kLeaseDir) + "/" + lease, &ls) == ZOK)
      return;
    // Claimed: its client's final multi, which removes it at version 0,
    // can no longer apply.
    if (s_.multi_unfenced({{write_op::set, item, "", st.version}}) != ZOK) return;
  }
  std::vector<std::string> names;
  s_.children(item, &names, nullptr);
  for (const auto &name : names) {
    if (stopping_now()) return;
    if (plain) {
      reclaim_plain("/" + name);
    } else if (auto id = parse_id(name)) {
      reclaim_keys({*id}, scoped);
    } else if (name.rfind("l", 0) == 0) {
      // A part of a streamed call scope: the tops it made, in its data.
      std::string listed;
      std::vector<uint64_t> tops;
      if (s_.get(item + "/" + name, &listed, nullptr) == ZOK)
        for (size_t at = 0; at < listed.size();) {
          size_t end = std::min(listed.find(' ', at), listed.size());
          if (auto top = parse_id(std::string_view(listed).substr(at, end - at)))
            tops.push_back(*top);
          at = end + 1;
        }
      if (!tops.empty()) reclaim_keys(tops, true);
    }
    s_.remove_many({item + "/" + name});
  }
  s_.remove_many({item});
}

// Deletes paths in their order (a node's children before it) in multis of
// at most one request each: a few transactions of the servers instead of
// one per node. A part that fails (a node gone already, another
// reclaimer at work, no reply) is deleted node by node. The count that
// could not be deleted.
size_t reclaimer::remove_in_parts(const std::vector<std::string> &paths) {
  const size_t limit = s_.settings().max_request;
  size_t left = 0;
  std::vector<write_op> part;
  size_t bytes = s_.request_size({});
  auto flush = [&] {
    if (part.empty()) return;
    if (s_.multi_unfenced(part) != ZOK) {
      std::vector<std::string> one_by_one;
      for (const auto &op : part) one_by_one.push_back(op.path);
      left += s_.remove_many(one_by_one);
    }
    part.clear();
    bytes = s_.request_size({});
  };
  for (const auto &p : paths) {
    write_op op{write_op::remove, p, "", -1};
    size_t b = s_.op_bytes(op);
    if (bytes + b > limit) flush();
    part.push_back(std::move(op));
    bytes += b;
  }
  flush();
  return left;
}

void reclaimer::reclaim_keys(const std::vector<uint64_t> &roots, bool scoped) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Level by level: each node's entries, then the nodes they name.
    std::vector<uint64_t> all = roots;
    std::vector<std::vector<std::string>> entries;
    std::vector<uint64_t> level = roots;
    while (!level.empty()) {
      std::vector<std::string> dirs;
      for (uint64_t id : level) dirs.push_back(key_node_path(id));
      auto lists = s_.children_many(dirs);
      std::vector<std::string> paths_of_entries;
      for (size_t i = 0; i < level.size(); ++i) {
        entries.emplace_back();
        for (const auto &name : lists[i].names) entries.back().push_back(dirs[i] + "/" + name);
        paths_of_entries.insert(paths_of_entries.end(), entries.back().begin(),
                                entries.back().end());
      }
      auto targets = s_.get_many(paths_of_entries);
      std::vector<uint64_t> next, parents;
      for (size_t i = 0, at = 0; i < level.size(); ++i)
        for (size_t e = 0; e < lists[i].names.size(); ++e, ++at)
          if (targets[at].rc == ZOK)
            if (auto id = parse_id(targets[at].data)) {
              next.push_back(*id);
              parents.push_back(level[i]);
            }
      if (scoped && !next.empty()) {
        // Only the scope's own nodes: a key it had moved there (its move
        // never committed) still names its old parent, and stays.
        std::vector<std::string> nodes;
        for (uint64_t id : next) nodes.push_back(key_node_path(id));
        auto records = s_.get_many(nodes);
        std::vector<uint64_t> own;
        for (size_t i = 0; i < next.size(); ++i) {
          key_data d;
          if (records[i].rc == ZOK && decode_key(records[i].data, &d, false) &&
              d.parent == parents[i])
            own.push_back(next[i]);
        }
        next = std::move(own);
      }
      all.insert(all.end(), next.begin(), next.end());
      level = std::move(next);
    }
    // Deepest first: a node's entries, then the node.
    std::vector<std::string> order;
    for (size_t i = all.size(); i-- > 0;) {
      if (i < entries.size()) order.insert(order.end(), entries[i].begin(), entries[i].end());
      order.push_back(key_node_path(all[i]));
    }
    if (remove_in_parts(order) == 0) return;
  }
}

void reclaimer::reclaim_plain(const std::string &zpath) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<std::string> all = {zpath}, level = {zpath};
    while (!level.empty()) {
      auto lists = s_.children_many(level);
      std::vector<std::string> next;
      for (size_t i = 0; i < level.size(); ++i)
        for (const auto &name : lists[i].names) next.push_back(level[i] + "/" + name);
      all.insert(all.end(), next.begin(), next.end());
      level = std::move(next);
    }
    std::vector<std::string> order(all.rbegin(), all.rend());
    if (s_.remove_many(order) == 0) return;
  }
}

void migrate_v1(session &s) {
  auto deadline = clock::now() + std::chrono::milliseconds(6 * s.settings().session_timeout_ms);
  // One migrating client at a time; one that died lets go with its session.
  for (;;) {
    int rc = s.multi_unfenced({{write_op::create, kMigrationLock, "", -1, true}});
    if (rc == ZOK) break;
    std::string marker;
    if (s.get(kMetaNode, &marker, nullptr) == ZOK && marker != kFormatMarkerV1) return;
    if (clock::now() > deadline)
      throw store_error{PRKVT_E_FORMAT, s.settings().display() +
                                            " is being migrated from the first layout by another "
                                            "client; try again"};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  struct unlock {
    session &s;
    ~unlock() {
      try {
        s.multi_unfenced({{write_op::remove, kMigrationLock, "", -1}});
      } catch (const store_error &) {
      }
    }
  } release{s};
  Stat meta{};
  std::string marker;
  if (s.get(kMetaNode, &marker, &meta) != ZOK || marker != kFormatMarkerV1) return;
  // What an earlier try left.
  std::vector<std::string> names;
  s.children("", &names, nullptr);
  for (const char *dir : {kKeysDir, kTrashDir, kLockDir, kLeaseDir, kFenceDir, kJournalDir}) {
    std::vector<std::string> all = {dir}, level = {dir};
    while (!level.empty()) {
      auto lists = s.children_many(level);
      std::vector<std::string> next;
      for (size_t i = 0; i < level.size(); ++i)
        for (const auto &n : lists[i].names) next.push_back(level[i] + "/" + n);
      all.insert(all.end(), next.begin(), next.end());
      level = std::move(next);
    }
    s.remove_many(std::vector<std::string>(all.rbegin(), all.rend()));
  }
  // The clients of the first layout: each write of theirs sets its marker.
  std::vector<std::string> markers;
  s.children(kFenceDirV1, &markers, nullptr);
  for (auto &m : markers) m = std::string(kFenceDirV1) + "/" + m;
  auto marker_stats = s.get_many(markers);
  // The old tree, level by level.
  struct old_key {
    std::string node;
    uint64_t parent;
    key_data data;
  };
  std::vector<old_key> keys;
  std::vector<std::string> tops;
  std::vector<std::pair<std::string, uint64_t>> level;  // node, its key's id
  for (const auto &n : names) {
    if (n.rfind("%-", 0) == 0) continue;
    tops.push_back(n);
    level.emplace_back("/" + n, kRootId);
  }
  while (!level.empty()) {
    std::vector<std::string> nodes;
    for (const auto &l : level) nodes.push_back(l.first);
    auto data = s.get_many(nodes);
    auto lists = s.children_many(nodes);
    std::vector<std::pair<std::string, uint64_t>> next;
    for (size_t i = 0; i < level.size(); ++i) {
      if (data[i].rc != ZOK) return;  // changed meanwhile: look again
      old_key k{level[i].first, level[i].second, {}};
      size_t slash = k.node.rfind('/');
      auto name = unescape(std::string_view(k.node).substr(slash + 1));
      if (!decode_key_v1(data[i].data, &k.data) || !name)
        throw store_error{PRKVT_E_STORE, "the node " + s.settings().chroot + k.node +
                                             " is not a registry key of the first layout"};
      k.data.name = *name;
      k.data.parent = k.parent;
      for (const auto &c : lists[i].names) next.emplace_back(k.node + "/" + c, k.data.id);
      keys.push_back(std::move(k));
    }
    level = std::move(next);
  }
  // The new layout beside the old, in parts: nothing reads it before the
  // marker says so.
  std::vector<write_op> made = {
      {write_op::create, kKeysDir, ""},    {write_op::create, key_node_path(kRootId), ""},
      {write_op::create, kTrashDir, ""},   {write_op::create, kLockDir, ""},
      {write_op::create, kLeaseDir, ""},   {write_op::create, kFenceDir, ""},
      {write_op::create, kJournalDir, ""}, {write_op::create, kJournalGen, "0"}};
  for (const auto &k : keys) {
    made.push_back({write_op::create, key_node_path(k.data.id), encode_key(k.data)});
    made.push_back(
        {write_op::create, entry_path(k.parent, k.data.name), std::to_string(k.data.id)});
  }
  const size_t limit = s.settings().max_request;
  std::vector<write_op> part;
  for (size_t i = 0; i <= made.size(); ++i) {
    if (i == made.size() || (!part.empty() && s.request_size(part) + s.op_bytes(made[i]) > limit)) {
      if (s.multi_unfenced(part) != ZOK) return;
      part.clear();
    }
    if (i < made.size()) part.push_back(made[i]);
  }
  // One multi: the marker, the old clients' markers unchanged and removed
  // with their directory (so that none of them writes again), and the old
  // nodes into the trash.
  std::string item = std::string(kTrashDir) + "/" + nonce();
  std::vector<write_op> last = {{write_op::set, kMetaNode, kFormatMarker, meta.version}};
  for (size_t i = 0; i < markers.size(); ++i)
    if (marker_stats[i].rc == ZOK)
      last.push_back({write_op::remove, markers[i], "", marker_stats[i].stat.version});
  last.push_back({write_op::remove, kFenceDirV1, "", -1});
  last.push_back({write_op::create, item, "o"});
  for (const auto &t : tops) last.push_back({write_op::create, item + "/" + t, ""});
  last.push_back({write_op::create, item + "/%-ids", ""});
  s.multi_unfenced(last);  // else the caller looks again
}

}  // namespace kvt::registry::zk
