// The C API of the registry client: contexts and handles looked up, every
// call's failure recorded for its thread, no exception let through.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "platform/prkvt.h"
#include "registry/client.h"
#include "registry/location.h"

using kvt::registry::client;
using kvt::registry::failure;
using kvt::registry::store_error;

namespace {

// Runs operation on the context's client and turns the way it ends into a result code: an
// operation that returns nothing gives PRKVT_OK, another gives its own code. begin_call() clears
// what this thread's previous call recorded, so it must come before the operation. An unknown
// context has no client to record in, so its caller gets the code alone.
template <class F>
prkvt_rc run(prkvt_ctx ctx, F &&operation) noexcept {
  // Declared outside the try block so that the handlers can tell whether a client was found: with
  // one the failure is recorded, without one only its code is returned.
  std::shared_ptr<client> c;
  try {
    c = kvt::registry::find_client(ctx);
    if (!c) return PRKVT_E_HANDLE;
    c->begin_call();
    if constexpr (std::is_void_v<decltype(operation(*c))>) {
      operation(*c);
      return PRKVT_OK;
    } else {
      return operation(*c);
    }
  } catch (const failure &f) {
    // record_for_this_thread reads through f.text, so a failure without a text must not reach it.
    if (f.text) [[unlikely]]
      c->record_for_this_thread(f);
    return f.code;
  } catch (const store_error &e) {
    return c ? c->store_failed(e) : e.code;
  } catch (const std::bad_alloc &) {
    return c ? c->store_failed({PRKVT_E_NO_MEMORY, ""}) : prkvt_rc{PRKVT_E_NO_MEMORY};
  } catch (...) {
    // The function is noexcept and called from C: an exception that got past this handler would
    // end the process.
    return c ? c->store_failed({PRKVT_E_STORE, "unexpected failure"}) : prkvt_rc{PRKVT_E_STORE};
  }
}

// Reports a failure to open, when no context exists yet to hold an error record. *text_len is the
// buffer's capacity on entry and the text's length on return. vsnprintf gives the length of the
// whole text: for 40 bytes of text and a capacity of 16, 15 bytes and the NUL are written and
// *text_len becomes 40.
__attribute__((format(printf, 4, 5))) prkvt_rc init_failed(char *text, uint64_t *text_len,
                                                           prkvt_rc code, const char *format, ...) {
  if (text && text_len && *text_len > 0) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, static_cast<size_t>(*text_len), format, args);
    va_end(args);
    *text_len = n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  return code;
}

// Opens a context on the store at location (null: the default location).
prkvt_rc open_context(prkvt_ctx *ctx, const char *location, int level, char *text,
                      uint64_t *text_len, const kvt::registry::open_options &options) noexcept {
  if (!ctx)
    return init_failed(text, text_len, PRKVT_E_ARGUMENT, "invalid argument: %s",
                       "null context pointer");
  // Outside the try block because the handlers below put the path into their texts.
  std::string path;
  try {
    path = location ? std::string(location) : kvt::registry::store_location();
    if (path.empty())
      return init_failed(text, text_len, PRKVT_E_OPEN, "cannot open the registry store %s: %s",
                         "(none)", "set KVT_REGISTRY or HOME");
    // Used for this one open: it names the user and primary group that go into the owner record
    // given to open_store.
    kvt::registry::identity_cache identity;
    auto who = identity.current();
    sec_attr owner{};
    owner.user_perm = 63;
    owner.group_perm = 63;
    owner.other_perm = 3;
    // snprintf cuts a long name to the field and ends it with a NUL, which keeps the record within
    // the rule that check_security applies to callers' records.
    std::snprintf(owner.user_name, sizeof owner.user_name, "%s", who->user.c_str());
    std::snprintf(owner.group_name, sizeof owner.group_name, "%s", who->primary_group.c_str());
    auto c = std::make_shared<client>(kvt::registry::open_store(path, owner, options), level, path,
                                      options.read_only);
    // Written before c is moved into the table. The caller's *ctx is set last, so that a failed
    // open leaves it as it was.
    c->diag(2, "prkvt_init_ext: store %s opened at level %d", path.c_str(), level);
    *ctx = kvt::registry::add_client(std::move(c));
    return PRKVT_OK;
  } catch (const store_error &e) {
    if (e.code == PRKVT_E_NO_MEMORY)
      return init_failed(text, text_len, e.code, "%s", "out of memory");
    if (e.code == PRKVT_E_NOT_A_STORE)
      return init_failed(text, text_len, e.code, "%s is not a registry store: %s", path.c_str(),
                         e.message.c_str());
    if (e.code == PRKVT_E_FORMAT)
      return init_failed(text, text_len, e.code,
                         "the registry store %s is of a newer format than this client reads: %s",
                         path.c_str(), e.message.c_str());
    // With creation ruled out, a message that begins with these words is given as it stands,
    // without the usual prefix and path. rfind with position 0 tests only the start of the string.
    if (e.code == PRKVT_E_OPEN && !options.create && e.message.rfind("no registry store", 0) == 0)
      return init_failed(text, text_len, e.code, "%s", e.message.c_str());
    return init_failed(text, text_len, e.code, "cannot open the registry store %s: %s",
                       path.c_str(), e.message.c_str());
  } catch (...) {
    // A failed allocation of the path, the identity or the client ends here; any other exception
    // that is not a store_error is reported the same way.
    return init_failed(text, text_len, PRKVT_E_NO_MEMORY, "%s", "out of memory");
  }
}

// The values prkvt_get_value_ref holds, by ref, for the whole process: a
// ref outlives its context. A held value is a string that no one writes,
// so that its bytes stay as they were read. A value read again unchanged
// while the bytes of its last read are still held shares them, so that
// readers that hold many reads of one value hold its bytes once.
class held_values {
 public:
  using bytes = std::shared_ptr<const std::string>;

  // The bytes read of key id of context ctx, shared with the last read of
  // that key when they are equal and still held. A store's change marker
  // (version, not 0) that is the last read's tells that they are without a
  // comparison; inside a call scope it is not used (a scope's own writes
  // may not move it before the commit).
  bytes share(uint64_t ctx, kvt::registry::key_id id, uint64_t version, bool in_scope,
              std::string read) {
    key_of k{ctx, id};
    bytes known;
    uint64_t known_version = 0;
    {
      // The lock covers only the lookup. Taking a shared_ptr from the weak one keeps the bytes
      // alive for the comparison below, even if another thread releases their last ref meanwhile.
      std::lock_guard lock(mutex_);
      auto it = last_.find(k);
      if (it != last_.end()) {
        known = it->second.bytes.lock();
        known_version = it->second.version;
      }
    }
    if (known) {
      // With version 7 recorded, a read at version 7 outside a scope shares the bytes at once; a
      // read at version 8 has its bytes compared first.
      if (version != 0 && !in_scope && version == known_version) return known;
      if (*known == read) return known;  // compared outside the lock
    }
    // Copies nothing and allocates outside the lock. Two threads that miss together each make
    // their own bytes; the later one's are remembered, and both stay valid for their holders.
    bytes made = std::make_shared<const std::string>(std::move(read));
    std::lock_guard lock(mutex_);
    // Bytes read inside a scope may never be committed, so they are stored with version 0 and
    // later reads share them only after a comparison.
    last_[k] = {made, in_scope ? 0 : version};
    if (last_.size() > kMaxKeys) forget_released();
    return made;
  }
  // Counting starts at 1 and refs are not reused, so 0 can stand for no ref, as
  // prkvt_get_value_ref uses it.
  prkvt_value_ref hold(bytes b) {
    std::lock_guard lock(mutex_);
    prkvt_value_ref ref = ++made_;
    values_.emplace(ref, std::move(b));
    return ref;
  }
  // Returns false for a ref that is unknown or already released. gone is declared before the lock
  // and so destroyed after it: freeing a large value does not hold up other threads. The bytes go
  // only when no other ref shares them.
  bool release(prkvt_value_ref ref) {
    bytes gone;  // freed after the lock
    std::lock_guard lock(mutex_);
    auto it = values_.find(ref);
    if (it == values_.end()) return false;
    gone = std::move(it->second);
    values_.erase(it);
    return true;
  }

 private:
  static constexpr size_t kMaxKeys = 4096;
  // The context is part of the key, so that equal key ids in two contexts are never taken for the
  // same key.
  struct key_of {
    uint64_t ctx;
    kvt::registry::key_id id;
    bool operator==(const key_of &o) const { return ctx == o.ctx && id == o.id; }
  };
  struct key_hash {
    size_t operator()(const key_of &k) const {
      // The multiplication comes before the exclusive or. Without it, context 1 with id 2 and
      // context 2 with id 1 would both give 3.
      return std::hash<uint64_t>{}(k.ctx * 0x9E3779B97F4A7C15u ^ k.id);
    }
  };
  // Past kMaxKeys keys: those whose bytes are no longer held go, and all
  // when too many are (their next reads then share nothing).
  void forget_released() {
    for (auto it = last_.begin(); it != last_.end();)
      it = it->second.bytes.expired() ? last_.erase(it) : std::next(it);
    // Of 4097 keys, 3000 released ones leave 1097, which stay; 1000 released ones leave 3097, over
    // the limit of 2048, and all go. Otherwise a nearly full map would be swept again after few
    // new keys. Clearing it touches no held value, since values_ owns those.
    if (last_.size() > kMaxKeys / 2) last_.clear();
  }
  std::mutex mutex_;
  uint64_t made_ = 0;
  std::unordered_map<prkvt_value_ref, bytes> values_;
  struct last_read {
    // Weak, so that remembering a read does not keep its bytes in memory once their refs are
    // released.
    std::weak_ptr<const std::string> bytes;
    uint64_t version;  // 0: none to trust
  };
  std::unordered_map<key_of, last_read, key_hash> last_;
};

held_values &held() {
  static auto *values = new held_values;  // never destroyed: refs may be released at exit
  return *values;
}

}  // namespace

extern "C" {

KVT_API prkvt_rc prkvt_init_ext(prkvt_ctx *ctx, int level, char *text, uint64_t *text_len,
                                int flags) {
  if (flags != 0)
    return init_failed(text, text_len, PRKVT_E_FLAGS, "flags %d are not defined for %s", flags,
                       "prkvt_init_ext");
  return open_context(ctx, nullptr, level, text, text_len, {});
}

KVT_API prkvt_rc prkvt_open_ctx(prkvt_ctx *ctx, const char *location, int level, char *text,
                                uint64_t *text_len, int flags) {
  // Undefined bits are refused, not ignored, so a caller learns that an option it asked for has no
  // effect here.
  if ((flags & ~(PRKVT_OPEN_EXISTING | PRKVT_OPEN_READ_ONLY)) != 0)
    return init_failed(text, text_len, PRKVT_E_FLAGS, "flags %d are not defined for %s", flags,
                       "prkvt_open_ctx");
  // Caught here because open_context would answer an empty path with advice to set KVT_REGISTRY or
  // HOME, which does not fit a location the caller passed.
  if (location && !*location)
    return init_failed(text, text_len, PRKVT_E_ARGUMENT, "invalid argument: %s",
                       "an empty store location");
  kvt::registry::open_options options;
  options.read_only = (flags & PRKVT_OPEN_READ_ONLY) != 0;
  // Read-only rules out creation even without PRKVT_OPEN_EXISTING: a read-only open of a missing
  // store must not make one.
  options.create = (flags & PRKVT_OPEN_EXISTING) == 0 && !options.read_only;
  return open_context(ctx, location, level, text, text_len, options);
}

// Does not go through run(), whose begin_call() would clear the very record asked for. Its own
// failures are not recorded either, so a caller told that its buffer is too small can call again
// with a larger one.
KVT_API prkvt_rc prkvt_get_last_error(prkvt_ctx ctx, int32_t *code, char *text, uint32_t *len) {
  auto c = kvt::registry::find_client(ctx);
  if (!c) return PRKVT_E_HANDLE;
  return c->last_error(code, text, len);
}

KVT_API prkvt_rc prkvt_terminate(prkvt_ctx ctx) {
  try {
    // Taken out of the table first, so that new calls are refused. Calls already running hold
    // their own shared_ptr, and the client is destroyed when the last of them lets go.
    auto c = kvt::registry::remove_client(ctx);
    if (!c) return PRKVT_E_HANDLE;
    c->close_watches();
    return PRKVT_OK;
  } catch (...) {
    return PRKVT_E_STORE;
  }
}

KVT_API prkvt_rc prkvt_share_store(prkvt_ctx ctx, const char *group, int flags) {
  return run(ctx, [&](client &c) { c.share(group, flags); });
}

KVT_API prkvt_rc prkvt_open_key(prkvt_ctx ctx, prkvt_key *key, const char *name) {
  return run(ctx, [&](client &c) { return c.open(name, key); });
}

KVT_API prkvt_rc prkvt_close_key(prkvt_ctx ctx, prkvt_key key) {
  return run(ctx, [&](client &c) { c.close(key); });
}

KVT_API prkvt_rc prkvt_create_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                  sec_attr security, prkvt_key *key, int32_t *reserved) {
  if (reserved) *reserved = 0;
  // A null type tells client::create to make the key without a value.
  return run(ctx, [&](client &c) { c.create(parent, name, security, key, nullptr, nullptr, 0); });
}

KVT_API prkvt_rc prkvt_create_n_set_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                        sec_attr security, prkvt_key *key, int32_t *reserved,
                                        int32_t type, const void *value, int32_t size) {
  if (reserved) *reserved = 0;
  // The address of type is never null, so the key gets a value even when size is 0: an empty
  // value, not a missing one.
  return run(ctx, [&](client &c) { c.create(parent, name, security, key, &type, value, size); });
}

KVT_API prkvt_rc prkvt_set_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr security) {
  return run(ctx, [&](client &c) { c.set_security(key, security); });
}

KVT_API prkvt_rc prkvt_get_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr *security) {
  return run(ctx, [&](client &c) { c.get_security(key, security); });
}

KVT_API prkvt_rc prkvt_get_value(prkvt_ctx ctx, prkvt_key key, int32_t *type, void *value,
                                 uint32_t *size) {
  return run(ctx, [&](client &c) { c.get_value(key, type, value, size); });
}

KVT_API prkvt_rc prkvt_get_value_ref(prkvt_ctx ctx, prkvt_key key, int32_t *type,
                                     const void **value, uint32_t *size, prkvt_value_ref *ref) {
  // Set before anything can fail, so that after an error the caller sees there is nothing to
  // release.
  if (ref) *ref = 0;
  return run(ctx, [&](client &c) {
    // Checked inside the operation, so that the failure is recorded for the thread like others;
    // fail() throws, and nothing below runs.
    if (!type || !value || !size || !ref)
      c.fail(PRKVT_E_ARGUMENT, "null type, value, size or ref pointer");
    kvt::registry::key_id id = 0;
    uint64_t version = 0;
    std::string read = c.take_value(key, type, &id, &version);
    // The pointer given out leads into the shared string. Moving the shared_ptr into hold() does
    // not move the bytes, so the pointer stays good until the ref is released, even after the
    // context is terminated.
    held_values::bytes bytes = held().share(c.id(), id, version, c.in_batch(), std::move(read));
    *value = bytes->data();
    *size = static_cast<uint32_t>(bytes->size());
    *ref = held().hold(std::move(bytes));
  });
}

// Takes no context, since refs belong to the process; a failure is therefore told by its code
// alone.
KVT_API prkvt_rc prkvt_release_value(prkvt_value_ref ref) {
  try {
    return held().release(ref) ? prkvt_rc{PRKVT_OK} : prkvt_rc{PRKVT_E_HANDLE};
  } catch (...) {
    return PRKVT_E_HANDLE;
  }
}

KVT_API prkvt_rc prkvt_set_value(prkvt_ctx ctx, prkvt_key key, int32_t type, const void *value,
                                 int32_t size) {
  return run(ctx, [&](client &c) { c.set_value(key, type, value, size); });
}

KVT_API prkvt_rc prkvt_set_value_by_name(prkvt_ctx ctx, const char *name, int32_t type,
                                         const void *value, int32_t size) {
  return run(ctx, [&](client &c) { return c.set_value_by_name(name, type, value, size); });
}

KVT_API prkvt_rc prkvt_delete_key(prkvt_ctx ctx, prkvt_key key, int recurse) {
  return run(ctx, [&](client &c) { c.remove(key, recurse); });
}

KVT_API prkvt_rc prkvt_enum_subkey(prkvt_ctx ctx, prkvt_key key, char *name, uint32_t *name_len,
                                   int32_t *remaining) {
  return run(ctx, [&](client &c) { return c.enumerate(key, name, name_len, remaining); });
}

KVT_API prkvt_rc prkvt_read_tree(prkvt_ctx ctx, prkvt_key key, int max_depth, int flags,
                                 prkvt_tree_fn fn, void *arg) {
  // fn runs on this thread, between the store's reads and not inside one. A nonzero return from it
  // ends the walk with PRKVT_OK.
  return run(ctx, [&](client &c) { c.read_tree(key, max_depth, flags, fn, arg); });
}

// The scope belongs to the calling thread: the same thread must end or abort it, once for each
// begin. Only the outermost end reaches the store.
KVT_API prkvt_rc prkvt_begin_batch(prkvt_ctx ctx) {
  return run(ctx, [&](client &c) { c.begin_batch(); });
}

KVT_API prkvt_rc prkvt_end_batch(prkvt_ctx ctx) {
  return run(ctx, [&](client &c) { c.end_batch(); });
}

// On the outermost scope this rolls back and succeeds. On a nested one it only marks the scope,
// and the outermost prkvt_end_batch rolls back and returns PRKVT_E_ABANDONED.
KVT_API prkvt_rc prkvt_abort_batch(prkvt_ctx ctx) {
  return run(ctx, [&](client &c) { c.abort_batch(); });
}

KVT_API prkvt_rc prkvt_move_key(prkvt_ctx ctx, prkvt_key key, prkvt_key target_parent,
                                const char *new_name, prkvt_key *moved, int flags) {
  return run(ctx, [&](client &c) { c.move(key, target_parent, new_name, moved, flags); });
}

KVT_API prkvt_rc prkvt_watch_open(prkvt_ctx ctx, const char *name, int flags, prkvt_watch *watch) {
  return run(ctx, [&](client &c) { c.watch_open(name, flags, watch); });
}

KVT_API prkvt_rc prkvt_watch_next(prkvt_ctx ctx, prkvt_watch watch, prkvt_event *events,
                                  uint32_t *count, int timeout_ms) {
  return run(ctx, [&](client &c) { c.watch_next(watch, events, count, timeout_ms); });
}

KVT_API prkvt_rc prkvt_watch_fd(prkvt_ctx ctx, prkvt_watch watch, int *fd) {
  return run(ctx, [&](client &c) { c.watch_fd(watch, fd); });
}

KVT_API prkvt_rc prkvt_watch_close(prkvt_ctx ctx, prkvt_watch watch) {
  return run(ctx, [&](client &c) { c.watch_close(watch); });
}

KVT_API prkvt_rc prkvt_read_log(prkvt_ctx ctx, const char *name, int flags, int64_t since_ms,
                                uint32_t limit, prkvt_log_fn fn, void *arg) {
  return run(ctx, [&](client &c) { c.read_log(name, flags, since_ms, limit, fn, arg); });
}
}

// Callers pass the record by value through the C interface, so a change in its size would break
// programs compiled against the former layout.
static_assert(sizeof(sec_attr) == 140, "a security record is 140 bytes");
