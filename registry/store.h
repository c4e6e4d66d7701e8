// The store behind the registry client: keys addressed by their full path,
// each with a stable id, a security record and an optional typed value. The
// client does names, rights and handles above it; a backend keeps the keys:
// sqlite/ (a file), zookeeper/ (an ensemble) or memory/ (one process).
//
// Rules every backend keeps:
//
// - Paths. A path is a full key name, already checked by the client ("."
//   between components, at most PRKVT_MAX_NAME bytes). Paths compare and
//   sort bytewise. A key's parent is the path without its last component;
//   a top-level key has none.
//
// - Ids. The backend makes a key's id when the key is inserted. An id is
//   never 0 and is never given to another key, whatever is deleted or
//   created later, in this process or any other. A move keeps the ids of
//   the moved keys.
//
// - Transactions. store::run(mode, fn) begins a transaction, calls fn with
//   it, and commits. Every read in one transaction sees one committed state
//   of the store; a read transaction that begins after a write transaction
//   was committed (by any process or client) sees that write. A write
//   transaction is atomic: all of its changes are committed or none are.
//   Reads inside a write transaction see its earlier writes only where a
//   method says so (the SQLite backend gives read-your-writes everywhere; a
//   remote backend may not), so fn reads what it needs before it writes.
//
// - Conflicts. When the backend finds that a concurrent change kept the
//   transaction from committing (an optimistic backend's failed check), it
//   throws store_conflict; run then calls fn again on a new transaction, at
//   most kMaxAttempts times in all, pausing between (registry/retry.h: the
//   count and back-off every backend's retry loop takes), and then fails
//   with PRKVT_E_CONFLICT. So fn may run more than once: it must leave no
//   effect outside the transaction except what the last run recomputes
//   (results it assigns).
//
// - Failures. A store_error thrown by the backend, and any exception thrown
//   by fn, abandons the transaction (nothing of it is committed) and leaves
//   run. Writes may also fail with PRKVT_E_STORE_GONE (the backing store was
//   removed or replaced) and PRKVT_E_TOO_LARGE (a value, or a call scope's
//   changes to records that existed before it, do not fit one request of
//   the backend; nothing changed). A backend may give the latter from the
//   run in a call scope that passes the limit: the scope is then doomed,
//   holding nothing, and its later writing runs and its end fail the same
//   way (abandon_scope() ends it without a failure).
//
// - Call scope. Between begin_scope() and the matching end_scope() of one
//   thread, every run() of that thread joins one write transaction of the
//   scope: its reads see the scope's earlier writes, a run whose fn fails
//   undoes its own changes only, and end_scope() commits what the runs that
//   succeeded did; abandon_scope() undoes all of it instead. A commit that
//   fails throws from end_scope() (nothing of the scope is then committed).
//   Other threads and processes wait for the scope's end as for any writer.
//   A backend that cannot hold a transaction open across runs commits each
//   run on its own instead (correct, not batched).
//   The client counts the nesting and its errors (an end without a begin, an
//   abort inside a nested scope): a backend sees one begin_scope() per scope
//   of a thread, then one end_scope() or abandon_scope() from that thread,
//   and never a begin while that thread's scope is open. A thread that ends
//   inside its scope, or a store released while one is open, gives no end:
//   nothing of that scope is committed.
//
// - Threads. run() may be called from any number of threads at once. A
//   backend may run a write's fn on another thread than the caller's (a
//   group commit's leader runs the writes of the threads waiting on it),
//   with the caller's writer (current_writer()) set and running_for_another()
//   true; the caller's thread is blocked in run() meanwhile.
#ifndef KVT_REGISTRY_STORE_H
#define KVT_REGISTRY_STORE_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/prkvt.h"
#include "registry/journal.h"

namespace kvt::registry {

using key_id = uint64_t;

// A failure of the store, carried to the API boundary.
struct store_error {
  uint32_t code;
  std::string message;
};

// Thrown by a backend's transaction when a concurrent change requires fn to
// be run again (see the rules above).
struct store_conflict {};

struct key_record {
  key_id id = 0;
  std::string path;  // the full name
  sec_attr security{};
  int32_t type = 0;  // 0: no value
  bool has_value = false;
  std::string value;     // filled when read with_value
  uint64_t version = 0;  // the backend's own change marker for its checks (opaque)
};

// The path of the key's parent: "a.b.c" -> "a.b"; empty for a top-level key.
inline std::string_view parent_path(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

class transaction {
 public:
  virtual ~transaction() = default;

  // The key at path, or nothing.
  virtual std::optional<key_record> find(std::string_view path, bool with_value) = 0;
  // The key with this id, wherever it is now (last_path: where the caller
  // saw it last, a hint the backend may try first), or nothing when it was
  // deleted.
  virtual std::optional<key_record> find_id(key_id id, std::string_view last_path,
                                            bool with_value) = 0;
  // find() and find_id() into a record of the caller's, whose strings keep
  // their memory from one lookup to the next; false when there is no such
  // key (out then holds nothing of use). A backend may answer them without
  // allocating.
  virtual bool find_into(std::string_view path, bool with_value, key_record &out) {
    auto k = find(path, with_value);
    if (k) out = std::move(*k);
    return k.has_value();
  }
  virtual bool find_id_into(key_id id, std::string_view last_path, bool with_value,
                            key_record &out) {
    auto k = find_id(id, last_path, with_value);
    if (k) out = std::move(*k);
    return k.has_value();
  }
  // The sub-key at path (a name directly below parent, as this transaction
  // read it), or nothing. By default find(); a backend may look below the
  // parent instead of from the top.
  virtual std::optional<key_record> find_child(const key_record &parent, std::string_view path,
                                               bool with_value) {
    (void)parent;
    return find(path, with_value);
  }
  // Names (last components) of the direct sub-keys, in byte order.
  virtual std::vector<std::string> children(const key_record &k) = 0;
  // Whether k has a sub-key. By default from children(); a backend may
  // answer it faster.
  virtual bool has_children(const key_record &k) { return !children(k).empty(); }
  // The key and every key below it, in byte order of their paths (so the key
  // first), without values.
  virtual std::vector<key_record> subtree(const key_record &k) = 0;
  // Byte length of the longest path in k's sub-tree, k's own included. By
  // default from subtree().
  virtual size_t longest_path(const key_record &k) {
    size_t longest = k.path.size();
    for (const key_record &r : subtree(k)) longest = std::max(longest, r.path.size());
    return longest;
  }
  // A page of k's sub-tree for a read of it in pages: at most limit keys,
  // in byte order of their paths, those after the path `after` (k itself
  // first when after is empty), with their values when with_values. A
  // backend may give fewer (values that take much memory); none at the end.
  // A backend whose reads are pipelined may give the whole rest at once (and
  // then none after it): the caller reads pages until one is empty.
  virtual std::vector<key_record> subtree_page(const key_record &k, std::string_view after,
                                               size_t limit, bool with_values) {
    std::vector<key_record> rows;
    for (key_record &r : subtree(k)) {
      if (!after.empty() && r.path <= after) continue;
      if (rows.size() == limit) break;
      if (with_values) {
        if (auto v = find(r.path, true)) r = std::move(*v);
      }
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // The change journal (registry/journal.h): the entries that match q,
  // oldest first; *trimmed is set when entries after q.after were trimmed
  // away (a reader at that position missed some). journal_head() is the seq
  // of the newest entry, 0 when there is none.
  virtual std::vector<change> journal(const journal_query &q, bool *trimmed) {
    (void)q;
    *trimmed = false;
    return {};
  }
  virtual uint64_t journal_head() { return 0; }

  // Writes; only in a write transaction. The records passed are ones this
  // transaction read (or inserted), so that a backend can check that they
  // are unchanged when it commits.
  //
  // A new key at path, whose parent is `parent` (path's parent), with the
  // value when value is given. Returns the new key's record.
  virtual key_record insert(const key_record &parent, std::string_view path, const sec_attr &sec,
                            int32_t type, const std::string_view *value) = 0;
  virtual void set_value(const key_record &k, int32_t type, std::string_view value) = 0;
  virtual void set_security(const key_record &k, const sec_attr &sec) = 0;
  // Deletes the key and its sub-tree.
  virtual void remove_subtree(const key_record &k) = 0;
  // Moves the key and its sub-tree to new_path, below new_parent.
  virtual void move(const key_record &k, const key_record &new_parent,
                    std::string_view new_path) = 0;
};

// A reference to a callable, for run(): no allocation, no copy.
template <class Signature>
class function_ref;
template <class R, class... A>
class function_ref<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, function_ref>>>
  function_ref(F &&f)  // NOLINT: implicit on purpose
      : object_(const_cast<void *>(static_cast<const void *>(&f))), call_([](void *o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F> *>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void *object_;
  R (*call_)(void *, A...);
};

// Whether the calling thread runs a write's fn for another thread: what
// that fn records of a failure must reach the other thread with the failure
// (client::fail), not the running thread's records.
bool running_for_another();

class store {
 public:
  enum mode { read, write };

  virtual ~store() = default;

  // Runs fn in a transaction of mode m (see the rules above).
  virtual void run(mode m, function_ref<void(transaction &)> fn) = 0;

  // A hint that the calling thread reads the key at path next: a backend
  // may fetch what that read needs meanwhile. Does nothing by default.
  virtual void expect_read(std::string_view path) { (void)path; }

  // The calling thread's call scope (see the rules above).
  virtual void begin_scope() = 0;
  virtual void end_scope() = 0;
  virtual void abandon_scope() = 0;

  // A signal that wakes a watcher when the store may have changed
  // (registry/journal.h). By default a timer that fires every quarter
  // second. Throws store_error.
  virtual std::unique_ptr<change_signal> watch_changes();

  // run() with a result.
  template <class F>
  auto get(mode m, F &&fn) -> decltype(fn(std::declval<transaction &>())) {
    std::optional<decltype(fn(std::declval<transaction &>()))> result;
    run(m, [&](transaction &t) { result.emplace(fn(t)); });
    return std::move(*result);
  }
};

// How a store is opened.
struct open_options {
  // Create the store when none is at the location; else PRKVT_E_OPEN with
  // the text "no registry store at <location>".
  bool create = true;
  // The caller only reads through the store: a backend may open it so that
  // nothing of it is written (its writes then fail).
  bool read_only = false;
};

// Opens the store at location, creating it (with the top-level key SYSTEM
// owned by system_owner) when it does not exist and options allow. The
// location's scheme picks the backend (registry/open_store.cc); a plain path
// is an SQLite file. Throws store_error.
std::unique_ptr<store> open_store(const std::string &location, const sec_attr &system_owner,
                                  const open_options &options = {});
// Whether the location is a plain path: a store file of the SQLite backend.
bool is_file_location(const std::string &location);

}  // namespace kvt::registry

#endif
