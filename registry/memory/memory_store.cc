// The in-memory store: the keys in an ordered map by path, an index of ids,
// and one writer at a time.
//
// A write transaction holds the store's writer lock (a call scope from its
// first call to its end) and keeps its changes to itself: a map of the keys
// it wrote or deleted, read before the committed keys. Its commit takes the
// readers' lock exclusively for as long as it moves the changes in, which
// cannot fail once it begins. A read transaction holds the readers' lock
// shared: it reads one committed state, and never waits for a writer's
// transaction, only for a commit. So no transaction ever conflicts.
//
// The journal is a bounded queue of the committed entries, oldest first
// (KVT_JOURNAL_ENTRIES of them, 10,000 by default): a transaction keeps its
// entries with its changes and the commit numbers and moves them in with
// the keys. Each open change signal is an eventfd that every commit on the
// store writes to, whichever context of the process made it.
#include "registry/memory/memory_store.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvt::registry {

namespace {

constexpr std::string_view kScheme = "mem:";
// How long a writer waits for another one (as the file store's busy wait).
constexpr auto kWriterWait = std::chrono::seconds(30);
constexpr size_t kJournalEntries = 10'000;

// The journal's bound: KVT_JOURNAL_ENTRIES when it is a positive count.
size_t journal_bound() {
  const char *text = std::getenv("KVT_JOURNAL_ENTRIES");
  if (!text || !*text) return kJournalEntries;
  char *end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || n == 0 || text[0] == '-') return kJournalEntries;
  return static_cast<size_t>(n);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct node {
  key_id id = 0;
  sec_attr security{};
  int32_t type = 0;
  bool has_value = false;
  bool live = true;  // false in a transaction's changes: the key was deleted
  std::string value;
};

using key_map = std::map<std::string, node, std::less<>>;
// Key ids to paths; in a transaction's changes an empty path is a deleted key.
using id_map = std::unordered_map<key_id, std::string>;

// The keys of one store, shared by the contexts that opened it.
class keys_state {
 public:
  explicit keys_state(const sec_attr &system_owner) {
    node system;
    system.id = 1;
    system.security = system_owner;
    keys.emplace("SYSTEM", system);
    ids.emplace(1, "SYSTEM");
  }

  // Read by read transactions under a shared lock of `readers`; changed only
  // by the writer, under an exclusive one. The writer reads without a lock.
  std::shared_mutex readers;
  key_map keys;
  id_map ids;
  key_id next_id = 2;  // the writer's; never goes back, whatever is abandoned

  // The journal, under `readers` as the keys are.
  std::deque<change> journal;
  uint64_t journal_seq = 0;      // the newest entry's seq; never goes back
  uint64_t trimmed_through = 0;  // the newest trimmed entry's seq
  const size_t journal_limit = journal_bound();

  // The eventfds of the open change signals; each commit writes to them.
  void add_signal(int fd) {
    std::lock_guard lock(signals_mutex_);
    signals_.push_back(fd);
  }
  void remove_signal(int fd) {
    std::lock_guard lock(signals_mutex_);
    std::erase(signals_, fd);
  }
  void notify() {
    std::lock_guard lock(signals_mutex_);
    const uint64_t one = 1;
    for (int fd : signals_) {
      // A counter already full is readable all the same.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  }

  // Takes the writer lock for the calling thread; scope_of: the serial of the
  // store whose call scope takes it (0 for one transaction). Returns its
  // token for release().
  uint64_t acquire(uint64_t scope_of) {
    std::unique_lock lock(mutex_);
    if (writer_ != 0 && writer_thread_ == std::this_thread::get_id())
      throw store_error{PRKVT_E_STORE,
                        "this thread's call scope on another context of the store holds its "
                        "writer lock"};
    if (!free_.wait_for(lock, kWriterWait, [&] { return writer_ == 0; }))
      throw store_error{PRKVT_E_STORE, "another writer held the store for too long"};
    writer_ = next_token_++;
    writer_thread_ = std::this_thread::get_id();
    writer_scope_of_ = scope_of;
    return writer_;
  }

  // Frees the writer lock when token still holds it (from any thread).
  void release(uint64_t token) {
    {
      std::lock_guard lock(mutex_);
      if (token == 0 || writer_ != token) return;
      writer_ = 0;
      writer_thread_ = {};
      writer_scope_of_ = 0;
    }
    free_.notify_all();
  }

  // Frees the writer lock when a call scope of the store `serial` holds it:
  // that store is closed, and the scope's thread can no longer end it.
  void release_scopes_of(uint64_t serial) {
    uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      if (writer_scope_of_ == serial) token = writer_;
    }
    release(token);
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::mutex signals_mutex_;
  std::vector<int> signals_;
  uint64_t writer_ = 0;  // the holder's token; 0: free
  std::thread::id writer_thread_;
  uint64_t writer_scope_of_ = 0;
  uint64_t next_token_ = 1;
};

class memory_transaction final : public transaction {
 public:
  memory_transaction(keys_state &state, bool writable) : state_(state), writable_(writable) {}

  std::optional<key_record> find(std::string_view path, bool with_value) override {
    const node *n = lookup(path);
    if (!n) return std::nullopt;
    return record(path, *n, with_value);
  }

  std::optional<key_record> find_id(key_id id, std::string_view, bool with_value) override {
    const std::string *path = path_of(id);
    if (!path) return std::nullopt;
    return find(*path, with_value);
  }

  std::vector<std::string> children(const key_record &k) override {
    std::vector<std::string> names;
    std::string low = k.path + '.', high = k.path + '/';
    std::string from = low;
    while (auto e = first_from(from, high)) {
      std::string_view rest = std::string_view(*e->path).substr(low.size());
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) {
        names.emplace_back(rest);
        from = *e->path;
        from += '\0';  // the next path after this one
      } else {
        // A deeper key: its sub-tree is skipped ("x/" follows every "x.").
        from = e->path->substr(0, low.size() + dot);
        from += '/';
      }
    }
    return names;
  }

  std::vector<key_record> subtree(const key_record &k) override {
    std::vector<key_record> rows;
    const node *top = lookup(k.path);
    if (!top) return rows;
    rows.push_back(record(k.path, *top, false));
    each_below(k.path, [&](const std::string &path, const node &n) {
      rows.push_back(record(path, n, false));
    });
    return rows;
  }

  key_record insert(const key_record &, std::string_view path, const sec_attr &sec, int32_t type,
                    const std::string_view *value) override {
    writable();
    node n;
    n.id = state_.next_id++;
    n.security = sec;
    n.type = value ? type : 0;
    n.has_value = value != nullptr;
    if (value) n.value = *value;
    key_record k = record(path, n, false);
    put(path, std::move(n));
    put_id(k.id, std::string(path));
    journal_entry(PRKVT_EVENT_CREATED, path);
    return k;
  }

  void set_value(const key_record &k, int32_t type, std::string_view value) override {
    node n = existing(k);
    n.type = type;
    n.has_value = true;
    n.value = value;
    put(k.path, std::move(n));
    journal_entry(PRKVT_EVENT_CHANGED, k.path);
  }

  void set_security(const key_record &k, const sec_attr &sec) override {
    node n = existing(k);
    n.security = sec;
    put(k.path, std::move(n));
    journal_entry(PRKVT_EVENT_SECURITY, k.path);
  }

  void remove_subtree(const key_record &k) override {
    writable();
    std::vector<std::pair<std::string, key_id>> gone;
    if (const node *top = lookup(k.path)) gone.emplace_back(k.path, top->id);
    each_below(k.path,
               [&](const std::string &path, const node &n) { gone.emplace_back(path, n.id); });
    for (auto &[path, id] : gone) {
      node tombstone;
      tombstone.live = false;
      put(path, std::move(tombstone));
      put_id(id, std::string());
    }
    journal_entry(PRKVT_EVENT_DELETED, k.path);
  }

  void move(const key_record &k, const key_record &, std::string_view new_path) override {
    writable();
    std::vector<std::pair<std::string, node>> moved;
    if (const node *top = lookup(k.path)) moved.emplace_back(k.path, *top);
    each_below(k.path,
               [&](const std::string &path, const node &n) { moved.emplace_back(path, n); });
    for (auto &[path, n] : moved) {
      node tombstone;
      tombstone.live = false;
      put(path, std::move(tombstone));
    }
    for (auto &[path, n] : moved) {
      std::string to = std::string(new_path) + path.substr(k.path.size());
      key_id id = n.id;
      put(to, std::move(n));
      put_id(id, std::move(to));
    }
    journal_entry(PRKVT_EVENT_MOVED, k.path, new_path);
  }

  std::vector<change> journal(const journal_query &q, bool *trimmed) override {
    const std::deque<change> &all = state_.journal;
    *trimmed = q.after < state_.trimmed_through;
    auto first = std::upper_bound(all.begin(), all.end(), q.after,
                                  [](uint64_t after, const change &c) { return after < c.seq; });
    auto matches = [&](const change &c) {
      return c.time_ms >= q.since_ms && touches(c, q.key, q.subtree);
    };
    std::vector<change> rows;
    if (q.limit == 0) return rows;
    if (q.newest) {
      for (auto it = all.end(); it != first && rows.size() < q.limit;) {
        --it;
        if (matches(*it)) rows.push_back(*it);
      }
      std::reverse(rows.begin(), rows.end());
    } else {
      for (auto it = first; it != all.end() && rows.size() < q.limit; ++it)
        if (matches(*it)) rows.push_back(*it);
    }
    return rows;
  }

  uint64_t journal_head() override { return state_.journal_seq; }

  // A call of a scope begins: its changes can be undone alone.
  void savepoint() {
    undo_keys_.clear();
    undo_ids_.clear();
    journal_mark_ = journal_.size();
    logging_ = true;
  }
  void release_savepoint() {
    undo_keys_.clear();
    undo_ids_.clear();
    logging_ = false;
  }
  // Undoes the changes made since savepoint().
  void rollback_to_savepoint() {
    for (auto it = undo_keys_.rbegin(); it != undo_keys_.rend(); ++it) {
      if (it->second)
        changes_.insert_or_assign(it->first, std::move(*it->second));
      else
        changes_.erase(it->first);
    }
    for (auto it = undo_ids_.rbegin(); it != undo_ids_.rend(); ++it) {
      if (it->second)
        id_changes_.insert_or_assign(it->first, std::move(*it->second));
      else
        id_changes_.erase(it->first);
    }
    journal_.resize(journal_mark_);
    release_savepoint();
  }

  // Moves the changes into the committed keys and the entries into the
  // journal, then wakes the watchers. What can fail (memory for the id
  // index) comes before the first change.
  void commit() {
    if (changes_.empty() && id_changes_.empty() && journal_.empty()) return;
    {
      std::unique_lock lock(state_.readers);
      apply();
    }
    state_.notify();
  }

 private:
  struct entry {
    const std::string *path;
    const node *n;
  };

  void apply() {
    state_.ids.reserve(state_.ids.size() + id_changes_.size());
    while (!changes_.empty()) {
      auto change = changes_.extract(changes_.begin());
      auto it = state_.keys.find(change.key());
      if (!change.mapped().live) {
        if (it != state_.keys.end()) state_.keys.erase(it);
      } else if (it != state_.keys.end()) {
        it->second = std::move(change.mapped());
      } else {
        state_.keys.insert(std::move(change));
      }
    }
    while (!id_changes_.empty()) {
      auto change = id_changes_.extract(id_changes_.begin());
      auto it = state_.ids.find(change.key());
      if (change.mapped().empty()) {
        if (it != state_.ids.end()) state_.ids.erase(it);
      } else if (it != state_.ids.end()) {
        it->second = std::move(change.mapped());
      } else {
        state_.ids.insert(std::move(change));
      }
    }
    const int64_t time = now_ms();
    for (change &c : journal_) {
      c.seq = ++state_.journal_seq;
      c.time_ms = time;
      state_.journal.push_back(std::move(c));
    }
    journal_.clear();
    while (state_.journal.size() > state_.journal_limit) {
      state_.trimmed_through = state_.journal.front().seq;
      state_.journal.pop_front();
    }
  }

  void journal_entry(int32_t kind, std::string_view path, std::string_view new_path = {}) {
    change c;
    c.kind = kind;
    c.path = path;
    c.new_path = new_path;
    c.writer = current_writer();
    journal_.push_back(std::move(c));
  }

  void writable() const {
    if (!writable_) throw store_error{PRKVT_E_STORE, "a write in a read transaction"};
  }

  static key_record record(std::string_view path, const node &n, bool with_value) {
    key_record k;
    k.id = n.id;
    k.path = path;
    k.security = n.security;
    k.type = n.type;
    k.has_value = n.has_value;
    if (with_value) k.value = n.value;
    return k;
  }

  // The key at path as this transaction sees it.
  const node *lookup(std::string_view path) const {
    if (auto c = changes_.find(path); c != changes_.end())
      return c->second.live ? &c->second : nullptr;
    auto b = state_.keys.find(path);
    return b == state_.keys.end() ? nullptr : &b->second;
  }

  const std::string *path_of(key_id id) const {
    if (auto c = id_changes_.find(id); c != id_changes_.end())
      return c->second.empty() ? nullptr : &c->second;
    auto b = state_.ids.find(id);
    return b == state_.ids.end() ? nullptr : &b->second;
  }

  node existing(const key_record &k) const {
    writable();
    const node *n = lookup(k.path);
    if (!n || n->id != k.id) throw store_error{PRKVT_E_STORE, "the key changed in the transaction"};
    return *n;
  }

  // The first key at or after `from` and before `high` as this transaction
  // sees it: its changes merged over the committed keys.
  std::optional<entry> first_from(std::string_view from, std::string_view high) const {
    auto b = state_.keys.lower_bound(from);
    auto c = changes_.lower_bound(from);
    for (;;) {
      bool in_b = b != state_.keys.end() && b->first < high;
      bool in_c = c != changes_.end() && c->first < high;
      if (!in_c) return in_b ? std::optional<entry>(entry{&b->first, &b->second}) : std::nullopt;
      if (in_b && b->first < c->first) return entry{&b->first, &b->second};
      if (in_b && b->first == c->first) ++b;  // the change replaces the committed key
      if (c->second.live) return entry{&c->first, &c->second};
      ++c;
    }
  }

  // Calls f(path, node) for every key strictly below path, in byte order.
  template <class F>
  void each_below(const std::string &path, F f) const {
    const std::string low = path + '.', high = path + '/';
    auto b = state_.keys.lower_bound(low);
    auto c = changes_.lower_bound(low);
    for (;;) {
      bool in_b = b != state_.keys.end() && b->first < high;
      bool in_c = c != changes_.end() && c->first < high;
      if (!in_b && !in_c) return;
      if (in_b && (!in_c || b->first < c->first)) {
        f(b->first, b->second);
        ++b;
        continue;
      }
      if (in_b && b->first == c->first) ++b;
      if (c->second.live) f(c->first, c->second);
      ++c;
    }
  }

  void put(std::string_view path, node n) {
    auto it = changes_.find(path);
    if (logging_)
      undo_keys_.emplace_back(
          std::string(path), it == changes_.end() ? std::nullopt : std::optional<node>(it->second));
    if (it == changes_.end())
      changes_.emplace(std::string(path), std::move(n));
    else
      it->second = std::move(n);
  }

  void put_id(key_id id, std::string path) {
    auto it = id_changes_.find(id);
    if (logging_)
      undo_ids_.emplace_back(
          id, it == id_changes_.end() ? std::nullopt : std::optional<std::string>(it->second));
    id_changes_.insert_or_assign(id, std::move(path));
  }

  keys_state &state_;
  bool writable_;
  key_map changes_;
  id_map id_changes_;
  bool logging_ = false;
  std::vector<std::pair<std::string, std::optional<node>>> undo_keys_;
  std::vector<std::pair<key_id, std::optional<std::string>>> undo_ids_;
  std::vector<change> journal_;  // this transaction's entries, not yet numbered
  size_t journal_mark_ = 0;      // their count at the savepoint
};

class memory_signal final : public change_signal {
 public:
  explicit memory_signal(std::shared_ptr<keys_state> state)
      : state_(std::move(state)), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw store_error{PRKVT_E_STORE, std::string("eventfd: ") + strerror(errno)};
    state_->add_signal(fd_);
  }
  ~memory_signal() override {
    state_->remove_signal(fd_);
    ::close(fd_);
  }
  int fd() const override { return fd_; }
  void drain() override {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  std::shared_ptr<keys_state> state_;
  int fd_;
};

std::atomic<uint64_t> g_next_store{1};

// The calling thread's call scope on one store (by the store's serial, so
// that a scope left open on a closed store never matches a new one). A
// thread that ends inside a scope frees the writer lock and commits nothing.
struct scope_record {
  scope_record(uint64_t serial, std::shared_ptr<keys_state> s)
      : store(serial), state(std::move(s)) {}
  scope_record(const scope_record &) = delete;
  scope_record &operator=(const scope_record &) = delete;
  ~scope_record() {
    t.reset();
    state->release(writer);
  }
  uint64_t store;
  std::shared_ptr<keys_state> state;
  uint64_t writer = 0;  // the writer lock's token, from the scope's first call
  std::unique_ptr<memory_transaction> t;
};
// The thread's scopes. A store released after they went (at the end of the
// process) finds none.
struct thread_scopes {
  std::vector<std::unique_ptr<scope_record>> list;
  ~thread_scopes();
};
thread_local thread_scopes t_scopes;
thread_local bool t_scopes_gone = false;
thread_scopes::~thread_scopes() {
  list.clear();
  t_scopes_gone = true;
}

scope_record *find_scope(uint64_t store) {
  if (t_scopes_gone) return nullptr;
  for (auto &s : t_scopes.list)
    if (s->store == store) return s.get();
  return nullptr;
}

std::unique_ptr<scope_record> take_scope(uint64_t store) {
  if (t_scopes_gone) return nullptr;
  auto &list = t_scopes.list;
  for (auto it = list.begin(); it != list.end(); ++it)
    if ((*it)->store == store) {
      std::unique_ptr<scope_record> s = std::move(*it);
      list.erase(it);
      return s;
    }
  return nullptr;
}

// Holds the writer lock for one transaction.
class writer_lock {
 public:
  explicit writer_lock(keys_state &s) : s_(s), token_(s.acquire(0)) {}
  writer_lock(const writer_lock &) = delete;
  writer_lock &operator=(const writer_lock &) = delete;
  ~writer_lock() { s_.release(token_); }

 private:
  keys_state &s_;
  uint64_t token_;
};

class memory_store final : public store {
 public:
  explicit memory_store(std::shared_ptr<keys_state> state) : state_(std::move(state)) {}

  // A closed store's scopes are abandoned: this thread's records go, and a
  // scope of another thread gives up the writer lock.
  ~memory_store() override {
    take_scope(serial_);
    state_->release_scopes_of(serial_);
  }

  void run(mode m, function_ref<void(transaction &)> fn) override {
    if (scope_record *s = find_scope(serial_)) {
      run_in_scope(*s, m, fn);
      return;
    }
    if (m == read) {
      std::shared_lock lock(state_->readers);
      memory_transaction t(*state_, false);
      fn(t);
      return;
    }
    writer_lock lock(*state_);
    memory_transaction t(*state_, true);
    fn(t);
    t.commit();
  }

  void begin_scope() override {
    if (t_scopes_gone) throw store_error{PRKVT_E_SCOPE, "the thread is ending"};
    t_scopes.list.push_back(std::make_unique<scope_record>(serial_, state_));
  }

  void end_scope() override {
    std::unique_ptr<scope_record> done = take_scope(serial_);
    if (done && done->t) done->t->commit();
  }
  // The scope's record goes with its transaction and writer lock.
  void abandon_scope() override { take_scope(serial_); }

  std::unique_ptr<change_signal> watch_changes() override {
    return std::make_unique<memory_signal>(state_);
  }

 private:
  void run_in_scope(scope_record &s, mode m, function_ref<void(transaction &)> fn) {
    if (!s.t) {
      s.writer = state_->acquire(serial_);
      s.t = std::make_unique<memory_transaction>(*state_, true);
    }
    if (m == read) {
      fn(*s.t);
      return;
    }
    s.t->savepoint();
    try {
      fn(*s.t);
    } catch (...) {
      s.t->rollback_to_savepoint();
      throw;
    }
    s.t->release_savepoint();
  }

  std::shared_ptr<keys_state> state_;
  uint64_t serial_ = g_next_store.fetch_add(1);
};

// The named stores of the process; never destroyed, as contexts may be
// released after static destruction began.
struct named_stores {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<keys_state>, std::less<>> by_name;
};

named_stores &names() {
  static auto *all = new named_stores;
  return *all;
}

}  // namespace

bool is_memory_location(std::string_view location) {
  return location.substr(0, kScheme.size()) == kScheme;
}

std::unique_ptr<store> open_memory_store(const std::string &location, const sec_attr &system_owner,
                                         const open_options &options) {
  std::string_view name = std::string_view(location).substr(kScheme.size());
  std::shared_ptr<keys_state> state;
  if (name.empty()) {
    if (!options.create) throw store_error{PRKVT_E_OPEN, "no registry store at " + location};
    state = std::make_shared<keys_state>(system_owner);
  } else {
    named_stores &all = names();
    std::lock_guard lock(all.mutex);
    auto it = all.by_name.find(name);
    if (it == all.by_name.end()) {
      if (!options.create) throw store_error{PRKVT_E_OPEN, "no registry store at " + location};
      it = all.by_name.emplace(std::string(name), std::make_shared<keys_state>(system_owner)).first;
    }
    state = it->second;
  }
  return std::make_unique<memory_store>(std::move(state));
}

}  // namespace kvt::registry
