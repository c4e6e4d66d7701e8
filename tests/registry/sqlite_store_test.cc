// What the SQLite file store adds to the conformance suite: its formats and
// their migration, the file removed or replaced under the process, and the
// durable commits of a call scope.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/sqlite_file.h"
#include "support/sync_counter.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::query;
using kvt::testing::read_file;
using kvt::testing::security;
using kvt::testing::sql;
using kvt::testing::temp_dir;
using kvt::testing::temp_store;
using kvt::testing::value_of;

prkvt_rc init(prkvt_ctx *ctx, std::string *text = nullptr) {
  char buf[1024] = {};
  uint64_t len = sizeof buf;
  prkvt_rc rc = prkvt_init_ext(ctx, -1, buf, &len, 0);
  if (text) *text = buf;
  return rc;
}

prkvt_rc create(prkvt_ctx ctx, prkvt_key parent, const std::string &name, const char *value = "v") {
  sec_attr own = kvt::testing::own_security();
  prkvt_key k = 0;
  prkvt_rc rc = prkvt_create_n_set_key(ctx, parent, name.c_str(), own, &k, nullptr, 3, value,
                                       static_cast<int32_t>(std::strlen(value) + 1));
  if (rc == 0) prkvt_close_key(ctx, k);
  return rc;
}

// A store file as the first format wrote it: keys by parent id and name,
// ids that were SQLite rowids (a gap where keys were deleted).
constexpr const char *kFormat1 = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE kvt_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE kvt_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  user_perm INTEGER NOT NULL,
  group_perm INTEGER NOT NULL,
  other_perm INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  group_name TEXT NOT NULL,
  vtype INTEGER NOT NULL DEFAULT 0,
  value BLOB,
  UNIQUE(parent, name));
INSERT INTO kvt_meta VALUES('format', 'kvt-registry'), ('version', '1');
INSERT INTO kvt_keys VALUES(1, 0, 'SYSTEM', 63, 63, 3, 'root', 'root', 0, NULL);
INSERT INTO kvt_keys VALUES(2, 1, 'app', 63, 61, 1, 'alice', 'staff', 3, CAST('one' || char(0) AS BLOB));
INSERT INTO kvt_keys VALUES(7, 2, 'caf' || char(233), 7, 0, 0, 'bob', '', 5, x'61006200');
INSERT INTO kvt_keys VALUES(9, 2, 'b', 63, 63, 3, 'root', 'root', 0, NULL);
INSERT INTO kvt_keys VALUES(12, 9, 'deep', 63, 63, 3, 'root', 'root', 1, x'01020304');
INSERT INTO kvt_keys VALUES(4, 0, 'OTHER', 63, 63, 3, 'root', 'root', 0, NULL);
)sql";

TEST(SqliteStore, FormatOneIsMigratedInPlace) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  sql(file, kFormat1);
  setenv("KVT_REGISTRY", file.c_str(), 1);
  prkvt_ctx ctx;
  std::string text;
  ASSERT_EQ(init(&ctx, &text), 0u) << text;
  EXPECT_EQ(query(file, "SELECT value FROM kvt_meta WHERE name = 'version'"), 3);
  EXPECT_EQ(query(file, "PRAGMA page_size"), 4096) << "a migrated file keeps its pages";
  EXPECT_EQ(value_of(ctx, "SYSTEM.app"), std::string("one\0", 4));
  EXPECT_EQ(value_of(ctx, "SYSTEM.app.caf\xC3\xA9"), std::string("a\0b\0", 4));
  EXPECT_EQ(value_of(ctx, "SYSTEM.app.b.deep"), "\x01\x02\x03\x04");
  prkvt_key app, other;
  ASSERT_EQ(prkvt_open_key(ctx, &app, "SYSTEM.app"), 0u);
  ASSERT_EQ(prkvt_open_key(ctx, &other, "OTHER"), 0u);
  sec_attr s{};
  ASSERT_EQ(prkvt_get_key_security(ctx, app, &s), 0u);
  sec_attr want = security("alice", "staff", 63, 61, 1);
  EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0);
  std::vector<std::string> names;
  char name[265];
  uint32_t len = sizeof name;
  int32_t remaining;
  while (prkvt_enum_subkey(ctx, app, name, &len, &remaining) == 0) {
    names.push_back(name);
    len = sizeof name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "caf\xC3\xA9"}));
  // New keys take ids above every id the old file had given.
  ASSERT_EQ(create(ctx, app, "new"), 0u) << last_error(ctx);
  EXPECT_GT(query(file, "SELECT id FROM kvt_keys WHERE path = CAST('SYSTEM.app.new' AS BLOB)"), 12);
  prkvt_close_key(ctx, app);
  prkvt_close_key(ctx, other);
  prkvt_terminate(ctx);

  // A second open finds the current format and changes nothing.
  ASSERT_EQ(init(&ctx), 0u);
  EXPECT_EQ(value_of(ctx, "SYSTEM.app.new"), std::string("v\0", 2));
  prkvt_terminate(ctx);
  unsetenv("KVT_REGISTRY");
}

TEST(SqliteStore, NewerFormatIsRefusedAndLeftUnchanged) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  setenv("KVT_REGISTRY", file.c_str(), 1);
  prkvt_ctx ctx;
  ASSERT_EQ(init(&ctx), 0u);
  prkvt_terminate(ctx);
  sql(file, "UPDATE kvt_meta SET value = '4' WHERE name = 'version'");
  std::string before = read_file(file);
  std::string text;
  EXPECT_EQ(init(&ctx, &text), PRKVT_E_FORMAT);
  EXPECT_NE(text.find(file), std::string::npos) << text;
  EXPECT_NE(text.find("newer format"), std::string::npos) << text;
  EXPECT_EQ(read_file(file), before);
  sql(file, "UPDATE kvt_meta SET value = 'two' WHERE name = 'version'");
  EXPECT_EQ(init(&ctx, &text), PRKVT_E_NOT_A_STORE) << text;
  unsetenv("KVT_REGISTRY");
}

// A new store file takes the store's page size, an empty file too; a store
// made with 4,096-byte pages (as every store was before) keeps them, and
// works on with values small and large across reopens.
TEST(SqliteStore, NewFilesTakeSmallPagesAndOthersKeepTheirs) {
  struct {
    const char *what;
    const char *before;  // SQL run on the store once made, or null; "" is an empty file
    int64_t page_size;
  } cases[] = {
      {"a new file", nullptr, 1024},
      {"an empty file", "", 1024},
      {"a store with 4,096-byte pages",
       "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; "
       "PRAGMA journal_mode=WAL",
       4096},
  };
  const std::string large(100000, 'x');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::string file = dir.path() + "/registry.db";
    auto open = [&] {
      prkvt_ctx ctx = 0;
      char text[1024] = {};
      uint64_t len = sizeof text;
      EXPECT_EQ(prkvt_open_ctx(&ctx, file.c_str(), -1, text, &len, 0), 0u) << text;
      return ctx;
    };
    if (c.before && !*c.before) std::ofstream(file).close();
    prkvt_ctx ctx = open();
    if (c.before && *c.before) {
      prkvt_terminate(ctx);
      sql(file, c.before);
      ctx = open();
    }
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(create(ctx, system, "small", "one"), 0u) << last_error(ctx);
    ASSERT_EQ(create(ctx, system, "large", large.c_str()), 0u) << last_error(ctx);
    prkvt_close_key(ctx, system);
    prkvt_terminate(ctx);
    EXPECT_EQ(query(file, "PRAGMA page_size"), c.page_size);
    ctx = open();
    EXPECT_EQ(value_of(ctx, "SYSTEM.small"), std::string("one\0", 4));
    prkvt_key k;
    ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.large"), 0u);
    std::string got(large.size() + 16, '\0');
    int32_t type = 0;
    auto size = static_cast<uint32_t>(got.size());
    ASSERT_EQ(prkvt_get_value(ctx, k, &type, got.data(), &size), 0u) << last_error(ctx);
    got.resize(size);
    EXPECT_EQ(got, large + '\0');
    prkvt_close_key(ctx, k);
    prkvt_terminate(ctx);
    EXPECT_EQ(query(file, "PRAGMA page_size"), c.page_size);
    EXPECT_EQ(
        query(file, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
  }
}

// Writes into a file that nobody will open again are refused; reads go on.
// Where the path names the file again (moved back), writes are taken again.
TEST(SqliteStore, RemovedOrReplacedFileRefusesWrites) {
  using change_fn = void (*)(const std::string &file, const std::string &dir);
  struct {
    const char *label;
    change_fn change;
    change_fn back;  // null: the file is gone for good
  } cases[] = {
      {"removed", [](const std::string &file, const std::string &) { unlink(file.c_str()); },
       nullptr},
      {"replaced",
       [](const std::string &file, const std::string &dir) {
         std::filesystem::copy_file(file, dir + "/copy.db");
         std::filesystem::rename(dir + "/copy.db", file);
       },
       nullptr},
      {"moved away",
       [](const std::string &file, const std::string &dir) {
         std::filesystem::rename(file, dir + "/elsewhere.db");
       },
       [](const std::string &file, const std::string &dir) {
         std::filesystem::rename(dir + "/elsewhere.db", file);
       }},
      {"its directory moved away",
       [](const std::string &, const std::string &dir) {
         std::filesystem::rename(dir, dir + "-away");
       },
       [](const std::string &, const std::string &dir) {
         std::filesystem::rename(dir + "-away", dir);
       }},
  };
  for (const auto &c : cases) {
    temp_store store;
    prkvt_ctx ctx = store.ctx();
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(create(ctx, system, "before"), 0u);
    c.change(store.file(), store.dir());
    EXPECT_EQ(create(ctx, system, "after"), PRKVT_E_STORE_GONE) << c.label;
    std::string text = last_error(ctx);
    EXPECT_NE(text.find(store.file()), std::string::npos) << text;
    EXPECT_NE(text.find("removed or replaced"), std::string::npos) << text;
    EXPECT_EQ(prkvt_set_value(ctx, system, 3, "x", 2), PRKVT_E_STORE_GONE) << c.label;
    ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
    EXPECT_EQ(create(ctx, system, "scoped"), PRKVT_E_STORE_GONE) << c.label;
    EXPECT_EQ(prkvt_end_batch(ctx), 0u);
    EXPECT_EQ(value_of(ctx, "SYSTEM.before"), std::string("v\0", 2)) << c.label;
    if (c.back) {
      c.back(store.file(), store.dir());
      EXPECT_EQ(create(ctx, system, "back"), 0u) << c.label;
      EXPECT_EQ(prkvt_set_value(ctx, system, 3, "x", 2), 0u) << c.label;
    }
    prkvt_close_key(ctx, system);
  }
}

// A value this process set is read from the store's cache under the state
// its commit made: the next open and read of the key step no SQLite
// statement, a grouped commit or one alone, the value set by name or by
// handle. Another program's commit after it (or a commit that wrote more
// than values) sends them to the file again, which they read as it is.
TEST(SqliteStore, AValueSetIsReadFromTheCacheUntilAnotherCommit) {
  for (const char *grouping : {"1", "0"}) {
    SCOPED_TRACE(std::string("KVT_GROUP_COMMIT=") + grouping);
    setenv("KVT_GROUP_COMMIT", grouping, 1);
    temp_store store;
    unsetenv("KVT_GROUP_COMMIT");
    prkvt_ctx ctx = store.ctx();
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(create(ctx, system, "cached", "v"), 0u);
    // The store watches its file (and so keeps a cache) after a few reads.
    for (int i = 0; i < 10; ++i) value_of(ctx, "SYSTEM.cached");
    auto steps_of_read = [&](std::string *value) {
      long before = kvt::testing::sqlite_steps();
      *value = value_of(ctx, "SYSTEM.cached");
      return kvt::testing::sqlite_steps() - before;
    };
    std::string value;
    ASSERT_EQ(prkvt_set_value_by_name(ctx, "SYSTEM.cached", 3, "one", 4), 0u) << last_error(ctx);
    EXPECT_EQ(steps_of_read(&value), 0) << "by name";
    EXPECT_EQ(value, std::string("one\0", 4));
    prkvt_key k;
    ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.cached"), 0u);
    ASSERT_EQ(prkvt_set_value(ctx, k, 5, "a\0b\0\0", 5), 0u) << last_error(ctx);
    ASSERT_EQ(prkvt_close_key(ctx, k), 0u);
    EXPECT_EQ(steps_of_read(&value), 0) << "by handle";
    EXPECT_EQ(value, std::string("a\0b\0\0", 5));

    sql(store.file(),
        "UPDATE kvt_keys SET vtype = 3, value = X'6F7468657200' "
        "WHERE path = CAST('SYSTEM.cached' AS BLOB)");
    EXPECT_GT(steps_of_read(&value), 0) << "another program's commit";
    EXPECT_EQ(value, std::string("other\0", 6));
    ASSERT_EQ(prkvt_set_value_by_name(ctx, "SYSTEM.cached", 3, "two", 4), 0u);
    ASSERT_EQ(create(ctx, system, "cached.sub"), 0u);
    EXPECT_GT(steps_of_read(&value), 0) << "a commit that made a key";
    EXPECT_EQ(value, std::string("two\0", 4));
    prkvt_close_key(ctx, system);
  }
}

// All writes of a scope reach the disk in one durable commit; a commit that
// fails is reported and leaves nothing of the scope.
TEST(SqliteStore, CallScopeCommitsOnce) {
  temp_store store;
  prkvt_ctx ctx = store.ctx();
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
  long before = kvt::testing::syncs();
  ASSERT_EQ(create(ctx, system, "single"), 0u);
  long per_commit = kvt::testing::syncs() - before;
  ASSERT_GE(per_commit, 1);

  before = kvt::testing::syncs();
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(create(ctx, system, "copy.k" + std::to_string(i)), 0u);
  EXPECT_EQ(create(ctx, system, "copy.k3"), PRKVT_E_EXISTS) << "a failure part-way";
  std::thread([&] {
    EXPECT_EQ(value_of(ctx, "SYSTEM.copy.k0"), "<missing>") << "not committed before the end";
  }).join();
  EXPECT_EQ(kvt::testing::syncs(), before) << "nothing durable before the end";
  ASSERT_EQ(prkvt_end_batch(ctx), 0u) << last_error(ctx);
  // One commit: the log's sync, and its header's when it begins the log anew.
  EXPECT_LE(kvt::testing::syncs() - before, per_commit + 1) << "one commit for the whole scope";
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(value_of(ctx, ("SYSTEM.copy.k" + std::to_string(i)).c_str()), std::string("v\0", 2));

  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  ASSERT_EQ(create(ctx, system, "doomed"), 0u);
  kvt::testing::fail_syncs(1);
  EXPECT_EQ(prkvt_end_batch(ctx), PRKVT_E_STORE) << "a commit that fails is a failure";
  kvt::testing::fail_syncs(0);
  EXPECT_EQ(last_error(ctx).rfind("PRKV-2: ", 0), 0u) << last_error(ctx);
  EXPECT_EQ(value_of(ctx, "SYSTEM.doomed"), "<missing>");
  EXPECT_EQ(create(ctx, system, "later"), 0u) << "the store works on";
  prkvt_close_key(ctx, system);
}

// Whether another connection can take the file's write lock at once.
bool write_lock_free(const std::string &file) {
  sqlite3 *db = nullptr;
  sqlite3_open(file.c_str(), &db);
  bool free = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return free;
}

// A scope still open when its context is terminated is rolled back and its
// write lock released, whichever thread holds it; that thread's later calls
// on the context are refused and its end does not disturb the store.
TEST(SqliteStore, TerminateAbandonsOpenScopesOfEveryThread) {
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "the scope in another thread" : "the scope in the same thread");
    temp_store store;
    prkvt_ctx ctx = 0;
    char text[1024] = {};
    uint64_t len = sizeof text;
    ASSERT_EQ(prkvt_open_ctx(&ctx, store.file().c_str(), 0, text, &len, 0), 0u) << text;
    std::mutex m;
    std::condition_variable cv;
    int step = 0;  // 1: the scope holds a write; 2: the context is terminated
    auto in_scope = [&] {
      prkvt_key system;
      EXPECT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
      EXPECT_EQ(prkvt_begin_batch(ctx), 0u);
      EXPECT_EQ(create(ctx, system, "scoped"), 0u) << last_error(ctx);
      EXPECT_FALSE(write_lock_free(store.file())) << "the scope holds the write lock";
      std::unique_lock lock(m);
      step = 1;
      cv.notify_all();
      if (!other_thread) return;
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return step == 2; }));
      EXPECT_EQ(prkvt_end_batch(ctx), PRKVT_E_HANDLE);
      EXPECT_EQ(create(ctx, system, "later"), PRKVT_E_HANDLE);
    };
    std::thread holder;
    if (other_thread)
      holder = std::thread(in_scope);
    else
      in_scope();
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return step == 1; }));
    }
    EXPECT_EQ(prkvt_terminate(ctx), 0u);
    EXPECT_TRUE(write_lock_free(store.file())) << "terminate released the write lock";
    {
      std::lock_guard lock(m);
      step = 2;
      cv.notify_all();
    }
    if (holder.joinable()) holder.join();
    EXPECT_EQ(value_of(store.ctx(), "SYSTEM.scoped"), "<missing>") << "nothing was committed";
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(store.ctx(), &system, "SYSTEM"), 0u);
    EXPECT_EQ(create(store.ctx(), system, "after"), 0u) << last_error(store.ctx());
    // The same thread begins a scope on another context: nothing of the
    // released one is in its way.
    ASSERT_EQ(prkvt_begin_batch(store.ctx()), 0u);
    EXPECT_EQ(create(store.ctx(), system, "next"), 0u);
    EXPECT_EQ(prkvt_end_batch(store.ctx()), 0u);
    EXPECT_EQ(value_of(store.ctx(), "SYSTEM.next"), std::string("v\0", 2));
    prkvt_close_key(store.ctx(), system);
  }
}

// A thread that ends inside its scope commits nothing and keeps no lock.
TEST(SqliteStore, AThreadEndingInsideItsScopeReleasesTheLock) {
  temp_store store;
  std::thread([&] {
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(store.ctx(), &system, "SYSTEM"), 0u);
    ASSERT_EQ(prkvt_begin_batch(store.ctx()), 0u);
    EXPECT_EQ(create(store.ctx(), system, "scoped"), 0u);
    prkvt_close_key(store.ctx(), system);
  }).join();
  EXPECT_TRUE(write_lock_free(store.file()));
  EXPECT_EQ(value_of(store.ctx(), "SYSTEM.scoped"), "<missing>");
}

void shared_commits(const int kThreads) {
  temp_store store;
  prkvt_ctx ctx = store.ctx();
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
  constexpr int kWrites = 20, kGone = 2;
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(create(ctx, system, "k" + std::to_string(i)), 0u);
  // Handles of keys deleted since: their writes fail with PRKVT_E_NO_KEY.
  std::vector<prkvt_key> gone(kGone);
  for (int g = 0; g < kGone; ++g) {
    std::string name = "gone" + std::to_string(g);
    ASSERT_EQ(create(ctx, system, name), 0u);
    ASSERT_EQ(prkvt_open_key(ctx, &gone[g], ("SYSTEM." + name).c_str()), 0u);
    prkvt_key doomed;
    ASSERT_EQ(prkvt_open_key(ctx, &doomed, ("SYSTEM." + name).c_str()), 0u);
    ASSERT_EQ(prkvt_delete_key(ctx, doomed, 0), 0u);
  }
  long before = kvt::testing::syncs();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> problems(kThreads + kGone);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads + kGone; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      }
      const bool failing = i >= kThreads;
      std::string name =
          failing ? "SYSTEM.gone" + std::to_string(i - kThreads) : "SYSTEM.k" + std::to_string(i);
      prkvt_key k = failing ? gone[i - kThreads] : 0;
      if (!failing && prkvt_open_key(ctx, &k, name.c_str()) != 0) problems[i] = "open";
      for (int w = 0; w < kWrites; ++w) {
        std::string v = std::to_string(i) + ":" + std::to_string(w);
        prkvt_rc rc = prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1));
        std::string text = last_error(ctx);
        if (failing) {
          if (rc != PRKVT_E_NO_KEY)
            problems[i] += "a write to a deleted key gave " + std::to_string(rc) + "\n";
          else if (text.find(name) == std::string::npos)
            problems[i] += "its failure's text is not its own: " + text + "\n";
          continue;
        }
        if (rc != 0) problems[i] += "write: " + text + "\n";
        if (rc == 0 && !text.empty())
          problems[i] += "a failure recorded for a write: " + text + "\n";
        if (value_of(ctx, name.c_str()) != std::string(v.c_str(), v.size() + 1))
          problems[i] += "a read after the write missed it\n";
      }
      if (!failing) prkvt_close_key(ctx, k);
    });
  }
  {
    std::lock_guard lock(m);
    go = true;
    cv.notify_all();
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads + kGone; ++i) EXPECT_EQ(problems[i], "") << "thread " << i;
  long commits = kvt::testing::syncs() - before;
  std::cout << kThreads * kWrites << " writes, " << commits << " syncs\n";
  EXPECT_LT(commits, kThreads * kWrites) << "no write shared a commit";
  for (int i = 0; i < kThreads; ++i) {
    std::string last = std::to_string(i) + ":" + std::to_string(kWrites - 1);
    EXPECT_EQ(value_of(ctx, ("SYSTEM.k" + std::to_string(i)).c_str()),
              std::string(last.c_str(), last.size() + 1));
  }
  for (prkvt_key g : gone) prkvt_close_key(ctx, g);
  prkvt_close_key(ctx, system);
}

// Writes of several threads share durable commits: each call returns its own
// result once a commit holds its write (its next read sees it), a write that
// fails fails alone with its own text in its own thread's record (the writes
// of a group run on one thread), and there are fewer commits than writes. 80
// threads are more than a group takes: the rest go on in the next group.
TEST(SqliteStore, ConcurrentWritesShareCommits) {
  for (const int kThreads : {16, 80}) {
    SCOPED_TRACE(std::to_string(kThreads) + " threads");
    shared_commits(kThreads);
  }
}

// Writes of several threads to one key, held back by another connection's
// write lock so that they queue and share a group: a write, a write that
// fails (its key deleted before), the key's delete, its create anew, a write
// by name and another write through a handle, started in that order 20 ms
// apart. Each call's result and the key's final value must be those of the
// calls run one after another in the order they queued: each member finds
// what the members before it wrote, and nothing of what a failed member
// undid. A run whose results fit another order only (a thread that the
// machine's load made late to queue) is run again.
TEST(SqliteStore, WritesOfOneGroupToOneKeySeeEachOther) {
  temp_store store;
  prkvt_ctx ctx = store.ctx();
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
  enum op { write_a, write_gone, remove, make, write_by_name, write_f, ops };
  // The calls one after another in the order `order`: their results and
  // the key's value then.
  auto serial = [](const std::vector<int> &order, std::vector<prkvt_rc> &got) {
    bool first = true, exists = true;  // the key of the handles; a key of the name
    std::string value = "0";
    for (int o : order) {
      const bool write = o == write_a || o == write_f;
      if (write || o == remove) {
        got[o] = first ? PRKVT_OK : PRKVT_E_NO_KEY;
        if (first && write) value = o == write_a ? "a" : "f";
        if (first && o == remove) first = exists = false;
      } else if (o == write_gone) {
        got[o] = PRKVT_E_NO_KEY;
      } else if (o == make) {
        got[o] = exists ? PRKVT_E_EXISTS : PRKVT_OK;
        if (!exists) exists = true, value = "d";
      } else {
        got[o] = exists ? PRKVT_OK : PRKVT_E_NO_KEY;
        if (exists) value = "e";
      }
    }
    return exists ? value + '\0' : std::string("<missing>");
  };
  bool in_order = false;
  for (int attempt = 0; attempt < 5 && !in_order; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string s = "s" + std::to_string(attempt), name = "SYSTEM." + s;
    const std::string gone_name = "SYSTEM.gone" + std::to_string(attempt);
    ASSERT_EQ(create(ctx, system, s, "0"), 0u);
    ASSERT_EQ(create(ctx, system, gone_name.substr(7)), 0u);
    prkvt_key gone, doomed, h[3];
    ASSERT_EQ(prkvt_open_key(ctx, &gone, gone_name.c_str()), 0u);
    ASSERT_EQ(prkvt_open_key(ctx, &doomed, gone_name.c_str()), 0u);
    ASSERT_EQ(prkvt_delete_key(ctx, doomed, 0), 0u);
    for (prkvt_key &k : h) ASSERT_EQ(prkvt_open_key(ctx, &k, name.c_str()), 0u);
    auto set = [&](prkvt_key k, const char *v) {
      return prkvt_set_value(ctx, k, 3, v, static_cast<int32_t>(std::strlen(v) + 1));
    };
    auto call = [&](int o) -> prkvt_rc {
      switch (o) {
        case write_a:
          return set(h[0], "a");
        case write_gone:
          return set(gone, "x");
        case remove:
          return prkvt_delete_key(ctx, h[1], 0);
        case make:
          return create(ctx, system, s, "d");
        case write_by_name:
          return prkvt_set_value_by_name(ctx, name.c_str(), 3, "e", 2);
        default:
          return set(h[2], "f");
      }
    };
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.file().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    long before = kvt::testing::syncs();
    std::vector<prkvt_rc> rc(ops);
    std::vector<std::thread> threads;
    for (int o = 0; o < ops; ++o) {
      threads.emplace_back([&, o] { rc[o] = call(o); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    for (auto &t : threads) t.join();
    long syncs = kvt::testing::syncs() - before;
    sqlite3_close(db);
    const std::string final_value = value_of(ctx, name);
    std::vector<int> order(ops);
    for (int o = 0; o < ops; ++o) order[o] = o;
    std::vector<prkvt_rc> got(ops);
    in_order = serial(order, got) == final_value && got == rc;
    bool matched = in_order;
    while (!matched && std::next_permutation(order.begin(), order.end()))
      matched = serial(order, got) == final_value && got == rc;
    std::string seen;
    for (int o = 0; o < ops; ++o) seen += " " + std::to_string(rc[o]);
    EXPECT_TRUE(matched) << "results" << seen << ", value " << final_value
                         << ": no order of the calls gives them";
    if (in_order) {
      EXPECT_LT(syncs, 4) << "the writes did not share commits";
    }
    for (prkvt_key k : {gone, h[0], h[1], h[2]}) prkvt_close_key(ctx, k);
  }
  EXPECT_TRUE(in_order) << "no run's results were those of the calls in the order they began";
  prkvt_close_key(ctx, system);
}

// A sync that fails fails the commit it belongs to: every write of that
// commit fails, none of them is in the store, and the writes of the other
// commits are. Each thread stops at its first failure, so that the value it
// left is the one of its last write that succeeded. The sync is made to fail
// while 16 threads write, until a commit of several writes has failed.
TEST(SqliteStore, AFailedSharedCommitFailsEachOfItsWritesAlone) {
  temp_store store;
  prkvt_ctx ctx = store.ctx();
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
  constexpr int kThreads = 16;
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(create(ctx, system, "f" + std::to_string(i)), 0u);
  prkvt_close_key(ctx, system);
  int largest = 0;
  for (int attempt = 0; attempt < 20 && largest < 2; ++attempt) {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::vector<std::string> kept(kThreads), problems(kThreads);
    std::vector<std::atomic<int>> failed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        std::string name = "SYSTEM.f" + std::to_string(i);
        prkvt_key k;
        if (prkvt_open_key(ctx, &k, name.c_str()) != 0) {
          problems[i] = "open";
          return;
        }
        kept[i] = value_of(ctx, name.c_str());
        for (int w = 0; w < 2000 && !stop; ++w) {
          std::string v = std::to_string(attempt) + ":" + std::to_string(w);
          v.push_back('\0');
          if (prkvt_set_value(ctx, k, 3, v.data(), static_cast<int32_t>(v.size())) != 0) {
            failed[i] = 1;
            break;
          }
          kept[i] = v;
          ++writes;
        }
        prkvt_close_key(ctx, k);
      });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writes < 4 * kThreads && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kvt::testing::fail_syncs(1);
    while (std::chrono::steady_clock::now() < until) {
      int any = 0;
      for (int i = 0; i < kThreads; ++i) any += failed[i];
      if (any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto &t : threads) t.join();
    kvt::testing::fail_syncs(0);
    int count = 0;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(problems[i], "") << "thread " << i;
      count += failed[i];
      EXPECT_EQ(value_of(ctx, ("SYSTEM.f" + std::to_string(i)).c_str()), kept[i])
          << "thread " << i
          << (failed[i] ? ": its failed write is in the store" : ": its last write is missing");
    }
    largest = std::max(largest, count);
  }
  EXPECT_GE(largest, 2) << "no commit of several writes failed";
}

}  // namespace
