// Watches and the history through the C API, on every store backend: the
// events of each kind of change with their names, writer and order, a key
// alone or with its sub-tree, rights, resync behind a trimmed journal,
// waiting, closing and the descriptor, the users named.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/other_user.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

// Set in a child process: its next fdatasync (SQLite's sync of a commit's
// log, after the commit's frames are written and before the WAL-index
// header names them) kills it. The test program exports the definition, so
// that libsqlite3's calls come here.
static std::atomic<bool> g_die_at_sync{false};

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  if (g_die_at_sync.load()) raise(SIGKILL);
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace {

using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_store;
using clock_type = std::chrono::steady_clock;

// How long a test waits at most for an event that must come.
constexpr int kPatienceMs = 20'000;

struct event {
  int kind;
  std::string key, new_key;
  bool operator==(const event &) const = default;
};

std::ostream &operator<<(std::ostream &os, const event &e) {
  static const char *const kinds[] = {"?",     "created",  "changed", "deleted",
                                      "moved", "security", "resync"};
  os << (e.kind >= 1 && e.kind <= 6 ? kinds[e.kind] : kinds[0]) << " " << e.key;
  if (!e.new_key.empty()) os << " -> " << e.new_key;
  return os;
}

event of(const prkvt_event &e) { return {e.kind, e.key, e.new_key}; }

// A context on location; 0 on failure.
prkvt_ctx open_ctx(const std::string &location) {
  prkvt_ctx c = 0;
  char text[1024] = {};
  uint64_t len = sizeof text;
  return prkvt_open_ctx(&c, location.c_str(), -1, text, &len, 0) == 0 ? c : 0;
}

// Waits for `want` events (the first within kPatienceMs, each later one
// within `settle_ms` of the one before), then gives what came.
std::vector<prkvt_event> collect(prkvt_ctx ctx, prkvt_watch w, size_t want, int settle_ms = 2000) {
  std::vector<prkvt_event> got;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(kPatienceMs);
  while (got.size() < want && clock_type::now() < deadline) {
    prkvt_event buf[8];
    uint32_t n = 8;
    prkvt_rc rc = prkvt_watch_next(ctx, w, buf, &n, got.empty() ? 500 : settle_ms);
    if (rc != 0) {
      ADD_FAILURE() << "prkvt_watch_next: " << rc << " " << last_error(ctx);
      break;
    }
    if (n == 0 && !got.empty()) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::vector<event> kinds_and_names(const std::vector<prkvt_event> &events) {
  std::vector<event> out;
  for (const auto &e : events) out.push_back(of(e));
  return out;
}

// Whether another event comes within ms.
bool quiet_for(prkvt_ctx ctx, prkvt_watch w, int ms, std::vector<event> *extra = nullptr) {
  prkvt_event buf[8];
  uint32_t n = 8;
  EXPECT_EQ(prkvt_watch_next(ctx, w, buf, &n, ms), 0u) << last_error(ctx);
  if (extra)
    for (uint32_t i = 0; i < n; ++i) extra->push_back(of(buf[i]));
  return n == 0;
}

class Watches : public ::testing::TestWithParam<kvt::testing::backend> {
 protected:
  void SetUp() override {
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    own = security(kvt::testing::process_user().c_str(), kvt::testing::process_group().c_str());
  }
  void TearDown() override { prkvt_close_key(ctx, system); }

  // Creates name (a full name below SYSTEM) with a text value.
  void make(const std::string &name, const std::string &value = "v") { make_in(ctx, name, value); }
  void make_in(prkvt_ctx c, const std::string &name, const std::string &value = "v") {
    prkvt_key top, k;
    ASSERT_EQ(prkvt_open_key(c, &top, "SYSTEM"), 0u);
    ASSERT_EQ(prkvt_create_n_set_key(c, top, name.c_str(), own, &k, nullptr, 3, value.c_str(),
                                     static_cast<int32_t>(value.size() + 1)),
              0u)
        << name << ": " << last_error(c);
    prkvt_close_key(c, k);
    prkvt_close_key(c, top);
  }
  void set(const std::string &name, const std::string &value) { set_in(ctx, name, value); }
  void set_in(prkvt_ctx c, const std::string &name, const std::string &value) {
    prkvt_key k;
    ASSERT_EQ(prkvt_open_key(c, &k, name.c_str()), 0u) << name;
    ASSERT_EQ(prkvt_set_value(c, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1)), 0u)
        << name << ": " << last_error(c);
    prkvt_close_key(c, k);
  }
  prkvt_watch watch(const std::string &name, int flags) {
    prkvt_watch w = 0;
    EXPECT_EQ(prkvt_watch_open(ctx, name.c_str(), flags, &w), 0u)
        << name << ": " << last_error(ctx);
    return w;
  }
  bool is_memory() const { return GetParam().name == "Memory"; }

  temp_store store{GetParam()};
  prkvt_ctx ctx = store.ctx();
  prkvt_key system = 0;
  sec_attr own{};
};

// Each kind of change, seen by watchers of a key alone and with its
// sub-tree, of keys that exist and that do not yet, and of a key below one
// that is moved and deleted.
TEST_P(Watches, EachChangeGivesItsEventInCommitOrder) {
  make("SYSTEM.w");
  struct watcher {
    const char *key;
    int flags;
    std::vector<event> want;
    prkvt_watch w = 0;
  };
  constexpr int created = PRKVT_EVENT_CREATED, changed = PRKVT_EVENT_CHANGED,
                deleted = PRKVT_EVENT_DELETED, moved = PRKVT_EVENT_MOVED,
                secured = PRKVT_EVENT_SECURITY;
  std::vector<watcher> watchers = {
      {"SYSTEM.w",
       PRKVT_WATCH_SUBTREE,
       {{created, "SYSTEM.w.a", ""},
        {changed, "SYSTEM.w.a", ""},
        {secured, "SYSTEM.w.a", ""},
        {created, "SYSTEM.w.a.b", ""},
        {created, "SYSTEM.w.a.b.c", ""},
        {changed, "SYSTEM.w", ""},
        {moved, "SYSTEM.w.a", "SYSTEM.w.z"},
        {deleted, "SYSTEM.w.z", ""}}},
      {"SYSTEM.w", 0, {{changed, "SYSTEM.w", ""}}},
      {"SYSTEM.w.a",
       0,
       {{created, "SYSTEM.w.a", ""},
        {changed, "SYSTEM.w.a", ""},
        {secured, "SYSTEM.w.a", ""},
        {moved, "SYSTEM.w.a", "SYSTEM.w.z"}}},
      {"SYSTEM.w.a.b.c", 0, {{created, "SYSTEM.w.a.b.c", ""}, {moved, "SYSTEM.w.a", "SYSTEM.w.z"}}},
      {"SYSTEM.w.z.b",
       PRKVT_WATCH_SUBTREE,
       {{moved, "SYSTEM.w.a", "SYSTEM.w.z"}, {deleted, "SYSTEM.w.z", ""}}},
      {"SYSTEM.elsewhere", PRKVT_WATCH_SUBTREE, {}},
  };
  for (auto &w : watchers) w.w = watch(w.key, w.flags);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  make("SYSTEM.w.a", "1");
  set("SYSTEM.w.a", "2");
  prkvt_key a, w, z;
  ASSERT_EQ(prkvt_open_key(ctx, &a, "SYSTEM.w.a"), 0u);
  ASSERT_EQ(prkvt_set_key_security(ctx, a, own), 0u);
  make("SYSTEM.w.a.b.c");  // b made on the way
  set("SYSTEM.w", "3");
  ASSERT_EQ(prkvt_open_key(ctx, &w, "SYSTEM.w"), 0u);
  ASSERT_EQ(prkvt_move_key(ctx, a, w, "z", &z, 0), 0u) << last_error(ctx);
  ASSERT_EQ(prkvt_delete_key(ctx, z, 1), 0u);
  prkvt_close_key(ctx, a);
  prkvt_close_key(ctx, w);
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (auto &x : watchers) {
    SCOPED_TRACE(x.key);
    std::vector<prkvt_event> got = collect(ctx, x.w, x.want.size());
    EXPECT_EQ(kinds_and_names(got), x.want);
    uint64_t seq = 0;
    int64_t time = 0;
    for (const auto &e : got) {
      EXPECT_STREQ(e.writer, kvt::testing::process_user().c_str());
      EXPECT_GT(e.seq, seq) << "commit order";
      EXPECT_GE(e.time_ms, std::max(before, time));
      EXPECT_LE(e.time_ms, after);
      seq = e.seq;
      time = e.time_ms;
    }
    std::vector<event> extra;
    EXPECT_TRUE(quiet_for(ctx, x.w, 0, &extra)) << "more: " << ::testing::PrintToString(extra);
    EXPECT_EQ(prkvt_watch_close(ctx, x.w), 0u);
  }
}

// The calls' arguments, and what a closed or unknown watch gives.
TEST_P(Watches, ArgumentsFlagsAndHandlesAreChecked) {
  prkvt_watch w = 0;
  prkvt_event e[1];
  uint32_t n = 1;
  int fd = -1;
  auto log = [](void *, const prkvt_event *) { return 0; };
  struct refusal {
    const char *call;
    prkvt_rc rc;
    prkvt_rc want;
  };
  prkvt_watch good = watch("SYSTEM", PRKVT_WATCH_SUBTREE);
  uint32_t none = 0;
  const refusal cases[] = {
      {"open: null watch", prkvt_watch_open(ctx, "SYSTEM", 0, nullptr), PRKVT_E_ARGUMENT},
      {"open: null name", prkvt_watch_open(ctx, nullptr, 0, &w), PRKVT_E_ARGUMENT},
      {"open: flag 2", prkvt_watch_open(ctx, "SYSTEM", 2, &w), PRKVT_E_FLAGS},
      {"open: bad name", prkvt_watch_open(ctx, "SYSTEM..x", 0, &w), PRKVT_E_NAME_SYNTAX},
      {"open: no top key", prkvt_watch_open(ctx, "NOWHERE.x", 0, &w), PRKVT_E_NO_KEY},
      {"open: bad context", prkvt_watch_open(ctx + 999, "SYSTEM", 0, &w), PRKVT_E_HANDLE},
      {"next: null events", prkvt_watch_next(ctx, good, nullptr, &n, 0), PRKVT_E_ARGUMENT},
      {"next: null count", prkvt_watch_next(ctx, good, e, nullptr, 0), PRKVT_E_ARGUMENT},
      {"next: no room", prkvt_watch_next(ctx, good, e, &none, 0), PRKVT_E_ARGUMENT},
      {"next: unknown", prkvt_watch_next(ctx, good + 1, e, &n, 0), PRKVT_E_HANDLE},
      {"fd: null", prkvt_watch_fd(ctx, good, nullptr), PRKVT_E_ARGUMENT},
      {"fd: unknown", prkvt_watch_fd(ctx, 12345, &fd), PRKVT_E_HANDLE},
      {"log: null function", prkvt_read_log(ctx, "SYSTEM", 0, 0, 0, nullptr, nullptr),
       PRKVT_E_ARGUMENT},
      {"log: flag 4", prkvt_read_log(ctx, "SYSTEM", 4, 0, 0, log, nullptr), PRKVT_E_FLAGS},
      {"log: negative time", prkvt_read_log(ctx, "SYSTEM", 0, -1, 0, log, nullptr),
       PRKVT_E_ARGUMENT},
      {"log: bad name", prkvt_read_log(ctx, ".x", 0, 0, 0, log, nullptr), PRKVT_E_NAME_SYNTAX},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.call;
  ASSERT_EQ(prkvt_watch_close(ctx, good), 0u);
  n = 1;
  EXPECT_EQ(prkvt_watch_next(ctx, good, e, &n, 0), PRKVT_E_HANDLE);
  EXPECT_EQ(last_error(ctx), "PRKV-9: invalid watch handle " + std::to_string(good) +
                                 ": unknown, closed or released");
  EXPECT_EQ(prkvt_watch_fd(ctx, good, &fd), PRKVT_E_HANDLE);
  EXPECT_EQ(prkvt_watch_close(ctx, good), PRKVT_E_HANDLE);
  prkvt_key k = 0;
  EXPECT_EQ(prkvt_close_key(ctx, k + 77), PRKVT_E_HANDLE);
  EXPECT_EQ(last_error(ctx), "PRKV-9: invalid key handle 77: unknown, closed or released");
}

// A watcher waiting without end, or long, is woken by a commit of another
// context, and ended by a close from another thread or by the end of its
// context; the descriptor becomes readable on a commit.
TEST_P(Watches, WaitingEndsOnACommitAClose) {
  make("SYSTEM.wait");
  prkvt_ctx other = open_ctx(store.file());
  ASSERT_NE(other, 0u);
  prkvt_watch w = watch("SYSTEM.wait", PRKVT_WATCH_SUBTREE);

  auto waiter = [&](prkvt_ctx c, prkvt_watch x) {
    return std::async(std::launch::async, [c, x] {
      prkvt_event e[4];
      uint32_t n = 4;
      prkvt_rc rc = prkvt_watch_next(c, x, e, &n, -1);
      return std::make_pair(rc, n > 0 ? of(e[0]) : event{});
    });
  };
  auto woken = waiter(ctx, w);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_in(other, "SYSTEM.wait", "x");
  ASSERT_EQ(woken.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  auto [rc, e] = woken.get();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(e, (event{PRKVT_EVENT_CHANGED, "SYSTEM.wait", ""}));

  // The descriptor: readable once another context commits.
  int fd = -1;
  ASSERT_EQ(prkvt_watch_fd(ctx, w, &fd), 0u);
  ASSERT_TRUE(quiet_for(ctx, w, 0));
  make_in(other, "SYSTEM.wait.fd");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
  std::vector<event> got;
  EXPECT_FALSE(quiet_for(ctx, w, 0, &got));
  EXPECT_EQ(got, (std::vector<event>{{PRKVT_EVENT_CREATED, "SYSTEM.wait.fd", ""}}));

  // Closed from another thread while it waits.
  auto closed = waiter(ctx, w);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = clock_type::now();
  ASSERT_EQ(prkvt_watch_close(ctx, w), 0u);
  ASSERT_EQ(closed.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(closed.get().first, PRKVT_E_HANDLE);
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(5)) << "promptly";

  // Its context ended while it waits.
  prkvt_watch x = 0;
  ASSERT_EQ(prkvt_watch_open(other, "SYSTEM.wait", 0, &x), 0u);
  auto ended = waiter(other, x);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(prkvt_terminate(other), 0u);
  ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(ended.get().first, PRKVT_E_HANDLE);

  // A timeout that runs out gives no event.
  prkvt_watch y = watch("SYSTEM.wait", 0);
  prkvt_event buf[2];
  uint32_t n = 2;
  const auto t1 = clock_type::now();
  EXPECT_EQ(prkvt_watch_next(ctx, y, buf, &n, 200), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(clock_type::now() - t1, std::chrono::milliseconds(190));
  prkvt_watch_close(ctx, y);
}

// Events of a call scope come when it commits, all of them; an abandoned
// scope gives none, nor does a call that failed.
TEST_P(Watches, OnlyCommittedWorkIsSeen) {
  make("SYSTEM.s");
  prkvt_watch w = watch("SYSTEM.s", PRKVT_WATCH_SUBTREE);
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("SYSTEM.s.gone");
  set("SYSTEM.s", "never");
  ASSERT_EQ(prkvt_abort_batch(ctx), 0u);
  prkvt_key k = 0;
  EXPECT_EQ(prkvt_create_key(ctx, system, "SYSTEM.s", own, &k, nullptr), PRKVT_E_EXISTS);
  EXPECT_TRUE(quiet_for(ctx, w, 300));

  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("SYSTEM.s.one");
  make("SYSTEM.s.two");
  // The scope's own thread may not read its watches: its reads would see
  // what is not committed.
  prkvt_event e[4];
  uint32_t n = 4;
  prkvt_watch x = 0;
  EXPECT_EQ(prkvt_watch_next(ctx, w, e, &n, 0), PRKVT_E_ARGUMENT);
  EXPECT_EQ(prkvt_watch_open(ctx, "SYSTEM.s", 0, &x), PRKVT_E_ARGUMENT);
  std::async(std::launch::async, [&] {
    EXPECT_TRUE(quiet_for(ctx, w, 0)) << "another thread sees nothing before the commit";
  }).get();
  ASSERT_EQ(prkvt_end_batch(ctx), 0u);
  EXPECT_EQ(kinds_and_names(collect(ctx, w, 2)),
            (std::vector<event>{{PRKVT_EVENT_CREATED, "SYSTEM.s.one", ""},
                                {PRKVT_EVENT_CREATED, "SYSTEM.s.two", ""}}));
  prkvt_watch_close(ctx, w);
}

// The keys a scope makes one after another (a copy, an import) give one
// event each, in order, whatever room the reader gives (a store may journal
// them as one entry of several changes); the history's newest few too.
TEST_P(Watches, KeysMadeTogetherComeOneByOneInAnyRoom) {
  make("SYSTEM.g");
  struct reading {
    const char *name;
    uint32_t room;
  };
  for (const reading &r : {reading{"room for one", 1}, reading{"room for three", 3}}) {
    SCOPED_TRACE(r.name);
    prkvt_watch w = watch("SYSTEM.g", PRKVT_WATCH_SUBTREE);
    std::vector<event> want;
    ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
    for (int i = 0; i < 5; ++i) {
      std::string name = "SYSTEM.g." + std::to_string(r.room) + "k" + std::to_string(i);
      make(name);
      want.push_back({PRKVT_EVENT_CREATED, name, ""});
    }
    set("SYSTEM.g", r.name);
    want.push_back({PRKVT_EVENT_CHANGED, "SYSTEM.g", ""});
    ASSERT_EQ(prkvt_end_batch(ctx), 0u);
    std::vector<event> got;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(kPatienceMs);
    while (got.size() < want.size() && clock_type::now() < deadline) {
      prkvt_event e[3];
      uint32_t n = r.room;
      ASSERT_EQ(prkvt_watch_next(ctx, w, e, &n, 500), 0u) << last_error(ctx);
      ASSERT_LE(n, r.room);
      for (uint32_t i = 0; i < n; ++i) got.push_back(of(e[i]));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(quiet_for(ctx, w, 200));
    prkvt_watch_close(ctx, w);
    struct sink {
      std::vector<event> seen;
    } log;
    ASSERT_EQ(prkvt_read_log(
                  ctx, "SYSTEM.g", PRKVT_WATCH_SUBTREE, 0, 3,
                  [](void *arg, const prkvt_event *e) {
                    static_cast<sink *>(arg)->seen.push_back(of(*e));
                    return 0;
                  },
                  &log),
              0u)
        << last_error(ctx);
    EXPECT_EQ(log.seen, std::vector<event>(want.end() - 3, want.end()));
  }
}

// A writer killed inside its call scope leaves nothing to see.
TEST_P(Watches, AWriterKilledInItsScopeGivesNoEvent) {
  if (is_memory()) GTEST_SKIP() << "the in-memory store lives in one process";
  make("SYSTEM.k");
  prkvt_watch w = watch("SYSTEM.k", PRKVT_WATCH_SUBTREE);
  const std::string location = store.file();
  kvt::testing::subprocess writer = kvt::testing::subprocess::piped([&](int out) {
    prkvt_ctx c = open_ctx(location);
    if (!c || prkvt_begin_batch(c) != 0) return 1;
    prkvt_key top, k;
    prkvt_open_key(c, &top, "SYSTEM.k");
    for (int i = 0; i < 5; ++i)
      prkvt_create_key(c, top, ("SYSTEM.k.n" + std::to_string(i)).c_str(), own, &k, nullptr);
    prkvt_set_value(c, top, 3, "x", 2);
    [[maybe_unused]] ssize_t n = write(out, "ready", 5);
    pause();
    return 0;
  });
  char buf[5];
  ASSERT_EQ(read(writer.out(), buf, sizeof buf), 5);
  writer.kill(SIGKILL);
  int status = 0;
  ASSERT_TRUE(writer.wait(&status));
  make("SYSTEM.k.after");
  std::vector<prkvt_event> got = collect(ctx, w, 1, 300);
  EXPECT_EQ(kinds_and_names(got),
            (std::vector<event>{{PRKVT_EVENT_CREATED, "SYSTEM.k.after", ""}}));
  prkvt_watch_close(ctx, w);
}

// A writer killed inside its commit, after its frames are in the log and
// before they are committed: the watcher is told of the change exactly when
// the store holds it (a fresh context reads it), whichever way the commit
// went.
TEST_P(Watches, AWriterKilledInItsCommitGivesAnEventOnlyForWhatTheStoreHolds) {
  if (GetParam().name != "Sqlite") GTEST_SKIP() << "kills at the SQLite store's sync";
  make("SYSTEM.k", "before");
  prkvt_watch w = watch("SYSTEM.k", PRKVT_WATCH_SUBTREE);
  const std::string location = store.file();
  kvt::testing::subprocess writer([&] {
    prkvt_ctx c = open_ctx(location);
    prkvt_key k;
    if (!c || prkvt_open_key(c, &k, "SYSTEM.k") != 0) return 1;
    g_die_at_sync.store(true);
    prkvt_set_value(c, k, 3, "killed", 7);
    return 2;  // the commit did not sync
  });
  int status = 0;
  ASSERT_TRUE(writer.wait(&status));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  make("SYSTEM.k.after");
  std::vector<prkvt_event> got = collect(ctx, w, 2, 300);
  prkvt_ctx fresh = open_ctx(location);
  ASSERT_NE(fresh, 0u);
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(fresh, &k, "SYSTEM.k"), 0u);
  char value[16] = {};
  int32_t type = 0;
  uint32_t size = sizeof value;
  ASSERT_EQ(prkvt_get_value(fresh, k, &type, value, &size), 0u) << last_error(fresh);
  std::vector<event> want;
  if (std::string(value) == "killed")
    want.push_back({PRKVT_EVENT_CHANGED, "SYSTEM.k", ""});
  else
    EXPECT_EQ(std::string(value), "before");
  want.push_back({PRKVT_EVENT_CREATED, "SYSTEM.k.after", ""});
  EXPECT_EQ(kinds_and_names(got), want) << "the store holds " << value;
  prkvt_close_key(fresh, k);
  prkvt_terminate(fresh);
  prkvt_watch_close(ctx, w);
}

// A watcher behind a journal trimmed past it gets one resync, then the
// events after it as before; the history keeps the newest entries.
TEST_P(Watches, AWatcherBehindATrimmedJournalGetsOneResync) {
  const char *old = std::getenv("KVT_JOURNAL_ENTRIES");
  std::string saved = old ? old : "";
  setenv("KVT_JOURNAL_ENTRIES", "5", 1);
  temp_store small(GetParam());
  if (old)
    setenv("KVT_JOURNAL_ENTRIES", saved.c_str(), 1);
  else
    unsetenv("KVT_JOURNAL_ENTRIES");
  prkvt_ctx c = small.ctx();
  make_in(c, "SYSTEM.t");
  prkvt_watch slow = 0, other = 0;
  ASSERT_EQ(prkvt_watch_open(c, "SYSTEM.t", PRKVT_WATCH_SUBTREE, &slow), 0u);
  ASSERT_EQ(prkvt_watch_open(c, "SYSTEM", PRKVT_WATCH_SUBTREE, &other), 0u);
  // More than a store trims at once (the SQLite store every 256 entries).
  ASSERT_EQ(prkvt_begin_batch(c), 0u);
  for (int i = 0; i < 300; ++i) set_in(c, "SYSTEM.t", std::to_string(i));
  ASSERT_EQ(prkvt_end_batch(c), 0u);
  prkvt_event e[8];
  uint32_t n = 8;
  ASSERT_EQ(prkvt_watch_next(c, slow, e, &n, kPatienceMs), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(of(e[0]), (event{PRKVT_EVENT_RESYNC, "SYSTEM.t", ""}));
  EXPECT_EQ(e[0].seq, 0u);
  EXPECT_STREQ(e[0].writer, "");
  EXPECT_TRUE(quiet_for(c, slow, 0)) << "one resync, then nothing missed";
  set_in(c, "SYSTEM.t", "after");
  EXPECT_EQ(kinds_and_names(collect(c, slow, 1, 300)),
            (std::vector<event>{{PRKVT_EVENT_CHANGED, "SYSTEM.t", ""}}));
  n = 8;
  ASSERT_EQ(prkvt_watch_next(c, other, e, &n, kPatienceMs), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(of(e[0]), (event{PRKVT_EVENT_RESYNC, "SYSTEM", ""}));
  EXPECT_TRUE(quiet_for(c, other, 0));

  std::vector<std::string> values;
  struct reader {
    int count = 0;
  } r;
  ASSERT_EQ(prkvt_read_log(
                c, "SYSTEM.t", 0, 0, 0,
                [](void *arg, const prkvt_event *) {
                  ++static_cast<reader *>(arg)->count;
                  return 0;
                },
                &r),
            0u);
  EXPECT_LT(r.count, 300) << "the kept entries only";
  EXPECT_GE(r.count, 1);
  prkvt_watch_close(c, slow);
  prkvt_watch_close(c, other);
}

// The history: oldest first, the newest `limit`, since a time, a key alone
// or with its sub-tree, every key, and a reader that stops.
TEST_P(Watches, TheHistoryGivesWhatTheWatchesSaw) {
  make("SYSTEM.h");
  make("SYSTEM.h.a");
  set("SYSTEM.h.a", "2");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t middle = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  set("SYSTEM.h", "3");
  make("SYSTEM.h.b");
  make("SYSTEM.other");
  struct read {
    const char *key;
    int flags;
    int64_t since;
    uint32_t limit;
    std::vector<std::string> want;  // kind letter and name
  };
  const read cases[] = {
      {"SYSTEM.h",
       PRKVT_WATCH_SUBTREE,
       0,
       0,
       {"1 SYSTEM.h", "1 SYSTEM.h.a", "2 SYSTEM.h.a", "2 SYSTEM.h", "1 SYSTEM.h.b"}},
      {"SYSTEM.h", 0, 0, 0, {"1 SYSTEM.h", "2 SYSTEM.h"}},
      {"SYSTEM.h", PRKVT_WATCH_SUBTREE, 0, 2, {"2 SYSTEM.h", "1 SYSTEM.h.b"}},
      {"SYSTEM.h", PRKVT_WATCH_SUBTREE, middle, 0, {"2 SYSTEM.h", "1 SYSTEM.h.b"}},
      {"SYSTEM.h.a", 0, middle, 0, {}},
      {"SYSTEM.h.nothing", 0, 0, 0, {}},
      {nullptr, 0, middle, 0, {"2 SYSTEM.h", "1 SYSTEM.h.b", "1 SYSTEM.other"}},
      {nullptr, 0, 0, 1, {"1 SYSTEM.other"}},
  };
  struct sink {
    std::vector<std::string> got;
    size_t stop_after = 0;
  };
  auto fn = [](void *arg, const prkvt_event *e) {
    auto *s = static_cast<sink *>(arg);
    s->got.push_back(std::to_string(e->kind) + " " + e->key);
    EXPECT_STREQ(e->writer, kvt::testing::process_user().c_str());
    return s->got.size() == s->stop_after ? 1 : 0;
  };
  for (const auto &c : cases) {
    sink s;
    EXPECT_EQ(prkvt_read_log(ctx, c.key, c.flags, c.since, c.limit, fn, &s), 0u) << last_error(ctx);
    EXPECT_EQ(s.got, c.want) << (c.key ? c.key : "(all)") << " since " << c.since << " limit "
                             << c.limit;
  }
  sink stop;
  stop.stop_after = 2;
  EXPECT_EQ(prkvt_read_log(ctx, "SYSTEM.h", PRKVT_WATCH_SUBTREE, 0, 0, fn, &stop), 0u);
  EXPECT_EQ(stop.got.size(), 2u) << "the reader ended it";
}

// Rights, as an unprivileged user: opening needs read (and enumerate for a
// sub-tree) on the key or its nearest existing ancestor; events and history
// entries of a key whose parent the caller may not enumerate are withheld,
// and a move out of or into such a part is a delete or a create. The
// history names the user of each change. The checks run in a child that
// makes the keys as root, then becomes nobody on the same context.
TEST_P(Watches, RightsWithholdWhatTheCallerMayNotSee) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a second user";
  const std::string location = store.file();
  const bool share = !is_memory() && location.rfind("zk://", 0) != 0;
  std::string failures = kvt::testing::child_failures(
      [&]() -> std::string {
        std::string out;
        prkvt_ctx c = open_ctx(location);
        if (!c) return "no context\n";
        prkvt_key top = 0, k = 0;
        prkvt_open_key(c, &top, "SYSTEM");
        const sec_attr all = security("kvt-other-user", "kvt-other-group", 63, 63, 63);
        // hidden: writable by all, but none may read or list it.
        const sec_attr hidden = security("kvt-other-user", "kvt-other-group", 60, 60, 60);
        const sec_attr unlisted = security("kvt-other-user", "kvt-other-group", 61, 61, 61);
        prkvt_set_key_security(c, top, all);
        const std::pair<const char *, sec_attr> keys[] = {
            {"SYSTEM.r", all},          {"SYSTEM.r.open", all},     {"SYSTEM.r.hidden", hidden},
            {"SYSTEM.r.hidden.k", all}, {"SYSTEM.r.hidden.m", all}, {"SYSTEM.r.unlisted", unlisted},
            {"SYSTEM.noread", hidden},
        };
        for (const auto &[name, sec] : keys) {
          if (prkvt_create_key(c, top, name, sec, &k, nullptr) != 0) out += "cannot make\n";
          prkvt_close_key(c, k);
        }
        passwd *nobody = getpwnam("nobody");
        group *nogroup = nobody ? getgrgid(nobody->pw_gid) : nullptr;
        // A store file is shared with nobody's group, so that the context
        // can open more connections to it as nobody.
        if (share && (!nogroup || prkvt_share_store(c, nogroup->gr_name, 0) != 0))
          return out + "cannot share the store: " + last_error(c) + "\n";
        if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0)
          return out + "cannot become nobody\n";
        struct opening {
          const char *key;
          int flags;
          prkvt_rc want;
        };
        const opening openings[] = {
            {"SYSTEM.r", PRKVT_WATCH_SUBTREE, PRKVT_OK},
            {"SYSTEM.r.missing.deeper", PRKVT_WATCH_SUBTREE, PRKVT_OK},
            {"SYSTEM.r.hidden", 0, PRKVT_E_ACCESS},
            {"SYSTEM.r.hidden.none", 0, PRKVT_E_ACCESS},
            {"SYSTEM.r.unlisted", 0, PRKVT_OK},
            {"SYSTEM.r.unlisted", PRKVT_WATCH_SUBTREE, PRKVT_E_ACCESS},
            {"SYSTEM.noread.x", 0, PRKVT_E_ACCESS},
        };
        prkvt_watch w = 0, x = 0;
        for (const auto &o : openings) {
          prkvt_rc rc = prkvt_watch_open(c, o.key, o.flags, &x);
          if (rc != o.want) out += std::string("open ") + o.key + ": " + std::to_string(rc) + "\n";
          if (rc == 0) prkvt_watch_close(c, x);
          auto none = [](void *, const prkvt_event *) { return 0; };
          rc = prkvt_read_log(c, o.key, o.flags, 0, 0, none, nullptr);
          if (rc != o.want) out += std::string("log ") + o.key + ": " + std::to_string(rc) + "\n";
        }
        if (prkvt_watch_open(c, "SYSTEM.r", PRKVT_WATCH_SUBTREE, &w) != 0)
          return out + "cannot watch\n";
        auto write = [&](const char *name) {
          prkvt_key key = 0;
          if (prkvt_open_key(c, &key, name) != 0 || prkvt_set_value(c, key, 3, "n", 2) != 0)
            out += std::string("cannot write ") + name + ": " + last_error(c) + "\n";
          prkvt_close_key(c, key);
        };
        write("SYSTEM.r.hidden.k");  // withheld
        write("SYSTEM.r.hidden");    // its parent SYSTEM.r is listed
        write("SYSTEM.r.open");
        prkvt_key from = 0, to = 0, moved = 0;
        prkvt_open_key(c, &from, "SYSTEM.r.hidden.k");
        prkvt_open_key(c, &to, "SYSTEM.r.open");
        if (prkvt_move_key(c, from, to, "k", &moved, 0) != 0) out += "move in failed\n";
        prkvt_close_key(c, moved);
        prkvt_close_key(c, from);
        prkvt_open_key(c, &from, "SYSTEM.r.open");
        prkvt_open_key(c, &to, "SYSTEM.r.hidden");
        if (prkvt_move_key(c, from, to, "o", &moved, 0) != 0) out += "move out failed\n";
        prkvt_close_key(c, moved);
        prkvt_close_key(c, from);
        prkvt_close_key(c, to);
        const std::vector<event> want = {
            {PRKVT_EVENT_CHANGED, "SYSTEM.r.hidden", ""},
            {PRKVT_EVENT_CHANGED, "SYSTEM.r.open", ""},
            {PRKVT_EVENT_CREATED, "SYSTEM.r.open.k", ""},
            {PRKVT_EVENT_DELETED, "SYSTEM.r.open", ""},
        };
        std::vector<event> got = kinds_and_names(collect(c, w, want.size(), 500));
        if (got != want) out += "events: " + ::testing::PrintToString(got) + "\n";
        std::vector<std::string> history;
        prkvt_read_log(
            c, "SYSTEM.r", PRKVT_WATCH_SUBTREE, 0, 0,
            [](void *arg, const prkvt_event *e) {
              static_cast<std::vector<std::string> *>(arg)->push_back(
                  std::to_string(e->kind) + " " + e->key + " " + e->writer);
              return 0;
            },
            &history);
        const std::string me = nobody->pw_name;
        const std::vector<std::string> want_history = {
            "1 SYSTEM.r root",          "1 SYSTEM.r.open root",    "1 SYSTEM.r.hidden root",
            "1 SYSTEM.r.unlisted root", "2 SYSTEM.r.hidden " + me, "2 SYSTEM.r.open " + me,
            "1 SYSTEM.r.open.k " + me,  "3 SYSTEM.r.open " + me,
        };
        if (history != want_history) out += "history: " + ::testing::PrintToString(history) + "\n";
        prkvt_watch_close(c, w);
        prkvt_terminate(c);
        return out;
      },
      "child died\n");
  EXPECT_EQ(failures, "");
}

// Changes by two users, each in a process of its own (the second one the
// kvt command run as nobody): the watcher and the history name each.
TEST_P(Watches, EachChangeNamesItsUser) {
  if (is_memory()) GTEST_SKIP() << "the in-memory store lives in one process";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  passwd *nobody = getpwnam("nobody");
  group *nogroup = nobody ? getgrgid(nobody->pw_gid) : nullptr;
  ASSERT_NE(nogroup, nullptr);
  make("SYSTEM.u");
  prkvt_key u;
  ASSERT_EQ(prkvt_open_key(ctx, &u, "SYSTEM.u"), 0u);
  ASSERT_EQ(
      prkvt_set_key_security(ctx, u, security("kvt-other-user", "kvt-other-group", 63, 63, 63)),
      0u);
  prkvt_close_key(ctx, u);
  if (store.file().rfind("zk://", 0) != 0) {  // a zk:// store needs no sharing
    ASSERT_EQ(prkvt_share_store(ctx, nogroup->gr_name, 0), 0u) << last_error(ctx);
  }
  prkvt_watch w = watch("SYSTEM.u", PRKVT_WATCH_SUBTREE);
  kvt::testing::temp_dir programs;
  namespace fs = std::filesystem;
  fs::permissions(programs.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string kvt = kvt::testing::copy_for_others(KVT_COMMAND, programs.path());
  auto as_nobody = [&](const std::string &words) {
    std::string command = "setpriv --reuid=nobody --regid=" + std::string(nogroup->gr_name) +
                          " --clear-groups " + kvt + " --registry " + store.file() + " " + words +
                          " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    EXPECT_EQ(status, 0) << command << ": " << out;
  };
  as_nobody("create SYSTEM.u.theirs");
  as_nobody("set SYSTEM.u.theirs value");
  set("SYSTEM.u.theirs", "mine");
  const std::string me = kvt::testing::process_user(), them = nobody->pw_name;
  const std::vector<std::string> want = {"1 SYSTEM.u.theirs " + them, "2 SYSTEM.u.theirs " + them,
                                         "2 SYSTEM.u.theirs " + me};
  std::vector<std::string> seen;
  for (const auto &e : collect(ctx, w, want.size()))
    seen.push_back(std::to_string(e.kind) + " " + e.key + " " + e.writer);
  EXPECT_EQ(seen, want) << "the watcher";
  std::vector<std::string> history;
  ASSERT_EQ(prkvt_read_log(
                ctx, "SYSTEM.u", PRKVT_WATCH_SUBTREE, 0, 3,
                [](void *arg, const prkvt_event *e) {
                  static_cast<std::vector<std::string> *>(arg)->push_back(
                      std::to_string(e->kind) + " " + e->key + " " + e->writer);
                  return 0;
                },
                &history),
            0u);
  EXPECT_EQ(history, want) << "the history";
  prkvt_watch_close(ctx, w);
}

// A context opened read-only on a store file that keeps reading (past the
// few reads of a short command, after which it opens the wal-index watch
// and its read cache) reads each value that another process (kvt) sets
// next, as it does before.
TEST(ReadOnlyReader, FollowsTheCommitsOfAnotherProcessAsItKeepsReading) {
  kvt::testing::temp_dir dir;
  const std::string file = dir.path() + "/registry.db";
  auto kvt_set = [&](const std::string &value) {
    std::string command =
        std::string(KVT_COMMAND) + " --registry " + file + " set SYSTEM.ro.k " + value + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  };
  kvt_set("v0");
  prkvt_ctx ctx = 0;
  char text[PRKVT_ERROR_TEXT] = {};
  uint64_t len = sizeof text;
  ASSERT_EQ(prkvt_open_ctx(&ctx, file.c_str(), -1, text, &len, PRKVT_OPEN_READ_ONLY), 0u) << text;
  auto value = [&] {
    prkvt_key k = 0;
    if (prkvt_open_key(ctx, &k, "SYSTEM.ro.k") != 0) return std::string("<missing>");
    char buf[64] = {};
    int32_t type = 0;
    uint32_t size = sizeof buf;
    prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf, &size);
    prkvt_close_key(ctx, k);
    return rc ? std::string("<error>") : std::string(buf);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(value(), "v" + std::to_string(round)) << i;
    kvt_set("v" + std::to_string(round + 1));
    EXPECT_EQ(value(), "v" + std::to_string(round + 1)) << "after round " << round;
  }
  EXPECT_EQ(prkvt_terminate(ctx), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Watches, ::testing::ValuesIn(kvt::testing::backends()),
                         [](const auto &param_info) { return param_info.param.name; });

}  // namespace
