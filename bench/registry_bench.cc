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
#include <random>
#include <stdexcept>
#include <string>

#include "platform/prkvt.h"

namespace {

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

  explicit fixture(int b) : buckets(b) {
    char name[] = "/tmp/kvt-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) throw std::runtime_error(text);
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec("PRAGMA synchronous=FULL");
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt *ins = prepare(
        "INSERT INTO kvt_keys(parent, name, user_perm, group_perm, other_perm, user_name, "
        "group_name, vtype, value) VALUES(?1, ?2, 63, 63, 3, 'root', 'root', 3, ?3)");
    for (int i = 0; i < buckets; ++i) {
      bind_insert(ins, 1, "b" + std::to_string(i), "bucket");
      int64_t bucket = sqlite3_last_insert_rowid(db);
      for (int j = 0; j < 1000; ++j) bind_insert(ins, bucket, "k" + std::to_string(j), "value");
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
  }
  ~fixture() {
    sqlite3_close_v2(db);
    prkvt_terminate(ctx);
    std::filesystem::remove_all(dir);
  }
  void exec(const char *sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db, sql);
    return s;
  }
  void bind_insert(sqlite3_stmt *s, int64_t parent, const std::string &name, const char *value) {
    sqlite3_bind_int64(s, 1, parent);
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, value, static_cast<int>(std::strlen(value) + 1), SQLITE_STATIC);
    check(sqlite3_step(s), db, "insert");
    sqlite3_reset(s);
  }
  std::string random_key(std::mt19937 &rng) {
    return "SYSTEM.b" + std::to_string(rng() % buckets) + ".k" + std::to_string(rng() % 1000);
  }
};

fixture &shared(int buckets) {
  static std::map<int, std::unique_ptr<fixture>> fixtures;
  auto &f = fixtures[buckets];
  if (!f) f = std::make_unique<fixture>(buckets);
  return *f;
}

// The bare equivalent of open + get + close: the walk by components in one
// read transaction, then the row read by id.
struct bare_reader {
  fixture &f;
  sqlite3_stmt *begin = f.prepare("BEGIN");
  sqlite3_stmt *commit = f.prepare("COMMIT");
  sqlite3_stmt *child = f.prepare("SELECT id FROM kvt_keys WHERE parent = ?1 AND name = ?2");
  sqlite3_stmt *row = f.prepare(
      "SELECT parent, name, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
      "value IS NOT NULL, value FROM kvt_keys WHERE id = ?1");
  ~bare_reader() {
    for (auto *s : {begin, commit, child, row}) sqlite3_finalize(s);
  }
  void step(sqlite3_stmt *s) {
    check(sqlite3_step(s), f.db, "step");
    sqlite3_reset(s);
  }
  int64_t lookup(const std::string &name) {
    step(begin);
    int64_t id = 0;
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
      sqlite3_bind_int64(child, 1, id);
      sqlite3_bind_text(child, 2, part.c_str(), static_cast<int>(part.size()), SQLITE_STATIC);
      if (sqlite3_step(child) != SQLITE_ROW) throw std::runtime_error("missing " + name);
      id = sqlite3_column_int64(child, 0);
      sqlite3_reset(child);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    step(commit);
    return id;
  }
  size_t read(int64_t id, char *buf, size_t cap) {
    sqlite3_bind_int64(row, 1, id);
    if (sqlite3_step(row) != SQLITE_ROW) throw std::runtime_error("no row");
    size_t n = static_cast<size_t>(sqlite3_column_bytes(row, 9));
    if (n <= cap) std::memcpy(buf, sqlite3_column_blob(row, 9), n);
    sqlite3_reset(row);
    return n;
  }
};

void BM_Client_OpenGetClose(benchmark::State &state) {
  fixture &f = shared(static_cast<int>(state.range(0)));
  std::mt19937 rng(42);
  char buf[1024];
  for (auto _ : state) {
    std::string name = f.random_key(rng);
    prkvt_key k;
    if (prkvt_open_key(f.ctx, &k, name.c_str()) != 0) state.SkipWithError("open");
    int32_t type = 3;
    uint32_t size = sizeof buf;
    if (prkvt_get_value(f.ctx, k, &type, buf, &size) != 0) state.SkipWithError("get");
    prkvt_close_key(f.ctx, k);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["keys"] = static_cast<double>(f.buckets) * 1000;
}

void BM_Sqlite_OpenGetClose(benchmark::State &state) {
  fixture &f = shared(static_cast<int>(state.range(0)));
  bare_reader bare{f};
  std::mt19937 rng(42);
  char buf[1024];
  for (auto _ : state) {
    std::string name = f.random_key(rng);
    benchmark::DoNotOptimize(bare.read(bare.lookup(name), buf, sizeof buf));
  }
  state.counters["keys"] = static_cast<double>(f.buckets) * 1000;
}

void BM_Client_SetValue(benchmark::State &state) {
  fixture &f = shared(100);
  prkvt_key k;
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
  int64_t id = bare.lookup("SYSTEM.b7.k7");
  sqlite3_stmt *begin = f.prepare("BEGIN IMMEDIATE");
  sqlite3_stmt *commit = f.prepare("COMMIT");
  sqlite3_stmt *update = f.prepare("UPDATE kvt_keys SET vtype = ?2, value = ?3 WHERE id = ?1");
  int i = 0;
  char buf[1024];
  for (auto _ : state) {
    std::string v = "value " + std::to_string(i++);
    bare.step(begin);
    bare.read(id, buf, sizeof buf);  // the row the rights are read from
    sqlite3_bind_int64(update, 1, id);
    sqlite3_bind_int(update, 2, 3);
    sqlite3_bind_blob(update, 3, v.c_str(), static_cast<int>(v.size() + 1), SQLITE_STATIC);
    bare.step(update);
    bare.step(commit);
  }
  for (auto *s : {begin, commit, update}) sqlite3_finalize(s);
}

// A key with `n` sub-keys, made once through the client.
prkvt_key wide_key(fixture &f, int n) {
  static std::map<int, prkvt_key> made;
  if (made.count(n)) return made[n];
  prkvt_key system, wide;
  prkvt_open_key(f.ctx, &system, "SYSTEM");
  sec_attr s{63, 63, 3, "root", "root"};
  std::string name = "wide" + std::to_string(n);
  prkvt_create_key(f.ctx, system, name.c_str(), s, &wide, nullptr);
  f.exec("BEGIN IMMEDIATE");
  sqlite3_stmt *ins = f.prepare(
      "INSERT INTO kvt_keys(parent, name, user_perm, group_perm, other_perm, user_name, "
      "group_name) SELECT id, ?2, 63, 63, 3, 'root', 'root' FROM kvt_keys WHERE parent = "
      "(SELECT id FROM kvt_keys WHERE parent = 0 AND name = 'SYSTEM') AND name = ?1");
  for (int i = 0; i < n; ++i) {
    std::string sub = "s" + std::to_string(i);
    sqlite3_bind_text(ins, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, sub.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), f.db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  f.exec("COMMIT");
  prkvt_close_key(f.ctx, system);
  return made[n] = wide;
}

void BM_Client_Enumerate(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  prkvt_key wide = wide_key(f, n);
  char name[265];
  for (auto _ : state) {
    int count = 0;
    uint32_t len = sizeof name;
    int32_t remaining;
    while (prkvt_enum_subkey(f.ctx, wide, name, &len, &remaining) == 0) {
      ++count;
      len = sizeof name;
    }
    if (count != n) state.SkipWithError("count");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Sqlite_Enumerate(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  wide_key(f, n);
  bare_reader bare{f};
  int64_t id = bare.lookup("SYSTEM.wide" + std::to_string(n));
  sqlite3_stmt *names = f.prepare("SELECT name FROM kvt_keys WHERE parent = ?1 ORDER BY name");
  char name[265];
  for (auto _ : state) {
    int count = 0;
    sqlite3_bind_int64(names, 1, id);
    while (sqlite3_step(names) == SQLITE_ROW) {
      std::memcpy(name, sqlite3_column_text(names, 0),
                  static_cast<size_t>(sqlite3_column_bytes(names, 0)) + 1);
      ++count;
    }
    sqlite3_reset(names);
    if (count != n) state.SkipWithError("count");
  }
  sqlite3_finalize(names);
  state.SetItemsProcessed(state.iterations() * n);
}

// A tree of n keys (a root with n - 1 sub-keys) to be deleted.
int64_t make_tree(fixture &f, int n) {
  f.exec("BEGIN IMMEDIATE");
  sqlite3_stmt *ins = f.prepare(
      "INSERT INTO kvt_keys(parent, name, user_perm, group_perm, other_perm, user_name, "
      "group_name) VALUES(?1, ?2, 63, 63, 3, 'root', 'root')");
  sqlite3_stmt *sys = f.prepare("SELECT id FROM kvt_keys WHERE parent = 0 AND name = 'SYSTEM'");
  sqlite3_step(sys);
  int64_t system = sqlite3_column_int64(sys, 0);
  sqlite3_finalize(sys);
  auto insert = [&](int64_t parent, const std::string &name) {
    sqlite3_bind_int64(ins, 1, parent);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), f.db, "insert");
    sqlite3_reset(ins);
    return sqlite3_last_insert_rowid(f.db);
  };
  int64_t root = insert(system, "doomed");
  for (int i = 1; i < n; ++i) insert(root, "d" + std::to_string(i));
  sqlite3_finalize(ins);
  f.exec("COMMIT");
  return root;
}

void BM_Client_DeleteRecursive(benchmark::State &state) {
  fixture &f = shared(100);
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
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
  sqlite3_stmt *walk = f.prepare(
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM kvt_keys k JOIN t ON "
      "k.parent = t.id) SELECT k.id, k.user_perm, k.group_perm, k.other_perm, k.user_name, "
      "k.group_name FROM t JOIN kvt_keys k ON k.id = t.id");
  sqlite3_stmt *del = f.prepare(
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM kvt_keys k JOIN t ON "
      "k.parent = t.id) DELETE FROM kvt_keys WHERE id IN (SELECT id FROM t)");
  for (auto _ : state) {
    state.PauseTiming();
    int64_t root = make_tree(f, n);
    state.ResumeTiming();
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_int64(walk, 1, root);
    while (sqlite3_step(walk) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int(walk, 1));
    sqlite3_reset(walk);
    sqlite3_bind_int64(del, 1, root);
    check(sqlite3_step(del), f.db, "delete");
    sqlite3_reset(del);
    check(sqlite3_step(commit), f.db, "commit");
    sqlite3_reset(commit);
  }
  for (auto *s : {begin, commit, walk, del}) sqlite3_finalize(s);
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_Client_OpenGetClose)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Sqlite_OpenGetClose)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Client_SetValue);
BENCHMARK(BM_Sqlite_SetValue);
BENCHMARK(BM_Client_Enumerate)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Enumerate)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Client_DeleteRecursive)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Sqlite_DeleteRecursive)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
