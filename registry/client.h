// One registry client context: the context record whose head the error
// recording uses, the store, the handle table and the caller's identity.
#ifndef KVT_REGISTRY_CLIENT_H
#define KVT_REGISTRY_CLIENT_H

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/prkvt.h"
#include "registry/access.h"
#include "registry/store.h"
#include "util/error_record.h"

namespace kvt::registry {

// A failure on its way to the API boundary, its text already recorded; or,
// made by a write run for another thread (running_for_another()), its text
// for that thread to record (client::record_for_this_thread).
struct failure {
  uint32_t code;
  std::shared_ptr<const std::string> text;
};

// An open key handle: the key's stable id, where the key was when the
// handle was made (a hint for the store), and the state of an enumeration.
struct open_key_entry {
  key_id id;
  std::string path;  // set when the handle is made, never changed
  std::mutex mutex;  // guards the enumeration
  bool enumerating = false;
  std::string enum_path;  // the key's full name when the enumeration began
  std::vector<std::string> names;
  size_t next = 0;
};

struct watch_entry;  // registry/watch.h

// The open handles of one shard of a context's table, by handle value: open
// addressing (a handle is never 0, the mark of a free slot), so that making
// and dropping a handle allocates nothing once the table has grown.
class handle_map {
 public:
  const std::shared_ptr<open_key_entry> *find(prkvt_key key) const;
  void insert(prkvt_key key, std::shared_ptr<open_key_entry> e);
  // Takes the handle's entry out; empty when the handle is not in the map.
  std::shared_ptr<open_key_entry> erase(prkvt_key key);

 private:
  struct slot {
    prkvt_key key = 0;
    std::shared_ptr<open_key_entry> entry;
  };
  size_t home(prkvt_key key) const;
  void grow();
  void resize(size_t slots);
  std::vector<slot> slots_;
  size_t count_ = 0;
};

class client {
 public:
  // location: where the store is, for the texts of failures to open it.
  // read_only: every call that writes is refused (PRKVT_OPEN_READ_ONLY).
  client(std::unique_ptr<store> s, int level, std::string location, bool read_only = false);
  ~client();
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  // The start of every call: the calling thread's record exists and is clear.
  void begin_call();
  // Records code for the calling thread, its catalogue text filled with
  // args, and throws it as a failure.
  template <class... A>
  [[noreturn]] void fail(uint32_t code, A... args) {
    if (running_for_another()) [[unlikely]]
      fail_for_another(code, args...);
    throw failure{record(code, args...), nullptr};
  }
  // A failure made on another thread's behalf: its text formed here, the
  // running thread's record left as it was.
  template <class... A>
  [[noreturn]] void fail_for_another(uint32_t code, A... args) {
    u_error_record *r = nullptr;
    u_get_error(&head_, nullptr, &r);
    if (!r) throw failure{code, std::make_shared<const std::string>()};
    auto saved = std::make_unique<u_error_record>(*r);
    u_set_kvt_error(&head_, nullptr, code, args...);
    auto text = std::make_shared<const std::string>(r->kvt_text);
    *r = *saved;
    throw failure{code, std::move(text)};
  }
  // Records f's text, made for the calling thread on another.
  void record_for_this_thread(const failure &f);
  // The same without the throw; returns code.
  template <class... A>
  uint32_t record(uint32_t code, A... args) {
    u_set_kvt_error(&head_, nullptr, code, args...);
    u_error_record *r = nullptr;
    u_get_error(&head_, nullptr, &r);
    if (r) diag(1, "%s", r->kvt_text);
    return code;
  }
  // Records a store failure; returns its code.
  uint32_t store_failed(const store_error &e);
  void diag(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

  uint32_t last_error(int32_t *code, char *text, uint32_t *len);

  // The operations: each returns on success and throws failure otherwise.
  // 0, or PRKVT_E_NO_KEY (recorded, not thrown) for a key that does not exist.
  uint32_t open(const char *name, prkvt_key *out);
  void close(prkvt_key key);
  void create(prkvt_key parent, const char *name, const sec_attr &sec, prkvt_key *out,
              const int32_t *type, const void *value, int32_t size);
  void set_security(prkvt_key key, const sec_attr &sec);
  void get_security(prkvt_key key, sec_attr *sec);
  void get_value(prkvt_key key, int32_t *type, void *value, uint32_t *size);
  // The value's bytes as the store gave them, for the caller to keep
  // (prkvt_get_value_ref), the key's id and the store's change marker of
  // the read record (0 when the store gives none).
  std::string take_value(prkvt_key key, int32_t *type, key_id *id, uint64_t *version);
  void set_value(prkvt_key key, int32_t type, const void *value, int32_t size);
  // 0, or PRKVT_E_NO_KEY (recorded, not thrown, nothing written) when the
  // key named does not exist.
  uint32_t set_value_by_name(const char *name, int32_t type, const void *value, int32_t size);
  void remove(prkvt_key key, int recurse);
  // 0, or PRKVT_NO_MORE_SUBKEYS (recorded) at the end.
  uint32_t enumerate(prkvt_key key, char *name, uint32_t *name_len, int32_t *remaining);
  void move(prkvt_key key, prkvt_key target, const char *new_name, prkvt_key *moved, int flags);

  // The sub-tree of key, page by page (prkvt_read_tree).
  void read_tree(prkvt_key key, int max_depth, int flags, prkvt_tree_fn fn, void *arg);
  // Makes the store file the group's (prkvt_share_store).
  void share(const char *group, int flags);

  // The calling thread's call scope (prkvt_begin_batch, prkvt_end_batch).
  void begin_batch();
  void end_batch();
  void abort_batch();

  // Watches and the history (watch.cc).
  void watch_open(const char *name, int flags, prkvt_watch *out);
  void watch_next(prkvt_watch watch, prkvt_event *events, uint32_t *count, int timeout_ms);
  void watch_fd(prkvt_watch watch, int *fd);
  void watch_close(prkvt_watch watch);
  void read_log(const char *name, int flags, int64_t since_ms, uint32_t limit, prkvt_log_fn fn,
                void *arg);
  // Whether the calling thread is inside a call scope of this context.
  bool in_batch() const;
  // Closes every watch of the context (prkvt_terminate): a prkvt_watch_next
  // waiting on one returns PRKVT_E_HANDLE.
  void close_watches();

  // Forgets the calling thread's error record (at thread exit).
  void forget_thread(const std::string &id);
  uint64_t id() const { return id_; }
  // Set once the context is out of the process's table (prkvt_terminate).
  bool terminated() const { return terminated_.load(std::memory_order_acquire); }
  void mark_terminated() { terminated_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<open_key_entry> entry(prkvt_key key);
  void end_scope_level(bool abandon);
  // The caller's identity: once per call scope, else read now; user_identity()
  // as far as the effective user goes (identity_cache::current_user).
  std::shared_ptr<const caller> identity();
  std::shared_ptr<const caller> user_identity();
  prkvt_key add_handle(key_id id, std::string_view path);
  key_record row_of(transaction &t, const open_key_entry &e, bool with_value);
  // The caller's identity, read when a check first needs it: user() for
  // what the effective user alone decides (its name, the superuser, the
  // rights of a key's owner), get() for the whole of it, groups included.
  // A write reads the whole of it before the store runs its work, which the
  // leader of a group commit may run on its own thread: read there, the
  // identity would be the leader's.
  class identity_ref {
   public:
    explicit identity_ref(client &c) : c_(c) {}
    const caller &get() {
      if (!who_) who_ = c_.identity();
      return *who_;
    }
    const caller &user() {
      if (who_) return *who_;
      if (!user_) user_ = c_.user_identity();
      return *user_;
    }

   private:
    client &c_;
    std::shared_ptr<const caller> who_;
    std::shared_ptr<const caller> user_;
  };
  void require(identity_ref &who, const key_record &k, int right);
  // On a read-only context: fails the write that needs right on key.
  void refuse_if_read_only(identity_ref &who, int right, const std::string &key);
  bool may(identity_ref &who, const key_record &k, int right);
  void check_security(const sec_attr &sec, const char *name);
  void check_name_or_fail(const char *name, bool creating = false);
  // Watches (watch.cc): the watch of a handle, or PRKVT_E_HANDLE; the rights
  // to watch or read the history of key; whether the caller may see an
  // entry of path (the enumerate right on its parent, or on the nearest
  // existing ancestor when the parent is gone), with a cache of the answers
  // by parent for one transaction.
  std::shared_ptr<watch_entry> watch_of(prkvt_watch watch);
  void require_watch_rights(transaction &t, identity_ref &who, const std::string &key,
                            bool subtree);
  bool may_see(transaction &t, identity_ref &who, std::string_view path,
               std::unordered_map<std::string, bool> &seen);
  // Journal entries the caller may see, as they would reach a watcher.
  void visible_entries(transaction &t, identity_ref &who, const journal_query &q,
                       std::vector<change> &entries);

  u_kvt_ctx head_;  // first: the error recording's view of this record
  u_error_table errors_{};
  int diag_component_;
  int level_;
  std::string location_;
  bool read_only_;
  std::atomic<bool> terminated_{false};
  uint64_t id_;
  std::unique_ptr<store> store_;
  identity_cache identity_;
  // The handle table in shards: a thread makes its handles in a shard of its
  // own (a handle's value modulo kShards names its shard), so that threads
  // opening, using and closing handles do not contend for one lock. A closed
  // handle's entry that no call holds any more is kept for the next open
  // (up to kSpares a shard): an open then allocates nothing.
  static constexpr size_t kShards = 16;  // a handle's low 4 bits
  static constexpr size_t kSpares = 32;
  struct alignas(64) handle_shard {
    std::shared_mutex mutex;
    uint64_t made = 0;
    handle_map handles;
    std::vector<std::shared_ptr<open_key_entry>> spares;
  };
  handle_shard &shard_of(prkvt_key key) { return shards_[key % kShards]; }
  bool drop_handle(prkvt_key key);
  std::array<handle_shard, kShards> shards_;
  std::mutex threads_mutex_;
  std::set<std::string> threads_;
  std::mutex watches_mutex_;
  uint64_t watches_made_ = 0;
  std::unordered_map<prkvt_watch, std::shared_ptr<watch_entry>> watches_;
};

// The contexts of the process, by handle.
std::shared_ptr<client> find_client(prkvt_ctx ctx);
prkvt_ctx add_client(std::shared_ptr<client> c);
std::shared_ptr<client> remove_client(prkvt_ctx ctx);

}  // namespace kvt::registry

#endif
