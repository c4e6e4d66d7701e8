#include "registry/sqlite/read_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <bit>
#include <cstring>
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

// The WAL-index header: two copies of 12 words in native byte order. Word 0
// is the version, byte 12 of a copy (isInit) is 1 once the header is
// initialised, words 10 and 11 are the checksum of words 0 to 9.
constexpr size_t kHeaderWords = 12;
constexpr uint32_t kHeaderVersion = 3007000;
// The size of a wal-index region, as SQLite maps them.
constexpr int kRegionBytes = 32768;

// SQLite's checksum of a header copy, the test its readers apply before
// they use a header (a header that fails it is rebuilt from the log).
bool checksum_holds(const file_state &h) {
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < 10; i += 2) {
    s1 += h.words[i] + s2;
    s2 += h.words[i + 1] + s1;
  }
  return s1 == h.words[10] && s2 == h.words[11];
}

bool in_wal_mode(sqlite3 *db) {
  sqlite3_stmt *s = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    wal = mode && std::strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(s);
  return wal;
}

}  // namespace

bool change_watch::open(sqlite3 *db) {
  // The region SQLite mapped for the connection's wal-index: no descriptor
  // of the -shm file is opened (or closed) here, so SQLite's locks on it
  // stay, among them the one that tells other processes that this one has
  // the file open (without it, the next process to open the file would
  // take itself for the first, reset the wal-index and rebuild it from the
  // log under this process's readers).
  if (!in_wal_mode(db)) return false;
  sqlite3_file *f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f ||
      !f->pMethods || f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
    return false;
  volatile void *region = nullptr;
  if (f->pMethods->xShmMap(f, 0, kRegionBytes, 0, &region) != SQLITE_OK || !region) return false;
  header_ = static_cast<const volatile uint32_t *>(region);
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
  // isInit is byte 12 (the low byte of word 3 on a little-endian machine).
  uint32_t is_init =
      std::endian::native == std::endian::little ? first.words[3] & 0xFF : first.words[3] >> 24;
  if (first.words[0] != kHeaderVersion || is_init != 1 || !checksum_holds(first))
    return std::nullopt;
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
