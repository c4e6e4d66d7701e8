// The per-process cache of key records of one store file, and the watch that
// keeps it coherent with every process writing the file.
//
// Validation: SQLite's own WAL-index header, the first 96 bytes of the
// wal-index (two copies of a 48-byte header), read without a lock through
// the mapping SQLite itself made for the store's first connection. Every
// commit by any connection of any program moves it (its change counter,
// frame count and frame checksums, after a log reset its salts) before the
// commit returns, so a read that begins after a write was acknowledged finds
// a header other than the one the cache was filled under, and the cache is
// emptied. A header is a match only when it is one SQLite's readers would
// use as it is: both copies equal, initialised, of the known version, with a
// valid checksum. Anything else (a writer updating it, a writer killed
// half-way, a wal-index being rebuilt) is no match, and the read goes to
// SQLite, which recovers the wal-index when it must. The watch opens no file
// of its own: closing a descriptor of the -shm file would drop every POSIX
// lock the process holds on it, SQLite's included. See
// docs/registry-client.md.
#ifndef KVT_REGISTRY_SQLITE_READ_CACHE_H
#define KVT_REGISTRY_SQLITE_READ_CACHE_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "registry/store.h"

struct sqlite3;

namespace kvt::registry {

// Hashing for maps keyed by std::string that are searched with a
// string_view (no string made for a lookup).
struct path_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A state of the store file: a copy of its WAL-index header.
struct file_state {
  std::array<uint32_t, 12> words{};
  bool operator==(const file_state &o) const { return words == o.words; }
};

class change_watch {
 public:
  change_watch() = default;
  change_watch(const change_watch &) = delete;
  change_watch &operator=(const change_watch &) = delete;

  // Watches the wal-index of db, a connection in WAL mode that has read the
  // file and that stays open (unused) for the life of the watch; false (and
  // no watch) when it cannot.
  bool open(sqlite3 *db);
  // Whether a watch is open.
  bool watching() const { return header_ != nullptr; }
  // The file's state now, or nothing when no watch is open or the header is
  // not one SQLite's readers would take as it is.
  std::optional<file_state> state() const;

 private:
  const volatile uint32_t *header_ = nullptr;
};

// Key records by path (with their values), and by id, all of one file
// state; what it knows of absent keys and ids too. Bounded by the bytes its
// entries take (kMaxBytes, about 150,000 keys of usual size): past the
// bound, entries are evicted one by one, the least recently used first as
// a clock approximates it (a hit marks an entry; the hand passes over
// marked entries once, clearing the mark), so that the keys read again and
// again stay. A new file state empties it whole (a write anywhere may have
// changed any key).
class read_cache {
 public:
  static constexpr size_t kMaxBytes = 64u << 20;
  static constexpr size_t kMaxAbsentIds = 4096;

  read_cache() = default;
  ~read_cache();
  read_cache(const read_cache &) = delete;
  read_cache &operator=(const read_cache &) = delete;

  enum lookup { miss, absent, found };
  // Looks path up as of state s; a found record is copied into *out.
  lookup find(const file_state &s, std::string_view path, bool with_value, key_record *out);
  // where: the path the key was last seen at, looked at first (after an
  // open by that path its slot and entry are at hand in the processor's
  // caches), or empty. By its id alone are found the keys that a read by
  // their id put (prepare_id): a handle's key is found at the path it was
  // opened by while the key is there, so that only the keys moved since
  // take a slot in the index by id.
  lookup find_id(const file_state &s, key_id id, bool with_value, key_record *out,
                 std::string_view where = {});

  // Records what a read transaction of state s found: the key at path (or
  // that there is none), the key with id (or that there is none).
  void put(const file_state &s, std::string_view path, const std::optional<key_record> &k,
           bool with_value);
  void put_id_absent(const file_state &s, key_id id);

  struct entry;
  // What a read found, made into an entry ahead of its put (before the
  // read's end tells whether it may go in); dropped unless put.
  class pending {
   public:
    pending() = default;
    pending(pending &&o) noexcept : owner_(o.owner_), e_(o.e_), absent_id_(o.absent_id_) {
      o.e_ = nullptr;
    }
    pending &operator=(pending &&o) noexcept;
    pending(const pending &) = delete;
    pending &operator=(const pending &) = delete;
    ~pending();

   private:
    friend class read_cache;
    read_cache *owner_ = nullptr;  // of e_'s memory
    entry *e_ = nullptr;
    key_id absent_id_ = 0;  // nonzero: no key has this id
  };
  // The key at path (or that there is none), as put() takes it.
  pending prepare(std::string_view path, const std::optional<key_record> &k, bool with_value);
  // The same of a key read from its row: k (its value field unused) or no
  // key, value the bytes of its value to hold (none: no value held).
  pending prepare(std::string_view path, const key_record *k, const std::string_view *value);
  // What a read of the key with this id found (k with its value, or that
  // there is none): found by find_id() by its id too, not only by its path.
  pending prepare_id(key_id id, const std::optional<key_record> &k);
  // That no key has this id.
  static pending prepare_absent_id(key_id id);
  void put(const file_state &s, pending p);
  // A hint ahead of a find of path, made while other work is under way:
  // the path's slot is fetched into the processor's caches.
  void prefetch_path(std::string_view path) const;

  // The bytes the entries take now, by the cache's own count, and their
  // number.
  size_t bytes() const;
  size_t entries() const;

  // One entry: the record's fields, then its path and value bytes, in one
  // allocation (a lookup touches one place in memory, not several).

 private:
  // Open addressing with linear probing: a slot holds an entry and the
  // hash it is found by.
  class index {
   public:
    struct slot {
      uint64_t hash = 0;
      entry *e = nullptr;
    };
    template <class Match>
    entry *find(uint64_t hash, Match match) const;
    void insert(uint64_t hash, entry *e);
    void erase(uint64_t hash, const entry *e);
    void clear();
    // Asks the processor for the slot of hash, without the lock: a hint
    // from the last table the lock's holder published (stale at worst).
    void prefetch(uint64_t hash) const;

    index() = default;
    index(const index &) = delete;
    index &operator=(const index &) = delete;
    ~index() { release(); }

   private:
    // The first table's slots. A clear keeps a table of this size, emptied:
    // each commit that seeds the cache clears it under the state it made,
    // then puts a few entries, and allocates nothing for that.
    static constexpr size_t kFirstSlots = 64;
    void grow();
    void publish();
    void release();
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // The table: zeroed memory of its own, in huge pages when it is large
    // (a lookup's slot is then found without a walk of the page tables,
    // which a random slot of a large table of small pages would take).
    slot *slots_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;  // slots_ was mapped, not allocated
    size_t count_ = 0;
    std::atomic<uintptr_t> hint_slots_{0};
    std::atomic<size_t> hint_mask_{0};
  };
  // The entries' memory: blocks of sizes rounded up to 16 bytes, cut from
  // chunks of 2 MiB in huge pages (a miss writes its entry next to the one
  // before, and a hit finds it without a walk of the page tables); a block
  // given back is kept for the next of its size. Larger entries, and all
  // once the chunks reach twice the cache's bound, are allocated alone.
  // Under AddressSanitizer every entry is allocated alone (its bounds seen).
  // Its own lock: entries are made and dropped outside the cache's.
  class arena {
   public:
    arena() = default;
    arena(const arena &) = delete;
    arena &operator=(const arena &) = delete;
    ~arena();
    // *pooled: the block is the arena's (else operator new's).
    void *take(size_t bytes, bool *pooled);
    void give(void *block, size_t bytes);
    // With no block taken, drops them all and every chunk but the first.
    void reset_if_idle();

   private:
    static constexpr size_t kGrain = 16;
    static constexpr size_t kLargest = 512;
    static constexpr size_t kChunk = size_t{2} << 20;
    std::mutex mutex_;
    std::vector<char *> chunks_;
    char *next_ = nullptr;
    char *end_ = nullptr;
    std::array<void *, kLargest / kGrain + 1> free_{};
    size_t taken_ = 0;
  };
  entry *make_entry(std::string_view path, const key_record *k, const std::string_view *value);
  void release(entry *e);

  // With the lock held exclusively: empty unless of state s.
  void adopt(const file_state &s);
  void clear();
  void evict_one();
  void remove(entry *e);

  mutable std::shared_mutex mutex_;
  bool valid_ = false;
  file_state state_;
  index by_path_, by_id_;
  std::unordered_set<key_id> absent_ids_;
  std::vector<entry *> ring_;  // every entry, owned; the clock's hand goes round it
  size_t hand_ = 0;
  size_t bytes_ = 0;
  arena arena_;  // destroyed after the entries (the destructor's clear())
};

}  // namespace kvt::registry

#endif
