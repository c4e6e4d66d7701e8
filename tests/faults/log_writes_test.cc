// The store's writes to its log (registry/sqlite/log_vfs.h), counted below
// it by the fault shim: a commit's frames reach the file in one write just
// before its sync; a transaction too large for SQLite's page cache writes
// frames before its commit and reads them back; gathering is only turned on
// for a connection whose every commit syncs the log, on a file whose sync
// is not padded. What was written is read by connections of their own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "faults/fault_vfs.h"
#include "registry/sqlite/log_vfs.h"
#include "support/temp_store.h"

namespace {

using namespace kvt::faults;
using kvt::registry::gather_log_writes;
using kvt::registry::log_vfs_name;
using kvt::testing::last_error;

// One statement's first column of its first row, as text ("" for none).
std::string first(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_blob(s, 0))
    out.assign(static_cast<const char *>(sqlite3_column_blob(s, 0)),
               static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  sqlite3_finalize(s);
  return out;
}

void exec(sqlite3 *db, const std::string &sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
}

// The file read by a plain connection of its own (the default VFS).
std::string read_alone(const std::string &file, const std::string &sql) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string out = first(db, sql);
  sqlite3_close(db);
  return out;
}

prkvt_rc set(prkvt_ctx ctx, const char *name, const std::string &value) {
  prkvt_key k = 0;
  prkvt_rc rc = prkvt_open_key(ctx, &k, name);
  if (rc == PRKVT_E_NO_KEY) {
    prkvt_key system = 0;
    prkvt_open_key(ctx, &system, "SYSTEM");
    rc = prkvt_create_key(ctx, system, name + 7, kvt::testing::own_security(), &k, nullptr);
    prkvt_close_key(ctx, system);
  }
  if (rc != 0) return rc;
  rc = prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
  prkvt_close_key(ctx, k);
  return rc;
}

TEST(LogWrites, ACommitWritesItsFramesOnceBeforeItsSync) {
  install();
  kvt::testing::temp_store store;
  prkvt_ctx ctx = store.ctx();
  ASSERT_EQ(set(ctx, "SYSTEM.k", "first"), 0u) << last_error(ctx);
  constexpr int kSets = 20;
  reset_counts();
  for (int i = 0; i < kSets; ++i)
    ASSERT_EQ(set(ctx, "SYSTEM.k", "value " + std::to_string(i)), 0u) << last_error(ctx);
  // Each commit: the key's page and the journal's, two frames, one write.
  EXPECT_EQ(calls(io::write), uint64_t{kSets});
  EXPECT_EQ(calls(io::sync), uint64_t{kSets});
  EXPECT_EQ(
      read_alone(store.file(), "SELECT value FROM kvt_keys WHERE path = CAST('SYSTEM.k' AS BLOB)"),
      std::string("value 19\0", 9));

  reset_counts();
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(set(ctx, ("SYSTEM.s" + std::to_string(i)).c_str(), "v"), 0u) << last_error(ctx);
  EXPECT_EQ(calls(io::write), 0u) << "nothing written before the scope's commit";
  ASSERT_EQ(prkvt_end_batch(ctx), 0u) << last_error(ctx);
  EXPECT_EQ(calls(io::write), 1u);
  EXPECT_EQ(read_alone(store.file(),
                       "SELECT count(*) FROM kvt_keys WHERE CAST(path AS TEXT) LIKE 'SYSTEM.s%'"),
            "20");
}

// With a page cache of 8 pages, 400 rows of 3,000 bytes spill to the log
// all the time before the commit; every row is read back in the
// transaction (many from frames still gathered), then by another
// connection after the commit.
TEST(LogWrites, FramesWrittenBeforeTheCommitAreReadBackAndKept) {
  install();
  kvt::testing::temp_dir dir;
  std::string file = dir.path() + "/spill.db";
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            log_vfs_name()),
            SQLITE_OK);
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=8");
  exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  exec(db, "BEGIN IMMEDIATE");
  ASSERT_TRUE(gather_log_writes(db));
  reset_counts();
  constexpr int kRows = 400;
  auto value = [](int i) { return std::to_string(i) + std::string(3000, 'a' + i % 26); };
  for (int i = 0; i < kRows; ++i)
    exec(db, "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + value(i) + "')");
  EXPECT_GT(calls(io::write), 0u) << "the page cache spilled to the log";
  EXPECT_EQ(calls(io::sync), 0u);
  for (int i = kRows - 1; i >= 0; --i)
    ASSERT_TRUE(first(db, "SELECT v FROM t WHERE k = " + std::to_string(i)) == value(i))
        << "row " << i << " inside the transaction";
  exec(db, "COMMIT");
  sqlite3_close(db);
  for (int i = 0; i < kRows; i += 37)
    EXPECT_TRUE(read_alone(file, "SELECT v FROM t WHERE k = " + std::to_string(i)) == value(i))
        << "row " << i;
  EXPECT_EQ(read_alone(file, "PRAGMA integrity_check"), "ok");
}

// Gathering is for a connection that syncs the log at every commit, on a
// file whose sync is not padded to a sector (psow).
TEST(LogWrites, GatheringOnlyWhereEveryCommitSyncsUnpadded) {
  install();
  kvt::testing::temp_dir dir;
  struct {
    const char *uri_query;
    const char *synchronous;
    bool gathers;
  } const cases[] = {
      {"", "FULL", true}, {"", "EXTRA", true},        {"", "NORMAL", false},
      {"", "OFF", false}, {"?psow=0", "FULL", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.uri_query) + " synchronous=" + c.synchronous);
    std::string uri = "file:" + dir.path() + "/g" + std::to_string(n++) + ".db" + c.uri_query;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                              log_vfs_name()),
              SQLITE_OK);
    EXPECT_FALSE(gather_log_writes(db)) << "no log open yet";
    exec(db, std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + c.synchronous);
    exec(db, "CREATE TABLE t(v); BEGIN IMMEDIATE");
    EXPECT_EQ(gather_log_writes(db), c.gathers);
    exec(db, "INSERT INTO t VALUES('x'); COMMIT");
    sqlite3_close(db);
  }
  sqlite3 *plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() + "/plain.db").c_str(), &plain,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  exec(plain, "PRAGMA journal_mode=WAL; CREATE TABLE t(v); BEGIN IMMEDIATE");
  EXPECT_FALSE(gather_log_writes(plain)) << "a log not opened through the layer";
  exec(plain, "COMMIT");
  sqlite3_close(plain);
}

}  // namespace
