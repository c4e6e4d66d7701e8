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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // The file's state now, or nothing when no watch is open or the header is
  // not one SQLite's readers would take as it is.
  std::optional<file_state> state() const;

 private:
  const volatile uint32_t *header_ = nullptr;
};

// Key records by path (with their values) and paths by id, all of one file
// state. Bounded: filling past the bounds empties it first.
class read_cache {
 public:
  static constexpr size_t kMaxEntries = 32768;
  static constexpr size_t kMaxBytes = 32u << 20;

  enum lookup { miss, absent, found };
  // Looks path up as of state s; a found record is copied into *out.
  lookup find(const file_state &s, std::string_view path, bool with_value, key_record *out);
  lookup find_id(const file_state &s, key_id id, bool with_value, key_record *out);

  // Records what a read transaction of state s found: the key at path (or
  // that there is none), the key with id (or that there is none).
  void put(const file_state &s, std::string_view path, const std::optional<key_record> &k,
           bool with_value);
  void put_id_absent(const file_state &s, key_id id);

 private:
  struct entry {
    bool exists = false;
    bool has_value_bytes = false;  // value filled
    key_record record;
  };
  // With the lock held exclusively: empty unless of state s.
  void adopt(const file_state &s);
  size_t cost(const entry &e) const { return e.record.path.size() + e.record.value.size() + 96; }

  std::shared_mutex mutex_;
  bool valid_ = false;
  file_state state_;
  std::unordered_map<std::string, entry, path_hash, std::equal_to<>> by_path_;
  std::unordered_map<key_id, std::string> by_id_;  // "" for an id that no key has
  size_t bytes_ = 0;
};

}  // namespace kvt::registry

#endif
