// Watches and the history: the journal read after a watch's position, the
// entries the caller may not see withheld, the wait on the store's signal.
#include "registry/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

#include "registry/client.h"

namespace kvt::registry {

namespace {

void copy_text(char *to, size_t capacity, const std::string &from) {
  size_t n = std::min(from.size(), capacity - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Journal entries are read in pages of this many for the history.
constexpr size_t kLogPage = 1024;

}  // namespace

watch_entry::watch_entry() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake < 0) throw store_error{PRKVT_E_NO_MEMORY, "no descriptor for the watch"};
}

watch_entry::~watch_entry() { ::close(wake); }

void watch_entry::close() {
  closed = true;
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void fill_event(prkvt_event &out, const change *c, const std::string &key) {
  std::memset(&out, 0, sizeof out);
  if (!c) {
    out.kind = PRKVT_EVENT_RESYNC;
    copy_text(out.key, sizeof out.key, key);
    return;
  }
  out.kind = c->kind;
  out.seq = c->seq;
  out.time_ms = c->time_ms;
  copy_text(out.writer, sizeof out.writer, c->writer);
  copy_text(out.key, sizeof out.key, c->path);
  copy_text(out.new_key, sizeof out.new_key, c->new_path);
}

std::shared_ptr<watch_entry> client::watch_of(prkvt_watch watch) {
  {
    std::lock_guard lock(watches_mutex_);
    auto it = watches_.find(watch);
    if (it != watches_.end()) return it->second;
  }
  fail(PRKVT_E_HANDLE, "watch", static_cast<unsigned long long>(watch));
}

void client::require_watch_rights(transaction &t, identity_ref &who, const std::string &key,
                                  bool subtree) {
  // The key, or the nearest ancestor that exists: what a caller may learn
  // about a key that is not there yet is what that ancestor shows.
  std::string_view path = key;
  std::optional<key_record> k;
  while (!path.empty() && !(k = t.find(path, false))) path = parent_path(path);
  if (!k) {
    std::string top(key.substr(0, key.find('.')));
    fail(PRKVT_E_NO_KEY, top.c_str());
  }
  require(who, *k, PRKVT_PERM_READ);
  if (subtree) require(who, *k, PRKVT_PERM_ENUMERATE);
}

bool client::may_see(transaction &t, identity_ref &who, std::string_view path,
                     std::unordered_map<std::string, bool> &seen) {
  std::string_view parent = parent_path(path);
  if (parent.empty()) return true;  // a top-level key: no parent lists it
  auto [it, fresh] = seen.try_emplace(std::string(parent), false);
  if (!fresh) return it->second;
  std::string_view p = parent;
  std::optional<key_record> k;
  while (!p.empty() && !(k = t.find(p, false))) p = parent_path(p);
  it->second = k && may(who, *k, PRKVT_PERM_ENUMERATE);
  return it->second;
}

void client::visible_entries(transaction &t, identity_ref &who, const journal_query &q,
                             std::vector<change> &entries) {
  // What the store gave beyond the query (a backend may filter more
  // loosely) is dropped first.
  std::erase_if(entries, [&](const change &c) { return !touches(c, q.key, q.subtree); });
  if (who.get().superuser) return;
  std::unordered_map<std::string, bool> seen;
  size_t kept = 0;
  for (change &c : entries) {
    bool old_seen = may_see(t, who, c.path, seen);
    if (c.kind == PRKVT_EVENT_MOVED) {
      // A move between a part the caller may see and one it may not is,
      // to the caller, a key that appeared or went.
      bool new_seen = may_see(t, who, c.new_path, seen);
      if (!old_seen && !new_seen) continue;
      if (!old_seen) {
        c.kind = PRKVT_EVENT_CREATED;
        c.path = std::move(c.new_path);
        c.new_path.clear();
      } else if (!new_seen) {
        c.kind = PRKVT_EVENT_DELETED;
        c.new_path.clear();
      }
    } else if (!old_seen) {
      continue;
    }
    if (&entries[kept] != &c) entries[kept] = std::move(c);
    ++kept;
  }
  entries.resize(kept);
}

void client::watch_open(const char *name, int flags, prkvt_watch *out) {
  if (!out) fail(PRKVT_E_ARGUMENT, "null watch pointer");
  if ((flags & ~PRKVT_WATCH_SUBTREE) != 0) fail(PRKVT_E_FLAGS, flags, "prkvt_watch_open");
  check_name_or_fail(name);
  // A scope's reads see its own writes, which are not committed yet: a
  // watch must not begin, or move on, past them.
  if (in_batch()) fail(PRKVT_E_ARGUMENT, "a watch opened inside the thread's call scope");
  auto w = std::make_shared<watch_entry>();
  w->key = name;
  w->subtree = (flags & PRKVT_WATCH_SUBTREE) != 0;
  // The signal first: a commit after the position is read then wakes it.
  w->signal = store_->watch_changes();
  identity_ref who(*this);
  w->position = store_->get(store::read, [&](transaction &t) {
    require_watch_rights(t, who, w->key, w->subtree);
    return t.journal_head();
  });
  std::lock_guard lock(watches_mutex_);
  prkvt_watch handle = (id_ << 40) | (++watches_made_ & ((uint64_t{1} << 40) - 1));
  watches_.emplace(handle, std::move(w));
  *out = handle;
}

void client::watch_next(prkvt_watch watch, prkvt_event *events, uint32_t *count, int timeout_ms) {
  if (!events || !count) fail(PRKVT_E_ARGUMENT, "null events or count");
  if (*count == 0) fail(PRKVT_E_ARGUMENT, "room for no event");
  const uint32_t capacity = *count;
  *count = 0;
  auto w = watch_of(watch);
  if (in_batch()) fail(PRKVT_E_ARGUMENT, "a watch read inside the thread's call scope");
  std::lock_guard next(w->next);
  if (!w->backlog.empty()) {
    uint32_t n = 0;
    for (; n < capacity && !w->backlog.empty(); ++n) {
      fill_event(events[n], &w->backlog.front(), w->key);
      w->backlog.pop_front();
    }
    *count = n;
    return;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  identity_ref who(*this);
  for (;;) {
    if (w->closed) fail(PRKVT_E_HANDLE, "watch", static_cast<unsigned long long>(watch));
    // Drained before the read: a commit after it makes the signal readable
    // again, so nothing is slept through.
    w->signal->drain();
    bool trimmed = false, full = false;
    std::vector<change> given;
    uint64_t position = w->position;
    store_->run(store::read, [&](transaction &t) {
      journal_query q;
      q.after = w->position;
      q.key = w->key;
      q.subtree = w->subtree;
      q.limit = capacity;
      // The head after the entries: never newer than what the read looked
      // at (registry/journal.h), so the position never passes an entry.
      std::vector<change> rows = t.journal(q, &trimmed);
      uint64_t head = t.journal_head();
      if (trimmed) {
        position = head;
        return;
      }
      // (An entry of several changes comes whole, past the room.)
      full = rows.size() >= capacity;
      if (full) {
        position = rows.back().seq;
      } else {
        // All that matched up to the head was read: the entries between
        // concern others, and the position moves past them.
        position = std::max({w->position, head, rows.empty() ? 0 : rows.back().seq});
      }
      visible_entries(t, who, q, rows);
      given = std::move(rows);
    });
    if (trimmed) {
      // The caller reads its part again after the resync, which covers
      // every entry up to the newest now: the position moves there. Read
      // anew, as the head of the trimmed read is the newest entry that read
      // looked at, on a store whose reads are not one snapshot an older one
      // (the entries between would come again after the resync).
      store_->run(store::read, [&](transaction &t) { position = t.journal_head(); });
    }
    w->position = position;
    if (trimmed) {
      fill_event(events[0], nullptr, w->key);
      *count = 1;
      return;
    }
    if (!given.empty()) {
      size_t n = std::min<size_t>(given.size(), capacity);
      for (size_t i = 0; i < n; ++i) fill_event(events[i], &given[i], w->key);
      w->backlog.assign(std::make_move_iterator(given.begin() + n),
                        std::make_move_iterator(given.end()));
      *count = static_cast<uint32_t>(n);
      return;
    }
    if (full) continue;  // a page the caller may not see: more may follow
    // Nothing yet: wait for the signal, or for a close.
    for (;;) {
      if (w->closed) fail(PRKVT_E_HANDLE, "watch", static_cast<unsigned long long>(watch));
      int wait = -1;
      if (timeout_ms >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        wait = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
      }
      pollfd p[2] = {{w->signal->fd(), POLLIN, 0}, {w->wake, POLLIN, 0}};
      int ready = ::poll(p, 2, wait);
      if (w->closed) continue;
      if (w->signal->lost() || (ready > 0 && (p[0].revents & POLLIN))) break;
    }
  }
}

void client::watch_fd(prkvt_watch watch, int *fd) {
  if (!fd) fail(PRKVT_E_ARGUMENT, "null descriptor pointer");
  *fd = watch_of(watch)->signal->fd();
}

void client::watch_close(prkvt_watch watch) {
  std::shared_ptr<watch_entry> w;
  {
    std::lock_guard lock(watches_mutex_);
    auto it = watches_.find(watch);
    if (it != watches_.end()) {
      w = std::move(it->second);
      watches_.erase(it);
    }
  }
  if (!w) fail(PRKVT_E_HANDLE, "watch", static_cast<unsigned long long>(watch));
  w->close();
}

void client::close_watches() {
  std::unordered_map<prkvt_watch, std::shared_ptr<watch_entry>> all;
  {
    std::lock_guard lock(watches_mutex_);
    all.swap(watches_);
  }
  for (auto &[handle, w] : all) w->close();
}

void client::read_log(const char *name, int flags, int64_t since_ms, uint32_t limit,
                      prkvt_log_fn fn, void *arg) {
  if (!fn) fail(PRKVT_E_ARGUMENT, "null function");
  if ((flags & ~PRKVT_WATCH_SUBTREE) != 0) fail(PRKVT_E_FLAGS, flags, "prkvt_read_log");
  if (since_ms < 0) fail(PRKVT_E_ARGUMENT, "a negative time");
  if (name) check_name_or_fail(name);
  identity_ref who(*this);
  journal_query q;
  if (name) q.key = name;
  q.subtree = (flags & PRKVT_WATCH_SUBTREE) != 0;
  q.since_ms = since_ms;
  bool trimmed = false;
  auto deliver = [&](const std::vector<change> &entries) {
    prkvt_event out;
    for (const change &c : entries) {
      fill_event(out, &c, q.key);
      if (fn(arg, &out) != 0) return false;
    }
    return true;
  };
  // The newest `limit` at once, when the caller may see them all.
  if (limit > 0) {
    std::vector<change> newest;
    bool complete = store_->get(store::read, [&](transaction &t) {
      if (name) require_watch_rights(t, who, q.key, q.subtree);
      journal_query n = q;
      n.limit = limit;
      n.newest = true;
      newest = t.journal(n, &trimmed);
      size_t read = newest.size();
      visible_entries(t, who, n, newest);
      return newest.size() == read || read < limit;
    });
    // An entry of several changes comes whole: the newest `limit` of them.
    if (newest.size() > limit) newest.erase(newest.begin(), newest.end() - limit);
    if (complete) {
      deliver(newest);
      return;
    }
  }
  // Else page by page from the oldest, keeping the newest `limit` seen.
  std::deque<change> kept;
  for (bool more = true; more;) {
    std::vector<change> page;
    store_->run(store::read, [&](transaction &t) {
      if (name && q.after == 0) require_watch_rights(t, who, q.key, q.subtree);
      journal_query p = q;
      p.limit = kLogPage;
      page = t.journal(p, &trimmed);
      more = page.size() >= kLogPage;
      if (!page.empty()) q.after = page.back().seq;
      visible_entries(t, who, p, page);
    });
    if (limit == 0) {
      if (!deliver(page)) return;
      continue;
    }
    for (change &c : page) {
      kept.push_back(std::move(c));
      if (kept.size() > limit) kept.pop_front();
    }
  }
  deliver(std::vector<change>(std::make_move_iterator(kept.begin()),
                              std::make_move_iterator(kept.end())));
}

}  // namespace kvt::registry
