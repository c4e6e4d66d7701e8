#include "registry/client.h"

#include <grp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/diagnostics.h"
#include "platform/format.h"
#include "registry/catalogue.h"
#include "registry/names.h"
#include "registry/sqlite/files.h"
#include "registry/sqlite/read_cache.h"
#include "util/allocator.h"

namespace kvt::registry {

namespace {

std::atomic<uint64_t> g_next_id{1};
uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// The open contexts of the process. Never destroyed: a program may end
// (return from main, exit() in any thread) without ending its contexts,
// while its other threads are still in calls on them; those calls and the
// stores' own threads then run on until the process is gone, and nothing
// is torn down under them.
struct client_table {
  std::shared_mutex mutex;
  std::unordered_map<prkvt_ctx, std::shared_ptr<client>> by_handle;
};
client_table &clients() {
  static auto *table = new client_table;
  return *table;
}

std::shared_ptr<client> lookup_client(prkvt_ctx ctx);

// The contexts in which the calling thread has an error record; at thread
// exit the records are removed from those still open.
struct thread_records {
  // By context id (never reused): the thread's record in that context.
  std::vector<std::pair<uint64_t, u_error_record *>> contexts;
  std::string id;
  ~thread_records() {
    for (auto [ctx, record] : contexts)
      if (auto c = lookup_client(ctx)) c->forget_thread(id);
  }
  u_error_record *find(uint64_t ctx) const {
    for (auto [c, record] : contexts)
      if (c == ctx) return record;
    return nullptr;
  }
};

// The calling thread's open call scopes, by context id, with the identity
// read when the outermost began: within one scope it is read once.
struct thread_scope {
  uint64_t ctx;
  int depth;
  bool abandoned;  // an abort inside it: the outermost end rolls it back
  std::shared_ptr<const caller> who;
};

// The context the calling thread's last call found: most threads call into
// one context, which they then find without the table's lock.
struct last_client {
  prkvt_ctx ctx = 0;
  std::weak_ptr<client> c;
};

// What the client keeps of each thread, made at its first call. A call
// reaches it through one plain thread-local pointer (the objects behind it
// need construction, which a thread-local object of their own would test
// for at each use).
struct thread_state {
  last_client last;
  thread_records records;
  std::vector<thread_scope> scopes;
  // A record for the lookups of a call that keeps none past its end
  // (open, get): its strings keep their memory for the next call.
  key_record record;
  size_t shard = SIZE_MAX;  // the handle shard of the thread's opens
};
thread_local thread_state *t_state = nullptr;
// Ends the thread's state with the thread.
struct thread_state_owner {
  std::unique_ptr<thread_state> state;
  ~thread_state_owner() {
    t_state = nullptr;
    state.reset();
  }
};
thread_local thread_state_owner t_owner;

__attribute__((noinline)) thread_state &new_thread_state() {
  t_owner.state = std::make_unique<thread_state>();
  t_state = t_owner.state.get();
  return *t_state;
}

thread_state &me() {
  thread_state *s = t_state;
  return s ? *s : new_thread_state();
}

// The thread's record for a lookup, a large value's memory given back.
key_record &scratch_record() {
  key_record &record = me().record;
  if (record.value.capacity() > 65536) std::string().swap(record.value);
  return record;
}

thread_scope *scope_of(uint64_t ctx) {
  for (auto &s : me().scopes)
    if (s.ctx == ctx) return &s;
  return nullptr;
}

const std::string &thread_text() {
  thread_records &records = me().records;
  if (records.id.empty()) {
    char buf[U_THREAD_ID_TEXT] = {};
    thread_id_print(nullptr, nullptr, buf, sizeof buf);
    records.id = buf;
  }
  return records.id;
}

// A distinct non-null value for the record's language, message library and
// format context, which the error recording tests for being set.
char g_marker;

}  // namespace

namespace {

std::shared_ptr<client> lookup_client(prkvt_ctx ctx) {
  client_table &all = clients();
  std::shared_lock lock(all.mutex);
  auto it = all.by_handle.find(ctx);
  return it == all.by_handle.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<client> find_client(prkvt_ctx ctx) {
  last_client &last = me().last;
  if (ctx != 0 && last.ctx == ctx) {
    // A context terminated is refused from then on, even while a call of
    // another thread still holds it.
    if (auto c = last.c.lock(); c && !c->terminated()) return c;
    return nullptr;
  }
  auto c = lookup_client(ctx);
  if (c) {
    last.ctx = ctx;
    last.c = c;
  }
  return c;
}

prkvt_ctx add_client(std::shared_ptr<client> c) {
  client_table &all = clients();
  std::unique_lock lock(all.mutex);
  prkvt_ctx id = c->id();
  all.by_handle.emplace(id, std::move(c));
  return id;
}

std::shared_ptr<client> remove_client(prkvt_ctx ctx) {
  client_table &all = clients();
  std::unique_lock lock(all.mutex);
  auto it = all.by_handle.find(ctx);
  if (it == all.by_handle.end()) return nullptr;
  auto c = std::move(it->second);
  c->mark_terminated();
  all.by_handle.erase(it);
  return c;
}

client::client(std::unique_ptr<store> s, int level, std::string location, bool read_only)
    : diag_component_(diag_comp_id("PRKVT")),
      level_(level),
      location_(std::move(location)),
      read_only_(read_only),
      id_(next_id()),
      store_(std::move(s)) {
  std::memset(&head_, 0, sizeof head_);
  head_.platform = platform_ctx_init(0);
  head_.lang = &g_marker;
  head_.msglib = &g_marker;
  head_.fmt_ctx = &g_marker;
  size_t count = 0;
  const msg_entry *entries = catalogue(&count);
  msg_ctx_init(&head_.messages, "PRKV", entries, count);
  // A constructor that throws runs no destructor: what was made before the
  // failure is released here.
  errors_.global = static_cast<u_error_record *>(u_allocm(head_.platform, sizeof(u_error_record)));
  if (!errors_.global) throw std::bad_alloc();
  errors_.threads = StrTableCreate();
  if (!errors_.threads) {
    u_freem(head_.platform, errors_.global);
    throw std::bad_alloc();
  }
  head_.errors = &errors_;
}

client::~client() {
  for (const auto &id : threads_) u_delete_error(&head_, id.c_str());
  StrTableDestroy(errors_.threads);
  u_freem(head_.platform, errors_.global);
}

void client::begin_call() {
  thread_records &records = me().records;
  u_error_record *record = records.find(id_);
  if (!record) {
    const std::string &id = thread_text();
    if (u_insert_error(&head_, id.c_str()) == 0) {
      std::lock_guard lock(threads_mutex_);
      threads_.insert(id);
    }
    u_get_error(&head_, nullptr, &record);
    if (!record) throw std::bad_alloc();
    // The records of contexts terminated since went with them: a thread
    // that calls into one context after another keeps a short list.
    std::erase_if(records.contexts, [](const auto &r) { return !lookup_client(r.first); });
    records.contexts.emplace_back(id_, record);
    u_clear_error(&head_, nullptr);
    return;
  }
  // The success path: a record already clear costs two loads.
  if (record->kvt_errno != 0 || record->kvt_text[0] != '\0') {
    record->kvt_errno = 0;
    record->kvt_text[0] = '\0';
  }
  if (record->comp_errno != 0 || record->comp_type != 0 || record->comp_text[0] != '\0') {
    record->comp_type = 0;
    record->comp_errno = 0;
    record->comp_text[0] = '\0';
  }
}

void client::forget_thread(const std::string &id) {
  std::lock_guard lock(threads_mutex_);
  if (threads_.erase(id)) u_delete_error(&head_, id.c_str());
}

uint32_t client::store_failed(const store_error &e) {
  try {
    // The texts of these codes name the store before the cause.
    if (e.code == PRKVT_E_OPEN || e.code == PRKVT_E_NOT_A_STORE)
      fail(e.code, location_.c_str(), e.message.c_str());
    fail(e.code, e.message.c_str());
  } catch (const failure &f) {
    return f.code;
  }
}

void client::record_for_this_thread(const failure &f) {
  u_error_record *r = nullptr;
  u_get_error(&head_, nullptr, &r);
  if (!r) return;
  r->kvt_errno = f.code;
  size_t n = std::min(f.text->size(), sizeof r->kvt_text - 1);
  std::memcpy(r->kvt_text, f.text->data(), n);
  r->kvt_text[n] = '\0';
  diag(1, "%s", r->kvt_text);
}

void client::diag(int level, const char *format, ...) {
  if (level > level_) return;
  va_list args;
  va_start(args, format);
  diag_print_va(diag_component_, level, format, args);
  va_end(args);
}

uint32_t client::last_error(int32_t *code, char *text, uint32_t *len) {
  if (!code || !text || !len) return PRKVT_E_ARGUMENT;
  u_error_record *record = nullptr;
  u_get_error(&head_, nullptr, &record);
  if (!record || record->kvt_errno == 0) return PRKVT_NO_ERROR;
  uint32_t n = static_cast<uint32_t>(strnlen(record->kvt_text, sizeof record->kvt_text));
  if (n + 1 > *len) {
    *len = n + 1;
    return PRKVT_E_BUFFER;
  }
  std::memcpy(text, record->kvt_text, n);
  text[n] = '\0';
  *len = n;
  *code = static_cast<int32_t>(record->kvt_errno);
  return PRKVT_OK;
}

size_t handle_map::home(prkvt_key key) const {
  // The low 4 bits name the shard, the same for every handle here.
  return static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

const std::shared_ptr<open_key_entry> *handle_map::find(prkvt_key key) const {
  if (slots_.empty() || key == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(key);; i = (i + 1) & mask) {
    const slot &s = slots_[i];
    if (s.key == key) return &s.entry;
    if (s.key == 0) return nullptr;
  }
}

void handle_map::insert(prkvt_key key, std::shared_ptr<open_key_entry> e) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  while (slots_[i].key != 0) i = (i + 1) & mask;
  slots_[i].key = key;
  slots_[i].entry = std::move(e);
  ++count_;
}

std::shared_ptr<open_key_entry> handle_map::erase(prkvt_key key) {
  if (slots_.empty() || key == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  size_t i = home(key);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].key == 0) return nullptr;
    if (slots_[i].key == key) break;
  }
  std::shared_ptr<open_key_entry> taken = std::move(slots_[i].entry);
  // Backward shift: the entries after the hole that may not lie before
  // their home slot move into it.
  for (size_t j = (i + 1) & mask; slots_[j].key != 0; j = (j + 1) & mask) {
    size_t h = home(slots_[j].key);
    bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
    if (stays) continue;
    slots_[i] = std::move(slots_[j]);
    i = j;
  }
  slots_[i] = slot{};
  --count_;
  // Many handles closed: the table gives back what they took.
  if (slots_.size() > 1024 && count_ * 8 < slots_.size()) resize(slots_.size() / 2);
  return taken;
}

void handle_map::grow() { resize(slots_.empty() ? 64 : slots_.size() * 2); }

void handle_map::resize(size_t slots) {
  std::vector<slot> old = std::move(slots_);
  slots_.clear();
  slots_.resize(slots);
  count_ = 0;
  for (slot &s : old)
    if (s.key != 0) insert(s.key, std::move(s.entry));
}

std::shared_ptr<open_key_entry> client::entry(prkvt_key key) {
  {
    handle_shard &shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    if (const auto *e = shard.handles.find(key)) return *e;
  }
  fail(PRKVT_E_HANDLE, "key", static_cast<unsigned long long>(key));
}

prkvt_key client::add_handle(key_id id, std::string_view path) {
  static std::atomic<size_t> next_shard{0};
  thread_state &ts = me();
  if (ts.shard == SIZE_MAX) ts.shard = next_shard.fetch_add(1) % kShards;
  const size_t t_shard = ts.shard;
  handle_shard &shard = shards_[t_shard];
  std::unique_lock lock(shard.mutex);
  std::shared_ptr<open_key_entry> e;
  if (!shard.spares.empty()) {
    e = std::move(shard.spares.back());
    shard.spares.pop_back();
  } else {
    lock.unlock();
    e = std::make_shared<open_key_entry>();
    lock.lock();
  }
  // No other thread has the entry: a spare is in no map and held by no call.
  e->id = id;
  e->path.assign(path);
  // The context's id in the high bits: a handle of another context is not
  // one of this context's.
  prkvt_key key = (id_ << 40) | ((++shard.made & ((uint64_t{1} << 36) - 1)) << 4) | t_shard;
  shard.handles.insert(key, std::move(e));
  return key;
}

bool client::drop_handle(prkvt_key key) {
  handle_shard &shard = shard_of(key);
  std::unique_lock lock(shard.mutex);
  std::shared_ptr<open_key_entry> e = shard.handles.erase(key);
  if (!e) return false;
  // Out of the map, the entry gains no holder: held by this thread alone, it
  // becomes a spare. The count is read relaxed; the fence orders this
  // thread after the other holders' releases of it, and so after what they
  // wrote to its enumeration state.
  if (e.use_count() == 1 && shard.spares.size() < kSpares) {
    std::atomic_thread_fence(std::memory_order_acquire);
    e->enumerating = false;
    e->enum_path.clear();
    e->next = 0;
    if (e->names.capacity() > 64)
      std::vector<std::string>().swap(e->names);
    else
      e->names.clear();
    shard.spares.push_back(std::move(e));
  }
  return true;
}

key_record client::row_of(transaction &t, const open_key_entry &e, bool with_value) {
  auto row = t.find_id(e.id, e.path, with_value);
  if (!row) fail(PRKVT_E_NO_KEY, e.path.c_str());  // deleted since the handle was made
  return std::move(*row);
}

bool client::may(identity_ref &who, const key_record &k, int right) {
  // A right that all three words grant is the caller's whoever it is: no
  // need to ask who that is.
  const sec_attr &sec = k.security;
  if ((sec.user_perm & sec.group_perm & sec.other_perm & right) == right) return true;
  const caller &user = who.user();
  return allowed(groups_decide(user, sec) ? who.get() : user, sec, right);
}

void client::require(identity_ref &who, const key_record &k, int right) {
  if (may(who, k, right)) return;
  fail(PRKVT_E_ACCESS, who.user().user.c_str(), right_name(right), k.path.c_str());
}

void client::refuse_if_read_only(identity_ref &who, int right, const std::string &key) {
  if (!read_only_) return;
  fail(PRKVT_E_ACCESS, who.user().user.c_str(), right_name(right),
       (key + ": the context was opened read-only (PRKVT_OPEN_READ_ONLY)").c_str());
}

void client::check_security(const sec_attr &sec, const char *name) {
  if (strnlen(sec.user_name, 64) == 64 || strnlen(sec.group_name, 64) == 64)
    fail(PRKVT_E_SECURITY, name);
}

void client::check_name_or_fail(const char *name, bool creating) {
  switch (creating ? check_new_name(name) : check_name(name)) {
    case PRKVT_OK:
      return;
    case PRKVT_E_ARGUMENT:
      fail(PRKVT_E_ARGUMENT, "null key name");
    case PRKVT_E_NAME_LENGTH:
      fail(PRKVT_E_NAME_LENGTH, name, static_cast<unsigned>(std::strlen(name)));
    case PRKVT_E_NAME_TEXT:
      fail(PRKVT_E_NAME_TEXT, name);
    default:
      fail(PRKVT_E_NAME_SYNTAX, name);
  }
}

uint32_t client::open(const char *name, prkvt_key *out) {
  if (!out) fail(PRKVT_E_ARGUMENT, "null key handle pointer");
  // Told before the name's check, which it then overlaps (a name too long
  // for a key is not hashed).
  if (name && strnlen(name, PRKVT_MAX_NAME + 1) <= PRKVT_MAX_NAME) store_->expect_read(name);
  check_name_or_fail(name);
  // A missing key is the common answer of a lookup: recorded, not thrown,
  // so that it costs about what a present one does.
  key_record &k = scratch_record();
  bool found = false;
  store_->run(store::read, [&](transaction &t) { found = t.find_into(name, false, k); });
  if (!found) return record(PRKVT_E_NO_KEY, name);
  *out = add_handle(k.id, name);
  return PRKVT_OK;
}

void client::close(prkvt_key key) {
  if (!drop_handle(key)) fail(PRKVT_E_HANDLE, "key", static_cast<unsigned long long>(key));
}

void client::create(prkvt_key parent, const char *name, const sec_attr &sec, prkvt_key *out,
                    const int32_t *type, const void *value, int32_t size) {
  if (!out) fail(PRKVT_E_ARGUMENT, "null key handle pointer");
  check_name_or_fail(name, true);
  check_security(sec, name);
  if (type) {
    if (size < 0) fail(PRKVT_E_ARGUMENT, "negative value size");
    if (size > 0 && !value) fail(PRKVT_E_ARGUMENT, "null value with a nonzero size");
    if (size > PRKVT_MAX_VALUE) fail(PRKVT_E_VALUE_SIZE, size, name, PRKVT_MAX_VALUE);
  }
  auto e = entry(parent);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_CREATE, e->path);
  std::string_view data(static_cast<const char *>(value), value ? static_cast<size_t>(size) : 0);
  writer_guard writer(who.get().user);
  key_record made = store_->get(store::write, [&](transaction &t) {
    key_record cur = row_of(t, *e, false);
    auto relative = relative_name(cur.path, name);
    if (!relative) fail(PRKVT_E_NOT_BELOW, name, cur.path.c_str());
    std::string full = std::string(cur.path).append(".").append(*relative);
    if (full.size() > PRKVT_MAX_NAME)
      fail(PRKVT_E_NAME_LENGTH, full.c_str(), static_cast<unsigned>(full.size()));
    auto parts = split(*relative);
    size_t i = 0;
    for (; i < parts.size(); ++i) {
      auto next = t.find_child(cur, std::string(cur.path).append(".").append(parts[i]), false);
      if (!next) break;
      cur = std::move(*next);
    }
    if (i == parts.size()) fail(PRKVT_E_EXISTS, full.c_str());
    require(who, cur, PRKVT_PERM_CREATE);
    for (; i < parts.size(); ++i) {
      bool last = i + 1 == parts.size();
      std::string path = std::string(cur.path).append(".").append(parts[i]);
      cur = t.insert(cur, path, sec, type ? *type : 0, last && type ? &data : nullptr);
    }
    return cur;
  });
  *out = add_handle(made.id, std::move(made.path));
}

void client::set_security(prkvt_key key, const sec_attr &sec) {
  auto e = entry(key);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_SECURITY, e->path);
  writer_guard writer(who.get().user);
  store_->run(store::write, [&](transaction &t) {
    key_record k = row_of(t, *e, false);
    check_security(sec, k.path.c_str());
    require(who, k, PRKVT_PERM_SECURITY);
    t.set_security(k, sec);
  });
}

void client::get_security(prkvt_key key, sec_attr *sec) {
  if (!sec) fail(PRKVT_E_ARGUMENT, "null security record");
  auto e = entry(key);
  identity_ref who(*this);
  key_record k = store_->get(store::read, [&](transaction &t) { return row_of(t, *e, false); });
  require(who, k, PRKVT_PERM_READ);
  *sec = k.security;
}

void client::get_value(prkvt_key key, int32_t *type, void *value, uint32_t *size) {
  if (!type || !size) fail(PRKVT_E_ARGUMENT, "null type or size pointer");
  if (!value && *size > 0) fail(PRKVT_E_ARGUMENT, "null value buffer with a nonzero capacity");
  auto e = entry(key);
  identity_ref who(*this);
  key_record &k = scratch_record();
  store_->run(store::read, [&](transaction &t) {
    // deleted since the handle was made
    if (!t.find_id_into(e->id, e->path, true, k)) fail(PRKVT_E_NO_KEY, e->path.c_str());
  });
  require(who, k, PRKVT_PERM_READ);
  if (k.value.size() > *size) {
    uint32_t capacity = *size;
    *size = static_cast<uint32_t>(k.value.size());
    fail(PRKVT_E_BUFFER, capacity, "the value", k.path.c_str(), *size);
  }
  if (!k.value.empty()) std::memcpy(value, k.value.data(), k.value.size());
  *size = static_cast<uint32_t>(k.value.size());
  *type = k.has_value ? k.type : 0;
}

std::string client::take_value(prkvt_key key, int32_t *type, key_id *id, uint64_t *version) {
  auto e = entry(key);
  *id = e->id;
  identity_ref who(*this);
  key_record k = store_->get(store::read, [&](transaction &t) { return row_of(t, *e, true); });
  require(who, k, PRKVT_PERM_READ);
  *type = k.has_value ? k.type : 0;
  *version = k.version;
  return std::move(k.value);
}

void client::set_value(prkvt_key key, int32_t type, const void *value, int32_t size) {
  if (size < 0) fail(PRKVT_E_ARGUMENT, "negative value size");
  if (size > 0 && !value) fail(PRKVT_E_ARGUMENT, "null value with a nonzero size");
  auto e = entry(key);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_WRITE, e->path);
  writer_guard writer(who.get().user);
  store_->run(store::write, [&](transaction &t) {
    key_record k = row_of(t, *e, false);
    if (size > PRKVT_MAX_VALUE) fail(PRKVT_E_VALUE_SIZE, size, k.path.c_str(), PRKVT_MAX_VALUE);
    require(who, k, PRKVT_PERM_WRITE);
    t.set_value(k, type, {static_cast<const char *>(value), static_cast<size_t>(size)});
  });
}

// The key is found by its name inside the write transaction: the lookup and
// the write share one transaction, with no read transaction before it and
// no handle made and dropped.
uint32_t client::set_value_by_name(const char *name, int32_t type, const void *value,
                                   int32_t size) {
  if (size < 0) fail(PRKVT_E_ARGUMENT, "negative value size");
  if (size > 0 && !value) fail(PRKVT_E_ARGUMENT, "null value with a nonzero size");
  check_name_or_fail(name);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_WRITE, name);
  writer_guard writer(who.get().user);
  bool found = false;
  store_->run(store::write, [&](transaction &t) {
    key_record &k = scratch_record();
    found = t.find_into(name, false, k);
    if (!found) return;
    if (size > PRKVT_MAX_VALUE) fail(PRKVT_E_VALUE_SIZE, size, k.path.c_str(), PRKVT_MAX_VALUE);
    require(who, k, PRKVT_PERM_WRITE);
    t.set_value(k, type, {static_cast<const char *>(value), static_cast<size_t>(size)});
  });
  if (!found) return record(PRKVT_E_NO_KEY, name);
  return PRKVT_OK;
}

void client::remove(prkvt_key key, int recurse) {
  if (recurse != 0 && recurse != 1) fail(PRKVT_E_ARGUMENT, "recurse is neither 0 nor 1");
  auto e = entry(key);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_DELETE, e->path);
  writer_guard writer(who.get().user);
  store_->run(store::write, [&](transaction &t) {
    key_record k = row_of(t, *e, false);
    // The registry's roots stay: without them nothing could be made again.
    if (k.path.find('.') == std::string::npos) fail(PRKVT_E_TOP_LEVEL, k.path.c_str());
    if (!recurse) {
      if (t.has_children(k)) fail(PRKVT_E_HAS_SUBKEYS, k.path.c_str());
      require(who, k, PRKVT_PERM_DELETE);
    } else if (!who.user().superuser) {  // who may delete any key needs no look below
      for (const auto &row : t.subtree(k)) require(who, row, PRKVT_PERM_DELETE);
    }
    t.remove_subtree(k);
  });
  drop_handle(key);
}

uint32_t client::enumerate(prkvt_key key, char *name, uint32_t *name_len, int32_t *remaining) {
  if (!name || !name_len || !remaining) fail(PRKVT_E_ARGUMENT, "null name, length or count");
  auto e = entry(key);
  std::lock_guard lock(e->mutex);
  // The first call reads the names in one transaction; the later ones serve
  // them as they were then, so that the whole enumeration is O(n).
  if (!e->enumerating) {
    identity_ref who(*this);
    store_->run(store::read, [&](transaction &t) {
      key_record k = row_of(t, *e, false);
      require(who, k, PRKVT_PERM_ENUMERATE);
      e->enum_path = k.path;
      e->names = t.children(k);
    });
    e->next = 0;
    e->enumerating = true;
  }
  if (e->next >= e->names.size()) {
    e->enumerating = false;
    e->names.clear();
    *remaining = 0;
    // The end of every enumeration: recorded, not thrown.
    return record(PRKVT_NO_MORE_SUBKEYS, e->enum_path.c_str());
  }
  const std::string &next = e->names[e->next];
  if (next.size() + 1 > *name_len) {
    uint32_t capacity = *name_len;
    *name_len = static_cast<uint32_t>(next.size() + 1);
    fail(PRKVT_E_BUFFER, capacity, "a sub-key name", e->enum_path.c_str(), *name_len);
  }
  std::memcpy(name, next.c_str(), next.size() + 1);
  *name_len = static_cast<uint32_t>(next.size());
  ++e->next;
  *remaining = static_cast<int32_t>(std::min<size_t>(e->names.size() - e->next, INT32_MAX));
  return PRKVT_OK;
}

void client::read_tree(prkvt_key key, int max_depth, int flags, prkvt_tree_fn fn, void *arg) {
  if (!fn) fail(PRKVT_E_ARGUMENT, "null function");
  if ((flags & ~PRKVT_TREE_VALUES) != 0) fail(PRKVT_E_FLAGS, flags, "prkvt_read_tree");
  const bool values = (flags & PRKVT_TREE_VALUES) != 0;
  auto e = entry(key);
  identity_ref who(*this);
  constexpr size_t kPage = 1024;
  struct given {
    key_record record;
    int32_t depth;
    int32_t withheld;
  };
  std::vector<given> page;
  // The keys given whose sub-keys the caller may see.
  std::unordered_set<std::string, path_hash, std::equal_to<>> open;
  std::string top, after;
  for (bool more = true; more;) {
    // The store may run the page's read more than once (a conflict): each
    // run starts from what the pages before gave, and what it finds is
    // taken only from the run that completes.
    std::string page_top, page_after;
    std::unordered_set<std::string, path_hash, std::equal_to<>> opened;
    store_->run(store::read, [&](transaction &t) {
      page.clear();
      opened.clear();
      key_record k = row_of(t, *e, false);
      page_top = top.empty() ? k.path : top;
      // A key moved between pages: what was given no longer lies below it.
      if (k.path != page_top)
        fail(PRKVT_E_CONFLICT, "the key was moved while its sub-tree was read");
      std::vector<key_record> rows = t.subtree_page(k, after, kPage, values);
      more = !rows.empty();
      page_after = more ? rows.back().path : after;
      for (key_record &r : rows) {
        const bool is_top = r.path.size() == page_top.size();
        std::string_view parent = parent_path(r.path);
        if (!is_top && !open.count(parent) && !opened.count(parent)) continue;
        int32_t depth =
            static_cast<int32_t>(std::count(r.path.begin() + page_top.size(), r.path.end(), '.'));
        int32_t withheld = 0;
        if (!may(who, r, PRKVT_PERM_READ)) withheld |= PRKVT_TREE_NO_READ;
        if (max_depth < 0 || depth < max_depth) {
          if (may(who, r, PRKVT_PERM_ENUMERATE))
            opened.insert(r.path);
          else if (t.has_children(r))
            withheld |= PRKVT_TREE_NO_ENUMERATE;
        }
        page.push_back({std::move(r), depth, withheld});
      }
    });
    top = std::move(page_top);
    after = std::move(page_after);
    open.merge(opened);
    for (const given &g : page) {
      prkvt_tree_key out{};
      out.name = g.record.path.c_str();
      out.depth = g.depth;
      out.withheld = g.withheld;
      if (!(g.withheld & PRKVT_TREE_NO_READ)) {
        out.security = g.record.security;
        out.type = g.record.has_value ? g.record.type : 0;
        out.size = static_cast<uint32_t>(g.record.value.size());
        out.value = values ? g.record.value.data() : nullptr;
      }
      if (fn(arg, &out) != 0) return;
    }
  }
}

void client::move(prkvt_key key, prkvt_key target, const char *new_name, prkvt_key *moved,
                  int flags) {
  if (!moved) fail(PRKVT_E_ARGUMENT, "null key handle pointer");
  if (flags != 0) fail(PRKVT_E_FLAGS, flags, "prkvt_move_key");
  check_name_or_fail(new_name, true);
  if (std::strchr(new_name, '.')) fail(PRKVT_E_NAME_SYNTAX, new_name);
  auto source = entry(key);
  auto parent = entry(target);
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_SECURITY, source->path);
  writer_guard writer(who.get().user);
  key_record done = store_->get(store::write, [&](transaction &t) {
    key_record k = row_of(t, *source, false);
    key_record p = row_of(t, *parent, false);
    if (p.path == k.path || p.path.compare(0, k.path.size() + 1, k.path + ".") == 0)
      fail(PRKVT_E_MOVE_INTO_SELF, k.path.c_str(), p.path.c_str());
    require(who, k, PRKVT_PERM_SECURITY);
    require(who, p, PRKVT_PERM_CREATE);
    std::string full = p.path + "." + new_name;
    if (t.find(full, false)) fail(PRKVT_E_EXISTS, full.c_str());
    // A name no longer than the old one keeps every path of the sub-tree
    // within the limit, without reading the sub-tree.
    if (full.size() > k.path.size()) {
      size_t longest = full.size() + (t.longest_path(k) - k.path.size());
      if (longest > PRKVT_MAX_NAME)
        fail(PRKVT_E_NAME_LENGTH, full.c_str(), static_cast<unsigned>(longest));
    }
    t.move(k, p, full);
    k.path = full;
    return k;
  });
  *moved = add_handle(done.id, std::move(done.path));
}

void client::share(const char *group, int flags) {
  if (flags != 0) fail(PRKVT_E_FLAGS, flags, "prkvt_share_store");
  if (!group || !*group) fail(PRKVT_E_ARGUMENT, "no group named");
  if (!is_file_location(location_)) fail(PRKVT_E_ARGUMENT, "only a store file can be shared");
  // Sharing changes who may use the whole store: the security right on its top.
  identity_ref who(*this);
  refuse_if_read_only(who, PRKVT_PERM_SECURITY, "SYSTEM");
  gid_t gid = 0;
  char *end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(group, &end, 10);
  if (*end == '\0' && errno == 0 && number <= 0xFFFFFFFEul) {
    gid = static_cast<gid_t>(number);
  } else {
    std::vector<char> buf(16384);
    struct group entry {};
    struct group *found = nullptr;
    if (getgrnam_r(group, &entry, buf.data(), buf.size(), &found) != 0 || !found)
      fail(PRKVT_E_ARGUMENT, ("no group " + std::string(group)).c_str());
    gid = found->gr_gid;
  }
  try {
    share_store_files(location_, gid);
  } catch (const store_error &e) {
    fail(PRKVT_E_STORE, e.message.c_str());
  }
  diag(2, "prkvt_share_store: %s shared with group %s", location_.c_str(), group);
}

std::shared_ptr<const caller> client::identity() {
  if (thread_scope *s = scope_of(id_)) return s->who;
  return identity_.current();
}

std::shared_ptr<const caller> client::user_identity() {
  if (thread_scope *s = scope_of(id_)) return s->who;
  return identity_.current_user();
}

bool client::in_batch() const { return scope_of(id_) != nullptr; }

// The client alone counts a thread's nested scopes: the store sees the
// outermost begin and its end (commit or abandon), nothing between.
void client::begin_batch() {
  if (thread_scope *s = scope_of(id_)) {
    ++s->depth;
    return;
  }
  auto who = identity_.current();
  store_->begin_scope();
  // Scopes of contexts terminated since are of no use any more.
  std::vector<thread_scope> &scopes = me().scopes;
  std::erase_if(scopes, [](const thread_scope &x) { return !lookup_client(x.ctx); });
  scopes.push_back({id_, 1, false, std::move(who)});
}

void client::end_batch() { end_scope_level(false); }

void client::abort_batch() { end_scope_level(true); }

// An abort inside a nested scope abandons the whole scope: the outermost
// end then rolls it back and fails (an outermost abort does not fail).
void client::end_scope_level(bool abandon) {
  thread_scope *s = scope_of(id_);
  if (!s) fail(PRKVT_E_SCOPE, "this thread has none open");
  if (abandon) s->abandoned = true;
  if (--s->depth > 0) return;
  bool abandoned = s->abandoned;
  std::vector<thread_scope> &scopes = me().scopes;
  scopes.erase(scopes.begin() + (s - scopes.data()));
  if (!abandoned) {
    store_->end_scope();
    return;
  }
  store_->abandon_scope();
  if (!abandon) fail(PRKVT_E_ABANDONED, "prkvt_abort_batch was called inside it");
}

}  // namespace kvt::registry
