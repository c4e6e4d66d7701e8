// The registry client next to bare prepared SQLite statements doing the same
// work on the same store file, in the same run. Reported ratios compare a
// client benchmark to its "Sqlite" twin of the same arguments.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/prkvt.h"

namespace {

// Accepts the success codes of sqlite3_step as well as SQLITE_OK, so a query that finds no row
// passes here; callers that need a row must test for SQLITE_ROW themselves.
void check(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A store of `buckets` x 1000 keys below SYSTEM (SYSTEM.b<i>.k<j>), seeded
// directly in one transaction, and a bare connection to it.
struct fixture {
  std::string dir, file;
  sqlite3 *db = nullptr;
  prkvt_ctx ctx = 0;
  int buckets;
  int64_t next_id = 0;

  explicit fixture(int b) : buckets(b) {
    char name[] = "/tmp/kvt-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    // The init call takes no path, so the variable must point at this fixture's file when its
    // context opens; a later fixture overwrites it.
    setenv("KVT_REGISTRY", file.c_str(), 1);
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) throw std::runtime_error(text);
    // The client's init has to come first: the kvt_meta and kvt_keys tables are used below but not
    // created by the bare connection.
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec("PRAGMA synchronous=FULL");
    // Takes the write lock before the id counter is read, so no other connection can hand out the
    // same ids before the new count is committed.
    exec("BEGIN IMMEDIATE");
    next_id = scalar("SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
    sqlite3_stmt *ins = insert_statement();
    for (int i = 0; i < buckets; ++i) {
      // Id 1 is used as the parent of every key directly below SYSTEM. With 100 buckets the two
      // loops use 100 + 100,000 = 100,100 ids.
      int64_t bucket = insert(ins, 1, "SYSTEM.b" + std::to_string(i), "bucket");
      for (int j = 0; j < 1000; ++j)
        insert(ins, bucket, "SYSTEM.b" + std::to_string(i) + ".k" + std::to_string(j), "value");
    }
    sqlite3_finalize(ins);
    // Runs inside the same transaction as the rows, so the counter and the ids in use change
    // together.
    finish_ids();
    exec("COMMIT");
  }
  ~fixture() {
    // Both handles on the store are closed before its files are removed.
    sqlite3_close_v2(db);
    prkvt_terminate(ctx);
    std::filesystem::remove_all(dir);
  }
  void exec(const char *sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  int64_t scalar(const char *sql) {
    sqlite3_stmt *s = prepare(sql);
    check(sqlite3_step(s), db, sql);
    int64_t v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  // The persistent flag tells SQLite that the statement will be kept and reused many times; the
  // caller must finalize it.
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db, sql);
    return s;
  }
  sqlite3_stmt *insert_statement() {
    return prepare(
        "INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, user_name, "
        "group_name, vtype, value) VALUES(?1, ?2, ?3, 63, 63, 3, 'root', 'root', 3, ?4)");
  }
  // Inside a transaction of the bare connection; the id counter is stored
  // by finish_ids().
  int64_t insert(sqlite3_stmt *s, int64_t parent, const std::string &path, const char *value) {
    int64_t id = next_id++;
    // Paths are bound as blobs here and in every lookup. SQLite never treats a blob as equal to a
    // text value, so a text binding would find no row.
    sqlite3_bind_blob(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_bind_int64(s, 3, parent);
    // The value is stored with its terminator, so "value" takes 6 bytes and an empty string 1.
    sqlite3_bind_blob(s, 4, value, static_cast<int>(std::strlen(value) + 1), SQLITE_STATIC);
    check(sqlite3_step(s), db, "insert");
    sqlite3_reset(s);
    return id;
  }
  void finish_ids() {
    std::string sql =
        "UPDATE kvt_meta SET value = '" + std::to_string(next_id) + "' WHERE name = 'next_id'";
    exec(sql.c_str());
  }
  std::string random_key(std::mt19937 &rng) {
    return "SYSTEM.b" + std::to_string(rng() % buckets) + ".k" + std::to_string(rng() % 1000);
  }
};

// Kept per bucket count because the library may call a benchmark function several times; seeding
// then happens once, before a timed loop. The benchmarks that ask for 100 buckets all work on the
// same store.
fixture &shared(int buckets) {
  static std::map<int, std::unique_ptr<fixture>> fixtures;
  auto &f = fixtures[buckets];
  if (!f) f = std::make_unique<fixture>(buckets);
  return *f;
}

// The bare equivalent of open + get + close: the row read by its path, one
// autocommit statement.
struct bare_reader {
  // f must stay declared before row, whose initializer uses it.
  fixture &f;
  sqlite3_stmt *row = f.prepare(
      "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
      "value IS NOT NULL, value FROM kvt_keys WHERE path = ?1");
  ~bare_reader() { sqlite3_finalize(row); }
  // Returns the value's full length even when it exceeds cap, in which case nothing is copied.
  // Column 9 is the value, counting from 0.
  size_t read(const std::string &path, char *buf, size_t cap) {
    sqlite3_bind_blob(row, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    if (sqlite3_step(row) != SQLITE_ROW) throw std::runtime_error("no row " + path);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(row, 9));
    if (n <= cap) std::memcpy(buf, sqlite3_column_blob(row, 9), n);
    // The reset follows the copy because it invalidates the blob pointer. Outside an explicit
    // transaction it also ends the read that the statement opened.
    sqlite3_reset(row);
    return n;
  }
};

void open_get_close(benchmark::State &state, fixture &f, const std::string &name) {
  char buf[1024];
  prkvt_key k;
  if (prkvt_open_key(f.ctx, &k, name.c_str()) != 0) state.SkipWithError("open");
  int32_t type = 3;
  uint32_t size = sizeof buf;
  if (prkvt_get_value(f.ctx, k, &type, buf, &size) != 0) state.SkipWithError("get");
  prkvt_close_key(f.ctx, k);
  benchmark::DoNotOptimize(buf);
}

// Any of the store's keys: for large stores most reads miss the cache.
void BM_Client_OpenGetClose(benchmark::State &state) {
  fixture &f = shared(static_cast<int>(state.range(0)));
  // The bare twin uses the same fixed seed, so both draw the same sequence of keys.
  std::mt19937 rng(42);
  for (auto _ : state) open_get_close(state, f, f.random_key(rng));
  state.counters["keys"] = static_cast<double>(f.buckets) * 1000;
}

// 1,000 keys of the store read again and again: the cache serves them.
void BM_Client_OpenGetCloseHot(benchmark::State &state) {
  fixture &f = shared(static_cast<int>(state.range(0)));
  std::mt19937 rng(7);
  std::vector<std::string> hot;
  // Drawn with repeats, so the set holds at most 1,000 different keys. The names are made before
  // the timed loop, unlike in the benchmark above.
  for (int i = 0; i < 1000; ++i) hot.push_back(f.random_key(rng));
  size_t i = 0;
  for (auto _ : state) open_get_close(state, f, hot[i++ % hot.size()]);
  state.counters["keys"] = static_cast<double>(f.buckets) * 1000;
}

void BM_Sqlite_OpenGetClose(benchmark::State &state) {
  fixture &f = shared(static_cast<int>(state.range(0)));
  bare_reader bare{f};
  std::mt19937 rng(42);
  char buf[1024];
  for (auto _ : state) benchmark::DoNotOptimize(bare.read(f.random_key(rng), buf, sizeof buf));
  state.counters["keys"] = static_cast<double>(f.buckets) * 1000;
}

void BM_Client_SetValue(benchmark::State &state) {
  fixture &f = shared(100);
  prkvt_key k;
  // The key stays open across iterations, so only the set call and the making of the string are
  // timed. The key exists, as 100 buckets run from b0 to b99 and their keys from k0 to k999.
  prkvt_open_key(f.ctx, &k, "SYSTEM.b7.k7");
  int i = 0;
  for (auto _ : state) {
    std::string v = "value " + std::to_string(i++);
    if (prkvt_set_value(f.ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0)
      state.SkipWithError("set");
  }
  prkvt_close_key(f.ctx, k);
}

void BM_Sqlite_SetValue(benchmark::State &state) {
  fixture &f = shared(100);
  bare_reader bare{f};
  sqlite3_stmt *begin = f.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt *commit = f.prepare("COMMIT");
  sqlite3_stmt *update = f.prepare("UPDATE kvt_keys SET vtype = ?2, value = ?3 WHERE path = ?1");
  const std::string path = "SYSTEM.b7.k7";
  int i = 0;
  char buf[1024];
  for (auto _ : state) {
    std::string v = "value " + std::to_string(i++);
    // Each iteration is one full transaction: begin, read the row, update, commit. Every statement
    // is reset after its step so that the next iteration can run it again.
    check(sqlite3_step(begin), f.db, "begin");
    sqlite3_reset(begin);
    bare.read(path, buf, sizeof buf);  // the row the rights are read from
    sqlite3_bind_blob(update, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int(update, 2, 3);
    sqlite3_bind_blob(update, 3, v.c_str(), static_cast<int>(v.size() + 1), SQLITE_STATIC);
    check(sqlite3_step(update), f.db, "update");
    sqlite3_reset(update);
    check(sqlite3_step(commit), f.db, "commit");
    sqlite3_reset(commit);
  }
  for (auto *s : {begin, commit, update}) sqlite3_finalize(s);
}

// A key with `n` sub-keys (SYSTEM.wide<n>), seeded directly.
std::string wide_key(fixture &f, int n) {
  // Remembered by n alone and not by fixture, which holds as both callers pass shared(100).
  // Another fixture would be taken to have the key already.
  static std::map<int, bool> made;
  std::string name = "SYSTEM.wide" + std::to_string(n);
  if (made[n]) return name;
  made[n] = true;
  f.exec("BEGIN IMMEDIATE");
  // Read again, because the client may have created keys since and moved the stored counter past
  // the copy in memory.
  f.next_id = f.scalar("SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
  sqlite3_stmt *ins = f.insert_statement();
  int64_t wide = f.insert(ins, 1, name, "");
  for (int i = 0; i < n; ++i) f.insert(ins, wide, name + ".s" + std::to_string(i), "v");
  sqlite3_finalize(ins);
  f.finish_ids();
  f.exec("COMMIT");
  return name;
}

void BM_Client_Enumerate(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  prkvt_key wide;
  // wide_key() is an argument of the call, so the key is seeded and committed before it is opened.
  prkvt_open_key(f.ctx, &wide, wide_key(f, n).c_str());
  char name[265];
  for (auto _ : state) {
    int count = 0;
    uint32_t len = sizeof name;
    int32_t remaining;
    while (prkvt_enum_subkey(f.ctx, wide, name, &len, &remaining) == 0) {
      ++count;
      len = sizeof name;
    }
    // The loop above ends on any nonzero code, so only the count shows whether the listing was
    // complete.
    if (count != n) state.SkipWithError("count");
  }
  prkvt_close_key(f.ctx, wide);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Sqlite_Enumerate(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  std::string path = wide_key(f, n);
  sqlite3_stmt *id = f.prepare("SELECT id FROM kvt_keys WHERE path = ?1");
  sqlite3_stmt *names = f.prepare("SELECT path FROM kvt_keys WHERE parent = ?1 ORDER BY path");
  char name[265];
  for (auto _ : state) {
    sqlite3_bind_blob(id, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    check(sqlite3_step(id), f.db, "id");
    // The id is taken from the row before the reset below, after which the column can no longer be
    // read.
    sqlite3_bind_int64(names, 1, sqlite3_column_int64(id, 0));
    sqlite3_reset(id);
    int count = 0;
    while (sqlite3_step(names) == SQLITE_ROW) {
      // Drops the parent's path and the dot: "SYSTEM.wide10000.s42" has 20 bytes and the parent
      // 16, so len is 20 - 16 - 1 = 3 for "s42".
      size_t len = static_cast<size_t>(sqlite3_column_bytes(names, 0)) - path.size() - 1;
      std::memcpy(name, static_cast<const char *>(sqlite3_column_blob(names, 0)) + path.size() + 1,
                  len);
      name[len] = '\0';
      ++count;
    }
    sqlite3_reset(names);
    if (count != n) state.SkipWithError("count");
  }
  sqlite3_finalize(id);
  sqlite3_finalize(names);
  state.SetItemsProcessed(state.iterations() * n);
}

// A tree of n keys (SYSTEM.doomed with n - 1 sub-keys) to be deleted.
void make_tree(fixture &f, int n) {
  f.exec("BEGIN IMMEDIATE");
  f.next_id = f.scalar("SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
  sqlite3_stmt *ins = f.insert_statement();
  int64_t root = f.insert(ins, 1, "SYSTEM.doomed", "");
  // Starts at 1, since the root is one of the n keys: n = 10,000 gives 9,999 sub-keys.
  for (int i = 1; i < n; ++i) f.insert(ins, root, "SYSTEM.doomed.d" + std::to_string(i), "");
  sqlite3_finalize(ins);
  f.finish_ids();
  f.exec("COMMIT");
}

void BM_Client_DeleteRecursive(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Building the tree and opening its root are not timed. Each iteration needs a new tree, as
    // the one before deleted its own.
    state.PauseTiming();
    make_tree(f, n);
    prkvt_key k;
    prkvt_open_key(f.ctx, &k, "SYSTEM.doomed");
    state.ResumeTiming();
    if (prkvt_delete_key(f.ctx, k, 1) != 0) state.SkipWithError("delete");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Sqlite_DeleteRecursive(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  sqlite3_stmt *begin = f.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt *commit = f.prepare("COMMIT");
  // "/" is the byte after ".", so the open range from "SYSTEM.doomed." to "SYSTEM.doomed/" covers
  // just the paths below the root: SYSTEM.doomed.d5 is in, SYSTEM.doomedx is out. The root itself
  // is matched by the equality.
  const char *where = " FROM kvt_keys WHERE path = ?1 OR (path > ?2 AND path < ?3)";
  sqlite3_stmt *walk = f.prepare(
      (std::string("SELECT id, user_perm, group_perm, other_perm, user_name, group_name") + where)
          .c_str());
  sqlite3_stmt *del = f.prepare((std::string("DELETE") + where).c_str());
  const std::string path = "SYSTEM.doomed", low = path + ".", high = path + "/";
  auto bind = [&](sqlite3_stmt *s) {
    sqlite3_bind_blob(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
  };
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(f, n);
    state.ResumeTiming();
    check(sqlite3_step(begin), f.db, "begin");
    sqlite3_reset(begin);
    // The walk and the delete share one condition and one transaction, so the rows removed are
    // exactly the rows whose permissions were just read.
    bind(walk);
    while (sqlite3_step(walk) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int(walk, 1));
    sqlite3_reset(walk);
    bind(del);
    check(sqlite3_step(del), f.db, "delete");
    sqlite3_reset(del);
    check(sqlite3_step(commit), f.db, "commit");
    sqlite3_reset(commit);
  }
  for (auto *s : {begin, commit, walk, del}) sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * n);
}

// Creating n keys in one call scope (one durable commit), then deleting them.
void BM_Client_CreateInOneScope(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  prkvt_key system;
  prkvt_open_key(f.ctx, &system, "SYSTEM");
  sec_attr s{63, 63, 3, "root", "root"};
  for (auto _ : state) {
    prkvt_begin_batch(f.ctx);
    prkvt_key top, k;
    prkvt_create_key(f.ctx, system, "made", s, &top, nullptr);
    for (int i = 1; i < n; ++i) {
      std::string name = "k" + std::to_string(i);
      if (prkvt_create_n_set_key(f.ctx, top, name.c_str(), s, &k, nullptr, 3, "v", 2) != 0)
        state.SkipWithError("create");
      prkvt_close_key(f.ctx, k);
    }
    // The commit belongs to this call, so its result is checked as well as that of each create.
    if (prkvt_end_batch(f.ctx) != 0) state.SkipWithError("commit");
    state.PauseTiming();
    // top is still open from its creation. Deleting it with everything below lets the next
    // iteration create "made" again, and the pause keeps this out of the result.
    prkvt_delete_key(f.ctx, top, 1);
    state.ResumeTiming();
  }
  prkvt_close_key(f.ctx, system);
  state.SetItemsProcessed(state.iterations() * n);
}

// The same keys made by bare statements in one transaction.
void BM_Sqlite_CreateInOneScope(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  prkvt_key system;
  prkvt_open_key(f.ctx, &system, "SYSTEM");
  sqlite3_stmt *find = f.prepare("SELECT id FROM kvt_keys WHERE path = ?1");
  for (auto _ : state) {
    f.exec("BEGIN IMMEDIATE");
    f.next_id = f.scalar("SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
    sqlite3_stmt *ins = f.insert_statement();
    int64_t top = f.insert(ins, 1, "SYSTEM.made", "");
    for (int i = 1; i < n; ++i) {
      std::string path = "SYSTEM.made.k" + std::to_string(i);
      sqlite3_bind_blob(find, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      // Each path is looked up before it is inserted, and a hit is an error: the keys of the last
      // iteration must be gone.
      if (sqlite3_step(find) == SQLITE_ROW) state.SkipWithError("exists");
      sqlite3_reset(find);
      f.insert(ins, top, path, "v");
    }
    sqlite3_finalize(ins);
    f.finish_ids();
    f.exec("COMMIT");
    state.PauseTiming();
    prkvt_key k;
    prkvt_open_key(f.ctx, &k, "SYSTEM.made");
    prkvt_delete_key(f.ctx, k, 1);
    state.ResumeTiming();
  }
  sqlite3_finalize(find);
  prkvt_close_key(f.ctx, system);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

// The argument is the number of buckets: 1, 100 and 1000 give stores of 1,000, 100,000 and
// 1,000,000 keys.
BENCHMARK(BM_Client_OpenGetCloseHot)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Client_OpenGetClose)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Sqlite_OpenGetClose)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Client_SetValue);
BENCHMARK(BM_Sqlite_SetValue);
BENCHMARK(BM_Client_Enumerate)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Enumerate)->Arg(10000)->Unit(benchmark::kMillisecond);
// The count is fixed because the untimed building of 10,000 keys per iteration does not count
// towards the library's target time; left to choose, it could run far more iterations.
BENCHMARK(BM_Client_DeleteRecursive)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Sqlite_DeleteRecursive)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Client_CreateInOneScope)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sqlite_CreateInOneScope)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
