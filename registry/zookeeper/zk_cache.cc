#include "registry/zookeeper/zk_cache.h"

#include <algorithm>
#include <mutex>

namespace kvt::registry::zk {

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
  return std::binary_search(it->second.begin(), it->second.end(), name);
}

bool node_cache::knows_children(const std::string &path) const {
  std::shared_lock lock(mutex_);
  return kids_.count(path) != 0;
}

void node_cache::make_room() {
  if (nodes_.size() + absent_.size() + kids_.size() < kMaxEntries && bytes_ < kMaxBytes) return;
  nodes_.clear();
  absent_.clear();
  kids_.clear();
  bytes_ = 0;
}

void node_cache::remember(const std::string &path, const cached_node &n, uint64_t before) {
  std::unique_lock lock(mutex_);
  if (events_.load(std::memory_order_relaxed) != before) return;  // may be stale
  make_room();
  absent_.erase(path);
  auto [it, made] = nodes_.insert_or_assign(path, n);
  if (made) bytes_ += path.size() + n.data.size() + 64;
}

void node_cache::remember_absent(const std::string &path, uint64_t before) {
  std::unique_lock lock(mutex_);
  if (events_.load(std::memory_order_relaxed) != before) return;
  make_room();
  nodes_.erase(path);
  if (absent_.emplace(path, true).second) bytes_ += path.size() + 64;
}

void node_cache::remember_children(const std::string &path, const std::vector<std::string> &names,
                                   uint64_t before) {
  std::unique_lock lock(mutex_);
  if (events_.load(std::memory_order_relaxed) != before) return;
  make_room();
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  auto [it, made] = kids_.insert_or_assign(path, std::move(sorted));
  if (made) bytes_ += path.size() + 64 + 32 * names.size();
}

void node_cache::written(const std::string &path, const std::string *data, const Stat *stat,
                         bool watched) {
  if (!data) return forget(path);
  std::unique_lock lock(mutex_);
  if (!watched) {
    make_room();
    absent_.erase(path);
    auto [it, made] = nodes_.insert_or_assign(path, cached_node{*data, *stat, false});
    if (made) bytes_ += path.size() + data->size() + 64;
    return;
  }
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second.watched) return;
  const Stat &had = it->second.stat;
  // The same node as written (a create tells no zxid): else changed since.
  if (had.version == stat->version && (had.mzxid == 0 || had.mzxid == stat->mzxid)) {
    it->second.stat = *stat;
    it->second.watched = true;
  } else {
    nodes_.erase(it);
  }
}

void node_cache::forget(const std::string &path) {
  std::unique_lock lock(mutex_);
  events_.fetch_add(1, std::memory_order_release);
  nodes_.erase(path);
  absent_.erase(path);
  kids_.erase(path);
}

void node_cache::forget_all() {
  std::unique_lock lock(mutex_);
  events_.fetch_add(1, std::memory_order_release);
  nodes_.clear();
  absent_.clear();
  kids_.clear();
  bytes_ = 0;
}

}  // namespace kvt::registry::zk
