#include "registry/sqlite/read_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace kvt::registry {

namespace {

void copy_record(const key_record &from, bool with_value, key_record *to) {
  to->id = from.id;
  to->path = from.path;
  to->security = from.security;
  to->type = from.type;
  to->has_value = from.has_value;
  to->version = from.version;
  if (with_value)
    to->value = from.value;
  else
    to->value.clear();
}

// The WAL-index header: two copies of 12 words; byte 12 of a copy (isInit)
// is 1 once the header is initialised.
constexpr size_t kHeaderWords = 12;
constexpr size_t kMapBytes = 2 * kHeaderWords * 4;

}  // namespace

change_watch::~change_watch() {
  if (header_) munmap(const_cast<uint32_t *>(header_), mapped_);
}

bool change_watch::open(const std::string &db_path) {
  std::string shm = db_path + "-shm";
  int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void *p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kMapBytes)
    p = mmap(nullptr, kMapBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  header_ = static_cast<const volatile uint32_t *>(p);
  mapped_ = kMapBytes;
  return true;
}

std::optional<file_state> change_watch::state() const {
  if (!header_) return std::nullopt;
  // As SQLite's own readers do: the first copy, then the second; a writer
  // writes them in the other order, so equal copies are a settled header.
  file_state first, second;
  for (size_t i = 0; i < kHeaderWords; ++i) first.words[i] = header_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kHeaderWords; ++i) second.words[i] = header_[kHeaderWords + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!(first == second)) return std::nullopt;
  if ((first.words[3] & 0xFF) != 1) return std::nullopt;  // isInit (little-endian byte 12)
  return first;
}

read_cache::lookup read_cache::find(const file_state &s, std::string_view path, bool with_value,
                                    key_record *out) {
  std::shared_lock lock(mutex_);
  if (!valid_ || !(state_ == s)) return miss;
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return miss;
  if (!it->second.exists) return absent;
  if (with_value && !it->second.has_value_bytes) return miss;
  copy_record(it->second.record, with_value, out);
  return found;
}

read_cache::lookup read_cache::find_id(const file_state &s, key_id id, bool with_value,
                                       key_record *out) {
  std::shared_lock lock(mutex_);
  if (!valid_ || !(state_ == s)) return miss;
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return miss;
  if (it->second.empty()) return absent;
  auto k = by_path_.find(it->second);
  if (k == by_path_.end() || !k->second.exists || k->second.record.id != id) return miss;
  if (with_value && !k->second.has_value_bytes) return miss;
  copy_record(k->second.record, with_value, out);
  return found;
}

void read_cache::adopt(const file_state &s) {
  if (valid_ && state_ == s) return;
  by_path_.clear();
  by_id_.clear();
  bytes_ = 0;
  state_ = s;
  valid_ = true;
}

void read_cache::put(const file_state &s, std::string_view path, const std::optional<key_record> &k,
                     bool with_value) {
  std::unique_lock lock(mutex_);
  adopt(s);
  entry e;
  e.exists = k.has_value();
  if (k) {
    e.record = *k;
    e.has_value_bytes = with_value;
  }
  if (by_path_.size() >= kMaxEntries || bytes_ + cost(e) > kMaxBytes) {
    by_path_.clear();
    by_id_.clear();
    bytes_ = 0;
  }
  if (cost(e) > kMaxBytes) return;
  std::string key(path);
  auto it = by_path_.find(key);
  if (it != by_path_.end()) {
    bytes_ -= cost(it->second);
    by_path_.erase(it);
  }
  bytes_ += cost(e);
  if (k) by_id_[k->id] = key;
  by_path_.emplace(std::move(key), std::move(e));
}

void read_cache::put_id_absent(const file_state &s, key_id id) {
  std::unique_lock lock(mutex_);
  adopt(s);
  if (by_id_.size() >= kMaxEntries) by_id_.clear();
  by_id_[id] = std::string();
}

}  // namespace kvt::registry
