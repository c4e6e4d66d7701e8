#include "registry/sqlite/read_cache.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Under AddressSanitizer each entry is allocated alone: the sanitizer then
// sees every entry's bounds, which blocks cut from the arena's chunks would
// hide (an overrun would land in the next block, unseen).
#if defined(__SANITIZE_ADDRESS__)
#define KVT_READ_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_READ_CACHE_ASAN 1
#endif
#endif
#ifndef KVT_READ_CACHE_ASAN
#define KVT_READ_CACHE_ASAN 0
#endif

namespace kvt::registry {

// The owner's and the group's names are held by their length, after the
// path and the value: most are short, and the entry stays small.
struct read_cache::entry {
  uint64_t path_hash;
  key_id id;
  uint64_t version;
  int32_t user_perm, group_perm, other_perm;
  int32_t type;
  uint32_t path_len;
  uint32_t value_len;
  uint32_t slot;  // in ring_
  uint8_t user_len, group_len;
  bool exists;
  bool has_value;
  bool has_value_bytes;  // the value is held
  bool by_id;            // in the index by id too (put by a read by id)
  bool pooled;           // its memory is the arena's
  mutable std::atomic<bool> referenced;

  const char *path() const { return reinterpret_cast<const char *>(this + 1); }
  const char *value() const { return path() + path_len; }
  const char *user_name() const { return value() + value_len; }
  const char *group_name() const { return user_name() + user_len; }
  std::string_view path_view() const { return {path(), path_len}; }
  size_t extra() const { return path_len + value_len + user_len + group_len; }
  // What the entry takes: itself, its bytes, and its slots in the indexes
  // (at most half full) and the ring.
  size_t cost() const { return sizeof(entry) + extra() + (by_id ? 4 : 2) * 16 + 8; }
};

namespace {

using entry = read_cache::entry;

constexpr size_t kHugePage = size_t{2} << 20;

// The part of a mapping of bytes + kHugePage that starts at a huge page's
// boundary, bytes long, advised into huge pages; the rest is unmapped.
void *align_to_huge_pages(void *m, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(m, aligned - start);
  const uintptr_t end = start + bytes + kHugePage;
  if (end > aligned + bytes)
    munmap(reinterpret_cast<void *>(aligned + bytes), end - aligned - bytes);
  void *p = reinterpret_cast<void *>(aligned);
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, small pages
  return p;
}

// A path's hash: eight bytes at a time, each mixed in by a multiply, then
// the whole mixed so that the low bits (the indexes' slots) depend on every
// byte.
uint64_t hash_of(std::string_view path) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const char *p = path.data();
  size_t n = path.size();
  uint64_t h = n * kMul;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}
uint64_t hash_of(key_id id) {
  uint64_t h = id * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

// value: the value's bytes to hold, or none (the entry then holds no value).
entry *read_cache::make_entry(std::string_view path, const key_record *k,
                              const std::string_view *value) {
  size_t value_len = k && value ? value->size() : 0;
  size_t user_len = k ? strnlen(k->security.user_name, sizeof k->security.user_name) : 0;
  size_t group_len = k ? strnlen(k->security.group_name, sizeof k->security.group_name) : 0;
  bool pooled = false;
  void *place =
      arena_.take(sizeof(entry) + path.size() + value_len + user_len + group_len, &pooled);
  auto *e = new (place) entry{};
  e->pooled = pooled;
  e->path_hash = hash_of(path);
  e->path_len = static_cast<uint32_t>(path.size());
  e->value_len = static_cast<uint32_t>(value_len);
  e->user_len = static_cast<uint8_t>(user_len);
  e->group_len = static_cast<uint8_t>(group_len);
  e->exists = k != nullptr;
  char *bytes = reinterpret_cast<char *>(e + 1);
  std::memcpy(bytes, path.data(), path.size());
  if (k) {
    e->id = k->id;
    e->version = k->version;
    e->user_perm = k->security.user_perm;
    e->group_perm = k->security.group_perm;
    e->other_perm = k->security.other_perm;
    e->type = k->type;
    e->has_value = k->has_value;
    e->has_value_bytes = value != nullptr;
    bytes += path.size();
    if (value_len) std::memcpy(bytes, value->data(), value_len);
    bytes += value_len;
    std::memcpy(bytes, k->security.user_name, user_len);
    std::memcpy(bytes + user_len, k->security.group_name, group_len);
  }
  return e;
}

void read_cache::release(entry *e) {
  const size_t bytes = sizeof(entry) + e->extra();
  const bool pooled = e->pooled;
  e->~entry();
  if (pooled)
    arena_.give(e, bytes);
  else
    ::operator delete(e);
}

read_cache::arena::~arena() {
  for (char *c : chunks_) munmap(c, kChunk);
}

void *read_cache::arena::take(size_t bytes, bool *pooled) {
  const size_t n = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (!KVT_READ_CACHE_ASAN && n <= kLargest) {
    std::lock_guard lock(mutex_);
    void *&head = free_[n / kGrain];
    if (head) {
      void *block = head;
      head = *static_cast<void **>(block);
      ++taken_;
      *pooled = true;
      return block;
    }
    if (static_cast<size_t>(end_ - next_) < n && chunks_.size() * kChunk < 2 * kMaxBytes) {
      void *m = mmap(nullptr, kChunk + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m != MAP_FAILED) {
        char *c = static_cast<char *>(align_to_huge_pages(m, kChunk));
        chunks_.push_back(c);
        next_ = c;
        end_ = c + kChunk;
      }
    }
    if (static_cast<size_t>(end_ - next_) >= n) {
      void *block = next_;
      next_ += n;
      ++taken_;
      *pooled = true;
      return block;
    }
  }
  *pooled = false;
  return ::operator new(bytes);
}

void read_cache::arena::give(void *block, size_t bytes) {
  const size_t n = (bytes + kGrain - 1) & ~(kGrain - 1);
  std::lock_guard lock(mutex_);
  void *&head = free_[n / kGrain];
  *static_cast<void **>(block) = head;
  head = block;
  --taken_;
}

void read_cache::arena::reset_if_idle() {
  std::lock_guard lock(mutex_);
  if (taken_ != 0 || chunks_.empty()) return;
  for (size_t i = 1; i < chunks_.size(); ++i) munmap(chunks_[i], kChunk);
  chunks_.resize(1);
  next_ = chunks_[0];
  end_ = next_ + kChunk;
  free_.fill(nullptr);
}

namespace {

void copy_name(char (&field)[64], const char *name, size_t len) {
  std::memcpy(field, name, len);
  std::memset(field + len, 0, sizeof field - len);
}

void copy_record(const entry &from, bool with_value, key_record *to) {
  to->id = from.id;
  to->path.assign(from.path(), from.path_len);
  to->security.user_perm = from.user_perm;
  to->security.group_perm = from.group_perm;
  to->security.other_perm = from.other_perm;
  copy_name(to->security.user_name, from.user_name(), from.user_len);
  copy_name(to->security.group_name, from.group_name(), from.group_len);
  to->type = from.type;
  to->has_value = from.has_value;
  to->version = from.version;
  if (with_value)
    to->value.assign(from.value(), from.value_len);
  else
    to->value.clear();
}

void touch(const entry &e) {
  if (!e.referenced.load(std::memory_order_relaxed))
    e.referenced.store(true, std::memory_order_relaxed);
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
  // A connection that may only read the -shm (another user's store that
  // this one may only read) gets SQLITE_READONLY with the mapping: the
  // wal-index of the store's writers, live, and SQLite holds its lock that
  // keeps it so. Without a mapping (no process had the store open to make
  // the wal-index), SQLite reads the log into memory of its own: no watch.
  volatile void *region = nullptr;
  int rc = f->pMethods->xShmMap(f, 0, kRegionBytes, 0, &region);
  if ((rc != SQLITE_OK && rc != SQLITE_READONLY) || !region) return false;
  header_ = static_cast<const volatile uint32_t *>(region);
  return true;
}

std::optional<file_state> change_watch::state() const {
  if (!header_) return std::nullopt;
  // As SQLite's own readers do: the first copy, then the second; a writer
  // writes them in the other order, so equal copies are a settled header.
  // Read eight bytes at a time (the region is page-aligned, each copy 48
  // bytes): the words as SQLite's readers see them, in half the loads.
  const auto *h = reinterpret_cast<const volatile uint64_t *>(header_);
  uint64_t a[kHeaderWords / 2], b[kHeaderWords / 2];
  for (size_t i = 0; i < kHeaderWords / 2; ++i) a[i] = h[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kHeaderWords / 2; ++i) b[i] = h[kHeaderWords / 2 + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  if (std::memcmp(a, b, sizeof a) != 0) return std::nullopt;
  file_state first;
  std::memcpy(first.words.data(), a, sizeof a);
  // isInit is byte 12 (the low byte of word 3 on a little-endian machine).
  uint32_t is_init =
      std::endian::native == std::endian::little ? first.words[3] & 0xFF : first.words[3] >> 24;
  if (first.words[0] != kHeaderVersion || is_init != 1 || !checksum_holds(first))
    return std::nullopt;
  return first;
}

template <class Match>
entry *read_cache::index::find(uint64_t hash, Match match) const {
  if (empty()) return nullptr;
  const size_t mask = size_ - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const slot &s = slots_[i];
    if (!s.e) return nullptr;
    if (s.hash == hash && match(*s.e)) return s.e;
  }
}

void read_cache::index::insert(uint64_t hash, entry *e) {
  if ((count_ + 1) * 2 > size_) grow();
  const size_t mask = size_ - 1;
  size_t i = hash & mask;
  while (slots_[i].e) i = (i + 1) & mask;
  slots_[i] = {hash, e};
  ++count_;
}

void read_cache::index::erase(uint64_t hash, const entry *e) {
  if (empty()) return;
  const size_t mask = size_ - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    if (!slots_[i].e) return;
    if (slots_[i].e == e) break;
  }
  // Backward shift: the entries after the hole that may not lie before
  // their home slot move into it.
  for (size_t j = (i + 1) & mask; slots_[j].e; j = (j + 1) & mask) {
    size_t home = slots_[j].hash & mask;
    bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = {};
  --count_;
}

void read_cache::index::clear() {
  if (size_ == kFirstSlots && !mapped_) {
    if (count_ != 0) std::fill_n(slots_, size_, slot{});
  } else {
    release();
  }
  count_ = 0;
  publish();
}

namespace {

// Zeroed memory of a table of these bytes; *mapped: whether it was mapped
// (a table of 2 MiB or more, aligned to and advised into huge pages).
void *table_memory(size_t bytes, bool *mapped) {
  *mapped = false;
  if (bytes >= kHugePage) {
    void *m = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m != MAP_FAILED) {
      *mapped = true;
      return align_to_huge_pages(m, bytes);
    }
  }
  void *p = std::calloc(1, bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void read_cache::index::release() {
  if (!slots_) return;
  if (mapped_)
    munmap(slots_, size_ * sizeof(slot));
  else
    std::free(slots_);
  slots_ = nullptr;
  size_ = 0;
}

void read_cache::index::grow() {
  const size_t n = size_ == 0 ? kFirstSlots : size_ * 2;
  bool mapped = false;
  auto *fresh = static_cast<slot *>(table_memory(n * sizeof(slot), &mapped));
  slot *old = slots_;
  const size_t old_size = size_;
  const bool old_mapped = mapped_;
  slots_ = fresh;
  size_ = n;
  mapped_ = mapped;
  count_ = 0;
  for (size_t i = 0; i < old_size; ++i)
    if (old[i].e) insert(old[i].hash, old[i].e);
  if (old) {
    if (old_mapped)
      munmap(old, old_size * sizeof(slot));
    else
      std::free(old);
  }
  publish();
}

void read_cache::index::publish() {
  hint_slots_.store(0, std::memory_order_relaxed);
  hint_mask_.store(empty() ? 0 : size_ - 1, std::memory_order_relaxed);
  hint_slots_.store(reinterpret_cast<uintptr_t>(slots_), std::memory_order_relaxed);
}

void read_cache::index::prefetch(uint64_t hash) const {
  const uintptr_t base = hint_slots_.load(std::memory_order_relaxed);
  const size_t mask = hint_mask_.load(std::memory_order_relaxed);
  if (base == 0) return;
  // A prefetch of an address no longer in use (a table since grown) does
  // no harm: it is only a hint.
  __builtin_prefetch(reinterpret_cast<const void *>(base + (hash & mask) * sizeof(slot)));
}

read_cache::~read_cache() { clear(); }

read_cache::lookup read_cache::find(const file_state &s, std::string_view path, bool with_value,
                                    key_record *out) {
  const uint64_t hash = hash_of(path);
  std::shared_lock lock(mutex_);
  if (!valid_ || !(state_ == s)) return miss;
  const entry *e = by_path_.find(hash, [&](const entry &x) { return x.path_view() == path; });
  if (!e) return miss;
  if (with_value && e->exists && !e->has_value_bytes) return miss;
  touch(*e);
  if (!e->exists) return absent;
  copy_record(*e, with_value, out);
  return found;
}

read_cache::lookup read_cache::find_id(const file_state &s, key_id id, bool with_value,
                                       key_record *out, std::string_view where) {
  const uint64_t where_hash = where.empty() ? 0 : hash_of(where);
  std::shared_lock lock(mutex_);
  if (!valid_ || !(state_ == s)) return miss;
  const entry *e = nullptr;
  if (!where.empty())
    e = by_path_.find(where_hash, [&](const entry &x) { return x.path_view() == where; });
  if (!e || !e->exists || e->id != id)
    e = by_id_.find(hash_of(id), [&](const entry &x) { return x.id == id; });
  if (!e) return absent_ids_.count(id) ? absent : miss;
  if (with_value && !e->has_value_bytes) return miss;
  touch(*e);
  copy_record(*e, with_value, out);
  return found;
}

size_t read_cache::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

size_t read_cache::entries() const {
  std::shared_lock lock(mutex_);
  return ring_.size();
}

void read_cache::clear() {
  for (entry *e : ring_) release(e);
  ring_.clear();
  by_path_.clear();
  by_id_.clear();
  absent_ids_.clear();
  hand_ = 0;
  bytes_ = 0;
  arena_.reset_if_idle();
}

void read_cache::adopt(const file_state &s) {
  if (valid_ && state_ == s) return;
  clear();
  state_ = s;
  valid_ = true;
}

void read_cache::remove(entry *e) {
  by_path_.erase(e->path_hash, e);
  if (e->by_id) by_id_.erase(hash_of(e->id), e);
  bytes_ -= e->cost();
  size_t slot = e->slot;
  if (slot + 1 != ring_.size()) {
    ring_[slot] = ring_.back();
    ring_[slot]->slot = static_cast<uint32_t>(slot);
  }
  ring_.pop_back();
  if (hand_ >= ring_.size()) hand_ = 0;
  release(e);
}

void read_cache::evict_one() {
  // At most one full turn clears every mark; the next entry then goes.
  for (size_t steps = 0; steps <= ring_.size(); ++steps) {
    entry &e = *ring_[hand_];
    if (e.referenced.load(std::memory_order_relaxed)) {
      e.referenced.store(false, std::memory_order_relaxed);
      hand_ = (hand_ + 1) % ring_.size();
      continue;
    }
    remove(&e);
    return;
  }
  remove(ring_[hand_]);
}

read_cache::pending &read_cache::pending::operator=(pending &&o) noexcept {
  if (this != &o) {
    if (e_) owner_->release(e_);
    owner_ = o.owner_;
    e_ = o.e_;
    absent_id_ = o.absent_id_;
    o.e_ = nullptr;
  }
  return *this;
}

read_cache::pending::~pending() {
  if (e_) owner_->release(e_);
}

read_cache::pending read_cache::prepare(std::string_view path, const std::optional<key_record> &k,
                                        bool with_value) {
  if (!k) return prepare(path, nullptr, nullptr);
  const std::string_view value = k->value;
  return prepare(path, &*k, with_value ? &value : nullptr);
}

read_cache::pending read_cache::prepare(std::string_view path, const key_record *k,
                                        const std::string_view *value) {
  // Made before the lock is taken: the copy is the costly part.
  if (value && value->size() > kMaxBytes / 16) value = nullptr;
  pending p;
  p.owner_ = this;
  p.e_ = make_entry(path, k, value);
  return p;
}

read_cache::pending read_cache::prepare_id(key_id id, const std::optional<key_record> &k) {
  if (!k) return prepare_absent_id(id);
  pending p = prepare(k->path, k, true);
  p.e_->by_id = true;
  return p;
}

read_cache::pending read_cache::prepare_absent_id(key_id id) {
  pending p;
  p.absent_id_ = id;
  return p;
}

void read_cache::prefetch_path(std::string_view path) const { by_path_.prefetch(hash_of(path)); }

void read_cache::put(const file_state &s, std::string_view path, const std::optional<key_record> &k,
                     bool with_value) {
  put(s, prepare(path, k, with_value));
}

void read_cache::put(const file_state &s, pending p) {
  if (p.absent_id_) {
    put_id_absent(s, p.absent_id_);
    return;
  }
  if (!p.e_) return;
  entry *made = p.e_;
  p.e_ = nullptr;
  const std::string_view path = made->path_view();
  std::unique_lock lock(mutex_);
  adopt(s);
  if (entry *old =
          by_path_.find(made->path_hash, [&](const entry &x) { return x.path_view() == path; })) {
    // Read again by its path, a key found by its id stays so.
    if (old->by_id && made->exists && old->id == made->id) made->by_id = true;
    remove(old);
  }
  if (made->exists) {
    // Another entry of this id found by its id (the key was seen at
    // another path) goes.
    const key_id id = made->id;
    if (entry *old = by_id_.find(hash_of(id), [&](const entry &x) { return x.id == id; }))
      remove(old);
    if (!absent_ids_.empty()) absent_ids_.erase(id);
  }
  const size_t c = made->cost();
  while (!ring_.empty() && bytes_ + c > kMaxBytes) evict_one();
  made->slot = static_cast<uint32_t>(ring_.size());
  ring_.push_back(made);
  by_path_.insert(made->path_hash, made);
  if (made->by_id) by_id_.insert(hash_of(made->id), made);
  bytes_ += c;
}

void read_cache::put_id_absent(const file_state &s, key_id id) {
  std::unique_lock lock(mutex_);
  adopt(s);
  if (by_id_.find(hash_of(id), [&](const entry &x) { return x.id == id; })) return;
  if (absent_ids_.size() >= kMaxAbsentIds) absent_ids_.clear();
  absent_ids_.insert(id);
}

}  // namespace kvt::registry
