// The change journal every store keeps: one entry for each change committed,
// written in the same transaction as the change, so that watchers learn of
// every change by any process or client and operators can see who made it.
//
// Rules every backend keeps:
//
// - Entries. Each write method of a transaction journals what it did:
//   insert one "created" entry, set_value "changed", set_security
//   "security", remove_subtree one "deleted" entry for the key at the top
//   of the removed sub-tree, move one "moved" entry (path and new_path).
//   An entry names the writer (current_writer() when the write was made)
//   and the commit time. Entries of a transaction that is not committed are
//   never seen. The one coalescing allowed: a backend that stages a whole
//   new sub-tree and links it by one final write (a call scope too large
//   for one request on ZooKeeper) may journal it as one "created" entry for
//   its top key, without entries for the keys below it.
//
// - Sequence. seq numbers increase in commit order and are never reused,
//   whatever is trimmed. They need not be contiguous.
//
// - Reads. Within one transaction, journal_head() after a journal() read
//   is never newer than what that read looked at (a backend whose reads are
//   not one snapshot gives the newest entry that read saw): a watcher's
//   position moves to the head without passing an entry it did not read.
//
// - Trimming. The journal keeps entries by age and by count (the backend's
//   documented defaults, configurable); older ones are trimmed. A reader
//   that asks for entries after a position older than the oldest kept is
//   told so (trimmed), so that no change is missed without notice.
#ifndef KVT_REGISTRY_JOURNAL_H
#define KVT_REGISTRY_JOURNAL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/prkvt.h"

namespace kvt::registry {

// One journal entry. kind is a PRKVT_EVENT_* value other than
// PRKVT_EVENT_RESYNC.
struct change {
  uint64_t seq = 0;
  int32_t kind = 0;
  std::string path;      // the key's full name (before a move)
  std::string new_path;  // a move's new full name, else empty
  std::string writer;    // the writing user's name
  int64_t time_ms = 0;   // commit time, milliseconds since the epoch
};

// What to read of the journal.
struct journal_query {
  uint64_t after = 0;    // entries with seq > after
  int64_t since_ms = 0;  // and time_ms >= since_ms (0: any)
  // Only entries that touch this key (see touches()); empty: every entry.
  std::string key;
  bool subtree = false;  // with the keys below key
  size_t limit = 1024;   // at most this many entries
  // The newest `limit` entries that match (still given oldest first)
  // instead of the oldest.
  bool newest = false;
};

// Whether path is key or lies below it.
inline bool at_or_below(std::string_view path, std::string_view key) {
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == '.');
}

// Whether a change concerns a watcher or reader of key (alone, or with its
// sub-tree): it changed the key itself, an ancestor of it (a deleted or
// moved sub-tree that held it), or with subtree a key below it; a move
// counts at its old and its new name.
inline bool touches(const change &c, std::string_view key, bool subtree) {
  if (key.empty()) return true;
  const bool whole_subtree = c.kind == PRKVT_EVENT_DELETED || c.kind == PRKVT_EVENT_MOVED;
  auto hit = [&](const std::string &p) {
    if (p.empty()) return false;
    if (p.size() == key.size()) return p == key;
    return (whole_subtree && at_or_below(key, p)) || (subtree && at_or_below(p, key));
  };
  return hit(c.path) || hit(c.new_path);
}

// A whole number from 1 to most in the environment variable name (the
// journal's KVT_JOURNAL_ENTRIES and KVT_JOURNAL_DAYS), or otherwise when it
// is unset or empty; anything else fails the open (PRKVT_E_OPEN).
int64_t journal_setting(const char *name, int64_t otherwise, int64_t most);

// The user the calling thread writes for: the client sets it around each
// call that writes, and the backends journal it with the call's changes.
const std::string &current_writer();
class writer_guard {
 public:
  explicit writer_guard(std::string user);
  ~writer_guard();
  writer_guard(const writer_guard &) = delete;
  writer_guard &operator=(const writer_guard &) = delete;

 private:
  std::string previous_;
};

// Wakes a watcher when the store may have changed: fd() becomes readable
// (poll it for POLLIN) after a commit by any process or client, and stays
// so until drain(). It may wake when nothing the watcher cares about has
// changed; it never sleeps through a commit that happened after it was made
// (the caller reads the journal after making it and after each drain).
class change_signal {
 public:
  virtual ~change_signal() = default;
  virtual int fd() const = 0;
  virtual void drain() = 0;
  // Whether the store lost track of changes (a ZooKeeper session expired)
  // since the last call: the caller then re-reads the journal, and resyncs
  // when that cannot tell what it missed.
  virtual bool lost() { return false; }
};

}  // namespace kvt::registry

#endif
