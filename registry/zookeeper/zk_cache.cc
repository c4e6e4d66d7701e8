/*
 * Keeps nodes, known absences and child lists in three maps keyed by path, under one shared mutex,
 * with a running byte estimate. A lookup distinguishes "not cached" from "known not to exist". A
 * caller passes the event count it held before its read, and the result is stored only if no event
 * since then concerned that path. Watch events and writes drop or replace entries, and reaching a
 * limit empties all three maps at once.
 */
#include "registry/zookeeper/zk_cache.h"

#include <algorithm>
#include <mutex>

namespace kvt::registry::zk {

// An empty outer optional means the cache knows nothing; a filled outer one around an empty inner
// one means the node is known to be absent.
std::optional<std::optional<cached_node>> node_cache::node(const std::string &path) const {
  std::shared_lock lock(mutex_);
  if (auto it = nodes_.find(path); it != nodes_.end())
    return std::optional<cached_node>(it->second);
  if (absent_.count(path)) return std::optional<cached_node>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> node_cache::children(const std::string &path) const {
  std::shared_lock lock(mutex_);
  auto it = kids_.find(path);
  if (it == kids_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> node_cache::lists(const std::string &path, const std::string &name) const {
  std::shared_lock lock(mutex_);
  auto it = kids_.find(path);
  if (it == kids_.end()) return std::nullopt;
  // The binary search relies on remember_children() having sorted the names.
  return std::binary_search(it->second.begin(), it->second.end(), name);
}

bool node_cache::knows_children(const std::string &path) const {
  std::shared_lock lock(mutex_);
  return kids_.count(path) != 0;
}

namespace {

// The estimate must come out the same when an entry is added and when it is erased, or bytes_
// drifts. A 10-byte path with 100 bytes of data counts as 174.
size_t node_bytes(const std::string &path, const cached_node &n) {
  return path.size() + n.data.size() + 64;
}
size_t absent_bytes(const std::string &path) { return path.size() + 64; }
size_t kids_bytes(const std::string &path, const std::vector<std::string> &names) {
  return path.size() + 64 + 32 * names.size();
}

}  // namespace

// Runs before an insertion, so the new entry survives the clearing and may itself take bytes_ past
// the limit.
void node_cache::make_room() {
  if (nodes_.size() + absent_.size() + kids_.size() < kMaxEntries && bytes_ < kMaxBytes) return;
  nodes_.clear();
  absent_.clear();
  kids_.clear();
  bytes_ = 0;
}

// Needs the lock held, as event() changes the count and the ring under it. With before 5 and now
// 7, slots 6 and 7 modulo kRecent are compared with path.
bool node_cache::stale(const std::string &path, uint64_t before) const {
  uint64_t now = events_.load(std::memory_order_relaxed);
  if (now == before) return false;
  if (now - before > kRecent) return true;  // their paths are no longer known
  for (uint64_t e = before + 1; e <= now; ++e) {
    const auto &at = recent_[e % kRecent];
    // An empty slot stands for an event that concerns every path.
    if (!at || *at == path) return true;
  }
  return false;
}

void node_cache::event(const std::string *path) {
  uint64_t e = events_.fetch_add(1, std::memory_order_release) + 1;
  if (path)
    recent_[e % kRecent] = *path;
  else
    recent_[e % kRecent].reset();
}

void node_cache::erase_node(const std::string &path) {
  if (auto it = nodes_.find(path); it != nodes_.end()) {
    // The min keeps the unsigned count from wrapping below zero.
    bytes_ -= std::min(bytes_, node_bytes(path, it->second));
    nodes_.erase(it);
  }
}

void node_cache::erase_absent(const std::string &path) {
  if (absent_.erase(path)) bytes_ -= std::min(bytes_, absent_bytes(path));
}

void node_cache::erase_kids(const std::string &path) {
  if (auto it = kids_.find(path); it != kids_.end()) {
    bytes_ -= std::min(bytes_, kids_bytes(path, it->second));
    kids_.erase(it);
  }
}

void node_cache::remember(const std::string &path, const cached_node &n, uint64_t before) {
  std::unique_lock lock(mutex_);
  if (stale(path, before)) return;
  // Old entries go before make_room(), so that a replaced one does not count towards the limits.
  erase_absent(path);
  erase_node(path);
  make_room();
  nodes_.emplace(path, n);
  bytes_ += node_bytes(path, n);
}

void node_cache::remember_absent(const std::string &path, uint64_t before) {
  std::unique_lock lock(mutex_);
  if (stale(path, before)) return;
  erase_node(path);
  if (absent_.count(path)) return;
  make_room();
  absent_.emplace(path, true);
  bytes_ += absent_bytes(path);
}

void node_cache::remember_children(const std::string &path, const std::vector<std::string> &names,
                                   uint64_t before) {
  std::unique_lock lock(mutex_);
  if (stale(path, before)) return;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  erase_kids(path);
  make_room();
  bytes_ += kids_bytes(path, sorted);
  kids_.emplace(path, std::move(sorted));
}

void node_cache::written(const std::string &path, const std::string *data, const Stat *stat,
                         bool watched) {
  // Ahead of the lock, because forget() takes the same mutex, which is not recursive.
  if (!data) return forget(path);
  std::unique_lock lock(mutex_);
  if (!watched) {
    erase_absent(path);
    erase_node(path);
    make_room();
    cached_node n{*data, *stat, false};
    bytes_ += node_bytes(path, n);
    nodes_.emplace(path, std::move(n));
    return;
  }
  auto it = nodes_.find(path);
  // Only an unwatched entry left by an earlier call can be confirmed; with none there, nothing is
  // added.
  if (it == nodes_.end() || it->second.watched) return;
  const Stat &had = it->second.stat;
  // The same node as written (a create tells no zxid): else changed since.
  if (had.version == stat->version && (had.mzxid == 0 || had.mzxid == stat->mzxid)) {
    // Neither field enters node_bytes(), so bytes_ stays right.
    it->second.stat = *stat;
    it->second.watched = true;
  } else {
    erase_node(path);
  }
}

void node_cache::forget(const std::string &path) {
  std::unique_lock lock(mutex_);
  event(&path);
  erase_node(path);
  erase_absent(path);
  erase_kids(path);
}

void node_cache::fired(int type, const std::string &path) {
  // Other event types drop all that is held for the path, its child list included.
  if (type != ZOO_CHILD_EVENT && type != ZOO_CHANGED_EVENT) return forget(path);
  std::unique_lock lock(mutex_);
  event(&path);  // a read of the node under way may have seen either
  if (type == ZOO_CHILD_EVENT) {
    erase_kids(path);
  } else {
    erase_node(path);
    erase_absent(path);
  }
}

void node_cache::forget_all() {
  std::unique_lock lock(mutex_);
  // Makes every read still under way stale, whatever its path, so none can refill the cache with
  // what it saw earlier.
  event(nullptr);
  nodes_.clear();
  absent_.clear();
  kids_.clear();
  bytes_ = 0;
}

}  // namespace kvt::registry::zk
