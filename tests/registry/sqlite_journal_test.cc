// The SQLite store's change journal, through the store interface: what each
// write journals and who made it, what a failed run or scope leaves (none of
// its rows), group commit, the journal of a format-2 file after its
// migration, trimming, and the change signal.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "registry/journal.h"
#include "registry/store.h"
#include "support/sqlite_file.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

// A slow disk for the writer children: each sync of the process waits this
// long first (SQLite syncs its log with fdatasync).
std::atomic<int> g_sync_delay_ms{0};

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  if (int ms = g_sync_delay_ms.load()) usleep(static_cast<useconds_t>(ms) * 1000);
  return real(fd);
}

namespace {

using kvt::registry::change;
using kvt::registry::change_signal;
using kvt::registry::journal_query;
using kvt::registry::key_record;
using kvt::registry::store;
using kvt::registry::store_error;
using kvt::registry::transaction;
using kvt::registry::writer_guard;
using kvt::testing::query;
using kvt::testing::sql;
using kvt::testing::temp_dir;

// The records the tests write: root's, 63/63/3.
sec_attr owner() { return kvt::testing::security("root", "root"); }

std::unique_ptr<store> open(const std::string &file) {
  return kvt::registry::open_store(file, owner());
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<change> journal(store &s, const journal_query &q = {}, bool *trimmed = nullptr) {
  bool t = false;
  auto rows = s.get(store::read, [&](transaction &x) { return x.journal(q, &t); });
  if (trimmed) *trimmed = t;
  return rows;
}

uint64_t head(store &s) {
  return s.get(store::read, [](transaction &x) { return x.journal_head(); });
}

key_record find(transaction &t, const std::string &path) {
  auto k = t.find(path, false);
  if (!k) throw std::runtime_error("no key " + path);
  return *k;
}

key_record make(transaction &t, const std::string &path, const char *value = nullptr) {
  std::string_view v = value ? value : "";
  return t.insert(find(t, std::string(kvt::registry::parent_path(path))), path, owner(), 3,
                  value ? &v : nullptr);
}

// "kind path[>new_path] writer" of each row.
std::string describe(const std::vector<change> &rows) {
  std::string out;
  for (const change &c : rows) {
    if (!out.empty()) out += ", ";
    out += std::to_string(c.kind) + " " + c.path;
    if (!c.new_path.empty()) out += ">" + c.new_path;
    out += " " + c.writer;
  }
  return out;
}

// Each write method journals one row of its own, with the writer and the
// time, in the order of the writes.
TEST(SqliteJournal, EachWriteJournalsItsChange) {
  temp_dir dir;
  auto s = open(dir.path() + "/registry.db");
  EXPECT_EQ(head(*s), 0u) << "a new store's journal is empty";
  struct {
    const char *label;
    std::function<void(transaction &)> write;
    const char *want;  // as describe() gives it
  } steps[] = {
      {"insert", [](transaction &t) { make(t, "SYSTEM.a"); }, "1 SYSTEM.a alice"},
      {"insert with a value", [](transaction &t) { make(t, "SYSTEM.a.b", "x"); },
       "1 SYSTEM.a.b bob"},
      {"set_value", [](transaction &t) { t.set_value(find(t, "SYSTEM.a.b"), 3, "y"); },
       "2 SYSTEM.a.b carol"},
      {"set_security", [](transaction &t) { t.set_security(find(t, "SYSTEM.a"), owner()); },
       "5 SYSTEM.a dave"},
      {"move of a sub-tree",
       [](transaction &t) { t.move(find(t, "SYSTEM.a"), find(t, "SYSTEM"), "SYSTEM.c"); },
       "4 SYSTEM.a>SYSTEM.c erin"},
      {"remove_subtree", [](transaction &t) { t.remove_subtree(find(t, "SYSTEM.c")); },
       "3 SYSTEM.c frank"},
  };
  const char *writers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
  uint64_t last = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    int64_t before = now_ms();
    {
      writer_guard as(writers[i]);
      s->run(store::write, steps[i].write);
    }
    int64_t after = now_ms();
    journal_query q;
    q.after = last;
    bool trimmed = true;
    auto rows = journal(*s, q, &trimmed);
    EXPECT_FALSE(trimmed) << steps[i].label;
    EXPECT_EQ(describe(rows), steps[i].want) << steps[i].label;
    if (rows.size() != 1) continue;
    EXPECT_GT(rows[0].seq, last) << steps[i].label;
    EXPECT_GE(rows[0].time_ms, before) << steps[i].label;
    EXPECT_LE(rows[0].time_ms, after) << steps[i].label;
    EXPECT_EQ(head(*s), rows[0].seq) << steps[i].label;
    last = rows[0].seq;
  }

  // Queries over that history.
  auto ask = [](const char *key, bool subtree, size_t limit, bool newest, uint64_t after = 0,
                int64_t since_ms = 0) {
    journal_query q;
    q.key = key;
    q.subtree = subtree;
    q.limit = limit;
    q.newest = newest;
    q.after = after;
    q.since_ms = since_ms;
    return q;
  };
  struct {
    const char *label;
    journal_query q;
    const char *want;
  } queries[] = {
      {"one key alone", ask("SYSTEM.a", false, 100, false),
       "1 SYSTEM.a alice, 5 SYSTEM.a dave, 4 SYSTEM.a>SYSTEM.c erin"},
      {"a key with its sub-tree", ask("SYSTEM.a", true, 100, false),
       "1 SYSTEM.a alice, 1 SYSTEM.a.b bob, 2 SYSTEM.a.b carol, 5 SYSTEM.a dave, "
       "4 SYSTEM.a>SYSTEM.c erin"},
      {"below a moved and deleted key", ask("SYSTEM.c.b", false, 100, false),
       "4 SYSTEM.a>SYSTEM.c erin, 3 SYSTEM.c frank"},
      {"the oldest two", ask("", false, 2, false), "1 SYSTEM.a alice, 1 SYSTEM.a.b bob"},
      {"the newest two", ask("", false, 2, true), "4 SYSTEM.a>SYSTEM.c erin, 3 SYSTEM.c frank"},
      {"the newest of a key", ask("SYSTEM.a.b", false, 1, true), "4 SYSTEM.a>SYSTEM.c erin"},
      {"after a position", ask("", false, 100, false, last - 1), "3 SYSTEM.c frank"},
      {"since a time to come", ask("", false, 100, false, 0, now_ms() + 60000), ""},
      {"none asked for", ask("", false, 0, false), ""},
  };
  for (const auto &c : queries) EXPECT_EQ(describe(journal(*s, c.q)), c.want) << c.label;
}

// A run that fails leaves no row, inside a scope or a group commit as alone;
// the runs that succeed keep theirs, each with its own writer.
TEST(SqliteJournal, FailedRunsLeaveNoRows) {
  temp_dir dir;
  auto s = open(dir.path() + "/registry.db");
  auto fails = [](transaction &t) {
    make(t, "SYSTEM.doomed");
    throw std::runtime_error("fn failed");
  };
  EXPECT_THROW(s->run(store::write, fails), std::runtime_error);
  EXPECT_EQ(head(*s), 0u) << "a failed write alone";

  s->begin_scope();
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.x"); });
  EXPECT_THROW(s->run(store::write, fails), std::runtime_error);
  s->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.x"), 3, "v"); });
  s->end_scope();
  EXPECT_EQ(describe(journal(*s)), "1 SYSTEM.x , 2 SYSTEM.x ") << "a scope with a failed run";

  uint64_t before = head(*s);
  s->begin_scope();
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.abandoned"); });
  s->abandon_scope();
  EXPECT_EQ(head(*s), before) << "an abandoned scope";

  // Threads writing at once share commits; every third write fails.
  constexpr int kThreads = 6, kWrites = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      writer_guard as("user" + std::to_string(i));
      for (int j = 0; j < kWrites; ++j) {
        std::string path = "SYSTEM.t" + std::to_string(i) + "k" + std::to_string(j);
        try {
          s->run(store::write, [&](transaction &t) {
            make(t, path);
            if (j % 3 == 2) throw std::runtime_error("fn failed");
          });
        } catch (const std::runtime_error &) {
        }
      }
    });
  for (auto &t : threads) t.join();
  journal_query q;
  q.after = before;
  auto rows = journal(*s, q);
  std::vector<std::string> got, want;
  for (const change &c : rows) got.push_back(c.path + " " + c.writer);
  for (int i = 0; i < kThreads; ++i)
    for (int j = 0; j < kWrites; ++j)
      if (j % 3 != 2)
        want.push_back("SYSTEM.t" + std::to_string(i) + "k" + std::to_string(j) + " user" +
                       std::to_string(i));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].seq, rows[i - 1].seq);
}

// A store file as format 2 wrote it.
constexpr const char *kFormat2 = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE kvt_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE kvt_keys(
  path BLOB PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  parent INTEGER NOT NULL,
  user_perm INTEGER NOT NULL,
  group_perm INTEGER NOT NULL,
  other_perm INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  group_name TEXT NOT NULL,
  vtype INTEGER NOT NULL DEFAULT 0,
  value BLOB) WITHOUT ROWID;
CREATE INDEX kvt_keys_parent ON kvt_keys(parent, path);
INSERT INTO kvt_meta VALUES('format', 'kvt-registry'), ('version', '2'), ('next_id', '8');
INSERT INTO kvt_keys VALUES(CAST('SYSTEM' AS BLOB), 1, 0, 63, 63, 3, 'root', 'root', 0, NULL);
INSERT INTO kvt_keys VALUES(CAST('SYSTEM.app' AS BLOB), 5, 1, 63, 63, 3, 'root', 'root', 3,
                            CAST('one' AS BLOB));
)sql";

// A format-2 file gains the journal when it is opened, in one transaction:
// its keys stay, its journal begins empty; a migration that fails leaves the
// file as it was.
TEST(SqliteJournal, FormatTwoGainsTheJournal) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  sql(file, kFormat2);
  {
    auto s = open(file);
    EXPECT_EQ(query(file, "SELECT value FROM kvt_meta WHERE name = 'version'"), 3);
    EXPECT_EQ(head(*s), 0u);
    auto app = s->get(store::read, [](transaction &t) { return t.find("SYSTEM.app", true); });
    ASSERT_TRUE(app);
    EXPECT_EQ(app->id, 5u);
    EXPECT_EQ(app->value, "one");
    s->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.app"), 3, "two"); });
    EXPECT_EQ(describe(journal(*s)), "2 SYSTEM.app ");
    EXPECT_EQ(head(*s), 1u);
  }

  // In the way of the migration: a table of that name already there.
  std::string stuck = dir.path() + "/stuck.db";
  sql(stuck, kFormat2);
  sql(stuck, "CREATE TABLE kvt_journal(x); INSERT INTO kvt_journal VALUES(1)");
  try {
    open(stuck);
    ADD_FAILURE() << "a migration that cannot be made";
  } catch (const store_error &e) {
    EXPECT_EQ(e.code, uint32_t{PRKVT_E_OPEN}) << e.message;
  }
  EXPECT_EQ(query(stuck, "SELECT value FROM kvt_meta WHERE name = 'version'"), 2);
  EXPECT_EQ(query(stuck, "SELECT count(*) FROM kvt_meta WHERE name = 'journal_trimmed'"), 0);
  EXPECT_EQ(query(stuck, "SELECT count(*) FROM kvt_keys"), 2);
}

// Opening a store of the current format takes no write lock: it opens while
// another connection holds it.
TEST(SqliteJournal, OpeningTheCurrentFormatNeedsNoWriteLock) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  open(file);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto s = open(file);
  EXPECT_EQ(head(*s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A read that mixes cached keys and the journal sees one state, after
// another store object (its own cache) wrote.
TEST(SqliteJournal, ReadsOfTheJournalFollowOtherWriters) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  auto reader = open(file);
  auto writer = open(file);
  for (int i = 0; i < 3; ++i) {
    std::string path = "SYSTEM.k" + std::to_string(i);
    reader->run(store::read, [&](transaction &t) { t.find(path, false); });  // cached: absent
    writer->run(store::write, [&](transaction &t) { make(t, path); });
    bool seen = false;
    uint64_t at = 0;
    reader->run(store::read, [&](transaction &t) {
      seen = t.find(path, false).has_value();
      at = t.journal_head();
    });
    EXPECT_TRUE(seen) << path;
    EXPECT_EQ(at, head(*writer)) << path;
  }
}

// The environment variable set for the life of the object.
class scoped_env {
 public:
  scoped_env(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~scoped_env() { unsetenv(name_); }
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

 private:
  const char *name_;
};

int64_t rows(const std::string &file) { return query(file, "SELECT count(*) FROM kvt_journal"); }

// Trimming by count: the writer whose rows pass a multiple of a quarter of
// the count kept (at most 256) trims, not every writer; a reader whose
// position was trimmed past is told, one whose next row is still there is
// not.
TEST(SqliteJournal, TrimmedByCountAndSlowReadersAreTold) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  scoped_env entries("KVT_JOURNAL_ENTRIES", "100");
  auto s = open(file);
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.k"); });
  s->begin_scope();
  for (int i = 1; i < 300; ++i)
    s->run(store::write,
           [&](transaction &t) { t.set_value(find(t, "SYSTEM.k"), 3, std::to_string(i)); });
  s->end_scope();
  EXPECT_EQ(head(*s), 300u);
  EXPECT_EQ(rows(file), 100);
  EXPECT_EQ(query(file, "SELECT value FROM kvt_meta WHERE name = 'journal_trimmed'"), 200);
  struct {
    uint64_t position;
    bool trimmed;
    size_t rows;
  } readers[] = {
      {0, true, 100}, {5, true, 100}, {199, true, 100}, {200, false, 100}, {297, false, 3}};
  for (const auto &r : readers) {
    journal_query q;
    q.after = r.position;
    bool trimmed = !r.trimmed;
    auto got = journal(*s, q, &trimmed);
    EXPECT_EQ(trimmed, r.trimmed) << "a reader at " << r.position;
    EXPECT_EQ(got.size(), r.rows) << "a reader at " << r.position;
    if (!got.empty()) {
      EXPECT_EQ(got.back().seq, 300u);
    }
  }
  // The next writes trim nothing until seq 325, a multiple of 25.
  for (int i = 0; i < 24; ++i)
    s->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.k"), 3, "x"); });
  EXPECT_EQ(rows(file), 124);
  s->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.k"), 3, "x"); });
  EXPECT_EQ(rows(file), 100);
  // Another store object trims in its first write.
  for (int i = 0; i < 5; ++i)
    s->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.k"), 3, "x"); });
  EXPECT_EQ(rows(file), 105);
  auto other = open(file);
  other->run(store::write, [](transaction &t) { t.set_value(find(t, "SYSTEM.k"), 3, "y"); });
  EXPECT_EQ(rows(file), 100);
  EXPECT_EQ(head(*s), 331u);
}

// A write transaction's own rows are not committed: its reads of the
// journal (a call scope's) leave them out.
TEST(SqliteJournal, AScopeDoesNotSeeItsOwnRows) {
  temp_dir dir;
  auto s = open(dir.path() + "/registry.db");
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.before"); });
  s->begin_scope();
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.inside"); });
  EXPECT_EQ(head(*s), 1u);
  EXPECT_EQ(describe(journal(*s)), "1 SYSTEM.before ");
  s->end_scope();
  EXPECT_EQ(describe(journal(*s)), "1 SYSTEM.before , 1 SYSTEM.inside ");
}

// Trimming by age: rows older than the days kept go at the next trim; seqs
// go on from the newest, never given again.
TEST(SqliteJournal, TrimmedByAge) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  scoped_env days("KVT_JOURNAL_DAYS", "1");
  {
    auto s = open(file);
    for (int i = 0; i < 6; ++i)
      s->run(store::write, [&](transaction &t) { make(t, "SYSTEM.k" + std::to_string(i)); });
  }
  // The first four two days old, the others an hour old.
  sql(file,
      "UPDATE kvt_journal SET time_ms = time_ms - 172800000 WHERE seq <= 4;"
      "UPDATE kvt_journal SET time_ms = time_ms - 3600000 WHERE seq > 4");
  {
    auto s = open(file);
    s->run(store::write, [](transaction &t) { make(t, "SYSTEM.k6"); });
    EXPECT_EQ(describe(journal(*s)), "1 SYSTEM.k4 , 1 SYSTEM.k5 , 1 SYSTEM.k6 ");
  }
  sql(file, "UPDATE kvt_journal SET time_ms = time_ms - 172800000");
  auto s = open(file);
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.k7"); });
  auto left = journal(*s);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].seq, 8u);
  EXPECT_EQ(query(file, "SELECT value FROM kvt_meta WHERE name = 'journal_trimmed'"), 7);
}

// The settings are whole numbers from 1 up; anything else fails the open.
TEST(SqliteJournal, TrimSettingsAreChecked) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  open(file);
  for (const char *name : {"KVT_JOURNAL_ENTRIES", "KVT_JOURNAL_DAYS"})
    for (const char *value : {"0", "-3", "ten", "5x", "99999999999999"}) {
      scoped_env bad(name, value);
      try {
        open(file);
        ADD_FAILURE() << name << "=" << value;
      } catch (const store_error &e) {
        EXPECT_EQ(e.code, uint32_t{PRKVT_E_OPEN}) << name << "=" << value;
        EXPECT_NE(e.message.find(name), std::string::npos) << e.message;
      }
    }
  scoped_env empty("KVT_JOURNAL_DAYS", "");
  EXPECT_NO_THROW(open(file)) << "empty: the default";
}

// This program run again as a child: a writer, or a watcher.
std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A writer in a process of its own: creates SYSTEM.<key> as "child", its
// syncs slowed by delay_ms.
kvt::testing::subprocess writer_child(const std::string &file, const std::string &key,
                                      int delay_ms) {
  std::string exe = self(), delay = std::to_string(delay_ms);
  return kvt::testing::subprocess([&] {
    execl(exe.c_str(), exe.c_str(), "--write", file.c_str(), key.c_str(), delay.c_str(), nullptr);
    return 127;
  });
}

int child_write(const std::string &file, const std::string &key, int delay_ms) {
  try {
    auto s = open(file);
    g_sync_delay_ms = delay_ms;
    writer_guard as("child");
    s->run(store::write, [&](transaction &t) { make(t, "SYSTEM." + key); });
    return 0;
  } catch (const store_error &e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  }
}

// Waits on the signal (reading the journal only when it fires) until the
// journal holds a row for path after position *seen, for up to 20 s.
// Gives the number of times the signal fired until then, 0 when the row
// was not seen.
int wait_for(store &s, change_signal &signal, uint64_t *seen, const std::string &path) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::seconds(20);
  int fired = 0;
  while (clock::now() < deadline) {
    pollfd p{signal.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ++fired;
    signal.drain();
    journal_query q;
    q.after = *seen;
    for (const change &c : journal(s, q)) {
      *seen = c.seq;
      if (c.path == path) return fired;
    }
  }
  return 0;
}

// The signal fires for a commit of another process once the commit can be
// read, also when its sync is slow (its frames in the log well before the
// wal-index says the commit is there): never before, so one firing shows
// it.
TEST(SqliteJournal, SignalFiresForCommitsOfOtherProcesses) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  auto s = open(file);
  struct {
    const char *label;
    int sync_delay_ms;
  } cases[] = {{"a prompt commit", 0}, {"a commit whose sync is slow", 300}};
  int n = 0;
  for (const auto &c : cases)
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.label);
      auto signal = s->watch_changes();
      uint64_t seen = head(*s);
      std::string key = "k" + std::to_string(n++);
      auto writer = writer_child(file, key, c.sync_delay_ms);
      EXPECT_EQ(wait_for(*s, *signal, &seen, "SYSTEM." + key), 1);
      int status = 0;
      ASSERT_TRUE(writer.wait(&status));
      ASSERT_EQ(status, 0);
    }
}

// A watcher leaves no read transaction open and takes no lock: a writer's
// checkpoint empties the whole log with the signal open, and the signal
// still fires for the log written anew.
TEST(SqliteJournal, SignalHoldsOffNoWriter) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  auto s = open(file);
  auto signal = s->watch_changes();
  uint64_t seen = 0;
  s->run(store::write, [](transaction &t) { make(t, "SYSTEM.a"); });
  ASSERT_GT(wait_for(*s, *signal, &seen, "SYSTEM.a"), 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM kvt_keys", nullptr, nullptr, nullptr),
            SQLITE_OK);
  int log = -1, done = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u) << "the log was emptied";
  auto writer = writer_child(file, "b", 0);
  EXPECT_GT(wait_for(*s, *signal, &seen, "SYSTEM.b"), 0);
  int status = 0;
  EXPECT_TRUE(writer.wait(&status));
}

// Another user who may only read the store watches it: nobody, in a process
// of its own, is woken once by root's commit and reads who made it.
TEST(SqliteJournal, AnotherUserWatchesAStoreItMayOnlyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  auto s = open(file);
  // The program and the platform library where nobody can run them.
  namespace fs = std::filesystem;
  fs::copy_file(self(), dir.path() + "/watcher");
  fs::copy_file(KVT_PLATFORM_LIBRARY, dir.path() + "/" KVT_PLATFORM_SONAME);
  chmod(dir.path().c_str(), 0755);
  for (const char *f : {"/watcher", "/" KVT_PLATFORM_SONAME}) chmod((dir.path() + f).c_str(), 0755);
  for (const char *suffix : {"", "-wal", "-shm"}) chmod((file + suffix).c_str(), 0644);
  std::string exe = dir.path() + "/watcher", libs = "LD_LIBRARY_PATH=" + dir.path();
  auto watcher = kvt::testing::subprocess::piped([&](int out) {
    dup2(out, 1);
    execl("/usr/bin/env", "env", libs.c_str(), "setpriv", "--reuid=nobody", "--regid=nogroup",
          "--clear-groups", exe.c_str(), "--watch", file.c_str(), "SYSTEM.by-root", nullptr);
    return 127;
  });
  // Its signal is open once it says so.
  std::string line;
  for (char ch; line.find('\n') == std::string::npos && read(watcher.out(), &ch, 1) == 1;)
    line += ch;
  ASSERT_EQ(line, "watching\n");
  {
    writer_guard as("root");
    s->run(store::write, [](transaction &t) { make(t, "SYSTEM.by-root"); });
  }
  int status = 0;
  std::string rest;
  ASSERT_TRUE(watcher.wait(&status, &rest));
  // Woken once: it reads the wal-index of root's store through its own
  // read-only mapping, as root's watchers do.
  EXPECT_EQ(rest, "seen SYSTEM.by-root by root, woken 1 time\n");
  EXPECT_EQ(status, 0);
}

// What a store's files hold, and when they were last changed.
std::string snapshot(const std::string &file) {
  std::string out;
  for (const char *suffix : {"", "-wal", "-shm"}) {
    std::string f = file + suffix;
    struct stat st {};
    if (stat(f.c_str(), &st) != 0) {
      out += std::string(suffix) + ": none\n";
      continue;
    }
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out += std::string(suffix) + ": " + std::to_string(st.st_size) + " bytes, changed at " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
           ", hash " + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
  }
  return out;
}

// A store opened only to read writes nothing in its files, whether it is
// the only one open or not, and still reads what other processes commit.
TEST(SqliteJournal, OpenedOnlyToReadWritesNothing) {
  temp_dir dir;
  std::string file = dir.path() + "/registry.db";
  {
    auto s = open(file);
    s->run(store::write, [](transaction &t) { make(t, "SYSTEM.k", "v"); });
  }
  kvt::registry::open_options reading;
  reading.create = false;
  reading.read_only = true;
  std::string before = snapshot(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change would show in the times
  {
    auto s = kvt::registry::open_store(file, owner(), reading);
    auto k = s->get(store::read, [](transaction &t) { return t.find("SYSTEM.k", true); });
    ASSERT_TRUE(k);
    EXPECT_EQ(k->value, "v");
    EXPECT_EQ(describe(journal(*s)), "1 SYSTEM.k ");
    EXPECT_THROW(s->run(store::write, [](transaction &t) { make(t, "SYSTEM.no"); }), store_error);
  }
  EXPECT_EQ(snapshot(file), before);

  // Another process writes while the store is open only to read.
  auto s = kvt::registry::open_store(file, owner(), reading);
  auto writer = writer_child(file, "later", 0);
  int status = 0;
  ASSERT_TRUE(writer.wait(&status));
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(s->get(store::read, [](transaction &t) { return t.find("SYSTEM.later", false); }));
  EXPECT_EQ(head(*s), 2u);
}

int child_watch(const std::string &file, const std::string &path) {
  try {
    kvt::registry::open_options existing;
    existing.create = false;
    auto s = kvt::registry::open_store(file, owner(), existing);
    auto signal = s->watch_changes();
    uint64_t seen = head(*s);
    std::printf("watching\n");
    std::fflush(stdout);
    int fired = wait_for(*s, *signal, &seen, path);
    if (fired == 0) return 2;
    journal_query q;
    q.key = path;
    auto rows = journal(*s, q);
    if (rows.empty()) return 3;
    std::printf("seen %s by %s, woken %d time%s\n", rows.back().path.c_str(),
                rows.back().writer.c_str(), fired, fired == 1 ? "" : "s");
    return 0;
  } catch (const store_error &e) {
    std::printf("%s\n", e.message.c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0)
    return child_write(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "--watch") == 0) return child_watch(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
