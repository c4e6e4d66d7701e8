// The natives from Java next to sqlite-jdbc (Debian's, over the same system
// SQLite library) reading and writing the same rows of the same store file,
// in the same JVM and the same run: the reads as an autocommit SELECT by the
// primary key, the writes as a durable autocommit UPDATE (WAL,
// synchronous=FULL on both sides). Also the copy of 10,000 keys.
//
// And the C API alone (the BM_Cache_* and BM_Tree_* benchmarks, no JVM)
// next to bare SQLite statements on the same file: random reads of stores
// of 1,000 and 100,000 keys that the cache holds, reads that miss the cache
// against one autocommit point SELECT of the same row, the read of a
// sub-tree against one range SELECT of the same rows, and the copy of
// sub-trees of 10,000 and 100,000 keys. Run them interleaved:
//   store_bench --benchmark_filter='BM_(Cache|Tree)' --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true
// The BM_Group_* benchmarks: durable writes of distinct keys from 1 and 16
// threads of one process, grouped, each alone, and by the bare twin.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_jvm.h"
#include "platform/prkvt.h"

namespace {

constexpr const char *kKey = "SYSTEM.bench.group.value";

struct fixture {
  std::string dir, file;
  std::optional<kvt::bench::java_vm> jvm;
  JNIEnv *env = nullptr;
  jclass bench = nullptr;
  jmethodID get_value = nullptr, select = nullptr, set_value = nullptr, update = nullptr,
            copy = nullptr;
  jstring key = nullptr;

  fixture() {
    char name[] = "/tmp/kvt-store-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    seed();
    jvm.emplace("StoreBench",
                std::vector<std::string>{std::string("-Djava.class.path=") + KVT_BENCH_CLASS_PATH,
                                         std::string("-Dkvt.native.library=") + KVT_NATIVE_LIBRARY,
                                         "-Djava.library.path=" KVT_JNI_PATH});
    env = jvm->env;
    bench = jvm->cls;
    jmethodID set_up = env->GetStaticMethodID(bench, "setUp", "(Ljava/lang/String;)Z");
    jstring path = env->NewStringUTF(file.c_str());
    if (!env->CallStaticBooleanMethod(bench, set_up, path)) fail("set-up");
    check();
    get_value = env->GetStaticMethodID(bench, "getKeyValue", "(Ljava/lang/String;I)V");
    select = env->GetStaticMethodID(bench, "jdbcSelect", "(Ljava/lang/String;I)V");
    set_value = env->GetStaticMethodID(bench, "setKeyValue", "(Ljava/lang/String;I)V");
    update = env->GetStaticMethodID(bench, "jdbcUpdate", "(Ljava/lang/String;I)V");
    copy = env->GetStaticMethodID(bench, "copyRecurse", "(Ljava/lang/String;Ljava/lang/String;)V");
    key = env->NewStringUTF(kKey);
  }
  ~fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The key read and written, and SYSTEM.wide with 10,000 sub-keys.
  void seed() {
    prkvt_ctx ctx;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) fail(text);
    prkvt_key system, k, wide;
    prkvt_open_key(ctx, &system, "SYSTEM");
    sec_attr s{};
    prkvt_get_key_security(ctx, system, &s);
    if (prkvt_create_n_set_key(ctx, system, kKey, s, &k, nullptr, 3, "a value", 8) != 0)
      fail("seed");
    prkvt_close_key(ctx, k);
    prkvt_begin_batch(ctx);
    prkvt_create_key(ctx, system, "wide", s, &wide, nullptr);
    for (int i = 0; i < 10000; ++i) {
      std::string sub = "k" + std::to_string(i);
      if (prkvt_create_n_set_key(ctx, wide, sub.c_str(), s, &k, nullptr, 3, "v", 2) != 0)
        fail("seed the wide key");
      prkvt_close_key(ctx, k);
    }
    if (prkvt_end_batch(ctx) != 0) fail("seed commit");
    prkvt_close_key(ctx, wide);
    prkvt_close_key(ctx, system);
    prkvt_terminate(ctx);
  }

  static void fail(const char *what) { kvt::bench::fail(what); }
  void check() { jvm->check(); }
  template <class... A>
  void java(jmethodID method, A... args) {
    env->CallStaticVoidMethod(bench, method, args...);
    check();
  }
};

fixture &shared() {
  static fixture f;
  return f;
}

constexpr int kReads = 100;
constexpr int kWrites = 10;

void BM_Natives_GetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.get_value, f.key, kReads);
  state.SetItemsProcessed(state.iterations() * kReads);
}

void BM_Jdbc_Select(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.select, f.key, kReads);
  state.SetItemsProcessed(state.iterations() * kReads);
}

void BM_Natives_SetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.set_value, f.key, kWrites);
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_Jdbc_Update(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.update, f.key, kWrites);
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_Natives_CopyRecurse(benchmark::State &state) {
  fixture &f = shared();
  jstring source = f.env->NewStringUTF("SYSTEM.wide");
  jstring dest = f.env->NewStringUTF("SYSTEM.copy");
  for (auto _ : state) f.java(f.copy, source, dest);
  f.env->DeleteLocalRef(source);
  f.env->DeleteLocalRef(dest);
  state.SetItemsProcessed(state.iterations() * 10000);
}

// --- the C API alone -------------------------------------------------------

void check(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A store of n keys below SYSTEM.t (SYSTEM.t.b<i>.k<j>, 1,000 a bucket, a
// value of 16 bytes each), seeded through a bare connection, which stays.
struct native_store {
  std::string dir, file;
  sqlite3 *db = nullptr;
  int keys;

  explicit native_store(int n) : keys(n) {
    char name[] = "/tmp/kvt-store-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    prkvt_ctx ctx = open();
    prkvt_terminate(ctx);
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec("BEGIN IMMEDIATE");
    int64_t id = scalar("SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'");
    sqlite3_stmt *ins = prepare(
        "INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, user_name, "
        "group_name, vtype, value) VALUES(?1, ?2, ?3, 63, 63, 3, 'root', 'root', 3, ?4)");
    auto insert = [&](int64_t parent, const std::string &path) {
      int64_t me = id++;
      sqlite3_bind_blob(ins, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, me);
      sqlite3_bind_int64(ins, 3, parent);
      sqlite3_bind_blob(ins, 4, "a value of 16 b", 16, SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
      return me;
    };
    int64_t top = insert(1, "SYSTEM.t");
    for (int i = 0; i * 1000 < n; ++i) {
      int64_t bucket = insert(top, "SYSTEM.t.b" + std::to_string(i));
      for (int j = 0; j < 1000 && i * 1000 + j < n; ++j) insert(bucket, key(i * 1000 + j));
    }
    sqlite3_finalize(ins);
    std::string next =
        "UPDATE kvt_meta SET value = '" + std::to_string(id) + "' WHERE name = 'next_id'";
    exec(next.c_str());
    exec("COMMIT");
  }
  ~native_store() {
    sqlite3_close_v2(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string key(int i) {
    return "SYSTEM.t.b" + std::to_string(i / 1000) + ".k" + std::to_string(i % 1000);
  }
  prkvt_ctx open() const {
    prkvt_ctx ctx = 0;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_open_ctx(&ctx, file.c_str(), -1, text, &len, 0) != 0) kvt::bench::fail(text);
    return ctx;
  }
  void exec(const char *sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  int64_t scalar(const char *sql) {
    sqlite3_stmt *st = prepare(sql);
    check(sqlite3_step(st), db, sql);
    int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db, sql);
    return st;
  }
};

native_store &native(int keys) {
  static std::map<int, std::unique_ptr<native_store>> stores;
  auto &st = stores[keys];
  if (!st) st = std::make_unique<native_store>(keys);
  return *st;
}

void open_get_close(benchmark::State &state, prkvt_ctx ctx, const std::string &name) {
  char buf[64];
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) state.SkipWithError("open");
  int32_t type = 3;
  uint32_t size = sizeof buf;
  if (prkvt_get_value(ctx, k, &type, buf, &size) != 0) state.SkipWithError("get");
  prkvt_close_key(ctx, k);
  benchmark::DoNotOptimize(buf);
}

// Random reads among all keys of the store, every one of them in the cache
// (read once before): the cost should not grow with the store.
void BM_Cache_RandomRead(benchmark::State &state) {
  native_store &st = native(static_cast<int>(state.range(0)));
  prkvt_ctx ctx = st.open();
  for (int i = 0; i < st.keys; ++i) open_get_close(state, ctx, native_store::key(i));
  std::mt19937 rng(42);
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i)
    names.push_back(native_store::key(static_cast<int>(rng() % st.keys)));
  size_t i = 0;
  for (auto _ : state) open_get_close(state, ctx, names[i++ % names.size()]);
  prkvt_terminate(ctx);
}

// Reads that each miss the cache: every key once, in order, by a context
// that is opened anew (timing paused) once it has read them all.
void BM_Cache_Miss(benchmark::State &state) {
  native_store &st = native(100000);
  prkvt_ctx ctx = st.open();
  int i = 0;
  for (auto _ : state) {
    if (i == st.keys) {
      state.PauseTiming();
      prkvt_terminate(ctx);
      ctx = st.open();
      i = 0;
      state.ResumeTiming();
    }
    open_get_close(state, ctx, native_store::key(i++));
  }
  prkvt_terminate(ctx);
}

// The twin of a miss: the row read by its path, one autocommit statement,
// the same keys in the same order.
// The point SELECT of the row's ten columns (columns: 10), or of the eight a
// key's record needs, the columns a miss reads (columns: 8).
void BM_Cache_SqlitePointSelect(benchmark::State &state) {
  native_store &st = native(100000);
  const bool whole = state.range(0) == 10;
  sqlite3_stmt *row = st.prepare(
      whole ? "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
              "value IS NOT NULL, value FROM kvt_keys WHERE path = ?1"
            : "SELECT id, user_perm, group_perm, other_perm, user_name, group_name, vtype, value "
              "FROM kvt_keys WHERE path = ?1");
  const int value_column = whole ? 9 : 7;
  char buf[64];
  int i = 0;
  for (auto _ : state) {
    if (i == st.keys) i = 0;
    std::string path = native_store::key(i++);
    sqlite3_bind_blob(row, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    if (sqlite3_step(row) != SQLITE_ROW) state.SkipWithError("no row");
    std::memcpy(
        buf, sqlite3_column_blob(row, value_column),
        std::min<size_t>(sizeof buf, static_cast<size_t>(sqlite3_column_bytes(row, value_column))));
    benchmark::DoNotOptimize(buf);
    sqlite3_reset(row);
  }
  sqlite3_finalize(row);
}

// A connection to the store's file opened as the store opens its own: no
// mutex of SQLite's own (the store serialises a connection's use itself),
// the store's VFS (its log layer, registered once the library opened a
// store in this process), extended result codes and the store's pragmas.
sqlite3 *open_as_store(const std::string &file) {
  sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
  while (vfs && std::strncmp(vfs->zName, "kvt-log-", 8) != 0) vfs = vfs->pNext;
  if (!vfs) kvt::bench::fail("the store's VFS is not registered");
  sqlite3 *db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs->zName),
        db, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 30000);
  for (const char *sql : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF",
                          "PRAGMA journal_size_limit=4194304", "PRAGMA temp_store=MEMORY"})
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
  return db;
}

// The miss beside two twins (the eight-column SELECT) in interleaved rounds
// of the same kRound keys, one after the other in turn: one context reads
// every key once (its cache grows as in BM_Cache_Miss), then a new one.
// The first twin's connection is sqlite3_open's (serialized: each call
// takes the connection's mutex); the second is opened as the store opens
// its own (open_as_store), the bare cost of the same statement under the
// store's locking. Counters: the medians of the rounds' ratios (miss over
// each SELECT) and their quartiles; the machine's drifts touch every side
// of a round alike.
void BM_Cache_MissRatio(benchmark::State &state) {
  constexpr int kRound = 500;
  native_store &st = native(100000);
  constexpr const char *kSelect =
      "SELECT id, user_perm, group_perm, other_perm, user_name, group_name, vtype, value "
      "FROM kvt_keys WHERE path = ?1";
  sqlite3_stmt *serialized = st.prepare(kSelect);
  prkvt_ctx ctx = st.open();  // registers the store's VFS
  sqlite3 *as_store_db = open_as_store(st.file);
  sqlite3_stmt *as_store = nullptr;
  check(sqlite3_prepare_v3(as_store_db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &as_store, nullptr),
        as_store_db, kSelect);
  std::vector<std::string> names;
  for (int i = 0; i < st.keys; ++i) names.push_back(native_store::key(i));
  using clock = std::chrono::steady_clock;
  auto misses = [&](int from) {
    auto t0 = clock::now();
    for (int i = from; i < from + kRound; ++i) open_get_close(state, ctx, names[i]);
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  auto selects = [&](sqlite3_stmt *row, int from) {
    char buf[64];
    auto t0 = clock::now();
    for (int i = from; i < from + kRound; ++i) {
      const std::string &path = names[i];
      sqlite3_bind_blob(row, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      if (sqlite3_step(row) != SQLITE_ROW) state.SkipWithError("no row");
      std::memcpy(buf, sqlite3_column_blob(row, 7),
                  std::min<size_t>(sizeof buf, static_cast<size_t>(sqlite3_column_bytes(row, 7))));
      benchmark::DoNotOptimize(buf);
      sqlite3_reset(row);
    }
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  int next = 0;
  size_t round = 0;
  std::vector<double> ratios, ratios_as_store;
  for (auto _ : state) {
    if (next + kRound > st.keys) {
      prkvt_terminate(ctx);
      ctx = st.open();
      next = 0;
    }
    // The three sides in each of their three turns by rotation.
    double t[3];
    for (int k = 0; k < 3; ++k) {
      const size_t side = (round + k) % 3;
      t[side] = side == 0   ? misses(next)
                : side == 1 ? selects(serialized, next)
                            : selects(as_store, next);
    }
    ratios.push_back(t[0] / t[1]);
    ratios_as_store.push_back(t[0] / t[2]);
    next += kRound;
    ++round;
  }
  prkvt_terminate(ctx);
  sqlite3_finalize(serialized);
  sqlite3_finalize(as_store);
  sqlite3_close_v2(as_store_db);
  auto put = [&](std::vector<double> &r, const std::string &name) {
    std::sort(r.begin(), r.end());
    auto at = [&](double q) { return r[static_cast<size_t>(q * (r.size() - 1))]; };
    state.counters[name] = at(0.5);
    state.counters[name + "_p25"] = at(0.25);
    state.counters[name + "_p75"] = at(0.75);
  };
  put(ratios, "ratio");
  put(ratios_as_store, "ratio_as_store");
}

// The sub-tree SYSTEM.t read with its values through prkvt_read_tree.
struct tree_copy {
  std::vector<std::string> names;  // relative to SYSTEM.t
  std::vector<std::string> values;
  std::vector<int32_t> types;
  static int take(void *arg, const prkvt_tree_key *k) {
    auto *c = static_cast<tree_copy *>(arg);
    if (k->depth == 0) return 0;
    c->names.emplace_back(k->name + 9);  // past "SYSTEM.t."
    c->values.emplace_back(static_cast<const char *>(k->value), k->size);
    c->types.push_back(k->type);
    return 0;
  }
};

void BM_Tree_Read(benchmark::State &state) {
  native_store &st = native(static_cast<int>(state.range(0)));
  prkvt_ctx ctx = st.open();
  prkvt_key top;
  if (prkvt_open_key(ctx, &top, "SYSTEM.t") != 0) kvt::bench::fail("open SYSTEM.t");
  for (auto _ : state) {
    size_t n = 0;
    auto count = [](void *arg, const prkvt_tree_key *k) {
      ++*static_cast<size_t *>(arg);
      benchmark::DoNotOptimize(k->value);
      return 0;
    };
    if (prkvt_read_tree(ctx, top, -1, PRKVT_TREE_VALUES, count, &n) != 0)
      state.SkipWithError("read");
    if (n != static_cast<size_t>(st.keys + st.keys / 1000 + 1)) state.SkipWithError("count");
  }
  prkvt_close_key(ctx, top);
  prkvt_terminate(ctx);
  state.SetItemsProcessed(state.iterations() * st.keys);
}

// Its twin: one range SELECT of the same rows, with the same columns.
void BM_Tree_SqliteRangeSelect(benchmark::State &state) {
  native_store &st = native(static_cast<int>(state.range(0)));
  sqlite3_stmt *rows = st.prepare(
      "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
      "value IS NOT NULL, value FROM kvt_keys WHERE path = ?1 OR (path > ?2 AND path < ?3) "
      "ORDER BY path");
  sqlite3_bind_blob(rows, 1, "SYSTEM.t", 8, SQLITE_STATIC);
  sqlite3_bind_blob(rows, 2, "SYSTEM.t.", 9, SQLITE_STATIC);
  sqlite3_bind_blob(rows, 3, "SYSTEM.t/", 9, SQLITE_STATIC);
  for (auto _ : state) {
    size_t n = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(rows, 1));
      benchmark::DoNotOptimize(sqlite3_column_blob(rows, 9));
      ++n;
    }
    sqlite3_reset(rows);
    if (n != static_cast<size_t>(st.keys + st.keys / 1000 + 1)) state.SkipWithError("count");
  }
  sqlite3_finalize(rows);
  state.SetItemsProcessed(state.iterations() * st.keys);
}

// A copy as kvt cp makes it: the sub-tree read, then every key created
// below the destination in one call scope (its removal not timed).
void BM_Tree_Copy(benchmark::State &state) {
  native_store &st = native(static_cast<int>(state.range(0)));
  prkvt_ctx ctx = st.open();
  prkvt_key top, system;
  if (prkvt_open_key(ctx, &top, "SYSTEM.t") != 0 || prkvt_open_key(ctx, &system, "SYSTEM") != 0)
    kvt::bench::fail("open");
  sec_attr own{};
  prkvt_get_key_security(ctx, system, &own);
  double commit_ms = 0;
  for (auto _ : state) {
    tree_copy copy;
    if (prkvt_read_tree(ctx, top, -1, PRKVT_TREE_VALUES, tree_copy::take, &copy) != 0)
      state.SkipWithError("read");
    prkvt_key dest, k;
    if (prkvt_begin_batch(ctx) != 0 ||
        prkvt_create_key(ctx, system, "SYSTEM.copy", own, &dest, nullptr) != 0)
      state.SkipWithError("destination");
    for (size_t i = 0; i < copy.names.size(); ++i) {
      if (prkvt_create_n_set_key(ctx, dest, copy.names[i].c_str(), own, &k, nullptr, copy.types[i],
                                 copy.values[i].data(),
                                 static_cast<int32_t>(copy.values[i].size())) != 0) {
        state.SkipWithError("create");
        break;
      }
      prkvt_close_key(ctx, k);
    }
    auto before_commit = std::chrono::steady_clock::now();
    if (prkvt_end_batch(ctx) != 0) state.SkipWithError("commit");
    commit_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before_commit)
            .count();
    state.PauseTiming();
    if (prkvt_delete_key(ctx, dest, 1) != 0) state.SkipWithError("delete");
    state.ResumeTiming();
  }
  prkvt_close_key(ctx, top);
  prkvt_close_key(ctx, system);
  prkvt_terminate(ctx);
  state.SetItemsProcessed(state.iterations() * st.keys);
  state.counters["commit_ms"] = commit_ms / static_cast<double>(state.iterations());
}

// Durable writes of distinct keys from threads of one process, through one
// context (grouped, or with KVT_GROUP_COMMIT=0 each its own commit), beside
// the bare twin: a connection per thread, BEGIN IMMEDIATE, UPDATE, COMMIT.
struct write_store {
  std::string dir, file;
  prkvt_ctx grouped = 0, alone = 0;
  // The store's directory goes at exit (the contexts stay open to the end).
  ~write_store() { std::filesystem::remove_all(dir); }
  write_store() {
    char name[] = "/tmp/kvt-group-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    grouped = open();
    setenv("KVT_GROUP_COMMIT", "0", 1);
    alone = open();
    unsetenv("KVT_GROUP_COMMIT");
    prkvt_key system, k;
    prkvt_open_key(grouped, &system, "SYSTEM");
    sec_attr own{};
    prkvt_get_key_security(grouped, system, &own);
    prkvt_begin_batch(grouped);
    for (int i = 0; i < 64; ++i) {
      std::string n = "w" + std::to_string(i);
      if (prkvt_create_n_set_key(grouped, system, n.c_str(), own, &k, nullptr, 3, "v", 2) != 0)
        kvt::bench::fail("seed");
      prkvt_close_key(grouped, k);
    }
    if (prkvt_end_batch(grouped) != 0) kvt::bench::fail("seed commit");
    prkvt_close_key(grouped, system);
  }
  prkvt_ctx open() const {
    prkvt_ctx ctx = 0;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_open_ctx(&ctx, file.c_str(), -1, text, &len, 0) != 0) kvt::bench::fail(text);
    return ctx;
  }
};

write_store &writes() {
  static write_store w;
  return w;
}

// Each write's latency, kept by its thread; p99_us and p999_us are the 99th
// and 99.9th percentiles of a thread's writes, averaged over the threads (a
// writer that waits for SQLite's lock in its busy handler sleeps for ever
// longer: its tail lies past the 99th percentile). all_p50_us, all_p99_us,
// all_p999_us and max_us are those of all threads' writes together, given by
// the thread that ends last (the counters of one thread: summed, they stay).
struct latencies {
  std::vector<double> us;
  std::chrono::steady_clock::time_point start;
  void begin() { start = std::chrono::steady_clock::now(); }
  void end() {
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  void report(benchmark::State &state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] =
        benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    state.counters["p999_us"] =
        benchmark::Counter(us[us.size() * 999 / 1000], benchmark::Counter::kAvgThreads);
    static std::mutex m;
    static std::vector<double> pooled;
    static int reported = 0;
    std::lock_guard lock(m);
    pooled.insert(pooled.end(), us.begin(), us.end());
    if (++reported < state.threads()) return;
    std::sort(pooled.begin(), pooled.end());
    state.counters["all_p50_us"] = pooled[pooled.size() / 2];
    state.counters["all_p99_us"] = pooled[pooled.size() * 99 / 100];
    state.counters["all_p999_us"] = pooled[pooled.size() * 999 / 1000];
    state.counters["max_us"] = pooled.back();
    pooled.clear();
    reported = 0;
  }
};

void set_loop(benchmark::State &state, prkvt_ctx ctx) {
  std::string name = "SYSTEM.w" + std::to_string(state.thread_index());
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) state.SkipWithError("open");
  int i = 0;
  latencies l;
  for (auto _ : state) {
    std::string v = "value " + std::to_string(i++);
    l.begin();
    if (prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0)
      state.SkipWithError("set");
    l.end();
  }
  prkvt_close_key(ctx, k);
  state.SetItemsProcessed(state.iterations());
  l.report(state);
}

void BM_Group_SetValue(benchmark::State &state) { set_loop(state, writes().grouped); }
void BM_Group_SetValueAlone(benchmark::State &state) { set_loop(state, writes().alone); }

// One writer's latency, grouped over grouping off, in interleaved rounds of
// 25 writes each (the first variant alternating): the median of the rounds'
// ratios, beside the medians of the two latencies. A noisy sync moves
// separate runs by more than the paths differ.
void BM_Group_OneWriterRatio(benchmark::State &state) {
  write_store &w = writes();
  prkvt_key kg, ka;
  if (prkvt_open_key(w.grouped, &kg, "SYSTEM.w0") != 0 ||
      prkvt_open_key(w.alone, &ka, "SYSTEM.w0") != 0)
    state.SkipWithError("open");
  std::vector<double> grouped, alone, ratios;
  auto round = [](prkvt_ctx ctx, prkvt_key k) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {
      std::string v = "value " + std::to_string(i);
      prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           25;
  };
  for (auto _ : state) {
    for (int r = 0; r < state.range(0); ++r) {
      double g = 0, a = 0;
      if (r % 2 == 0) {
        g = round(w.grouped, kg);
        a = round(w.alone, ka);
      } else {
        a = round(w.alone, ka);
        g = round(w.grouped, kg);
      }
      grouped.push_back(g);
      alone.push_back(a);
      ratios.push_back(g / a);
    }
  }
  prkvt_close_key(w.grouped, kg);
  prkvt_close_key(w.alone, ka);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["grouped_us"] = median(grouped);
  state.counters["off_us"] = median(alone);
  state.counters["grouped_over_off"] = median(ratios);
}

void BM_Group_SqliteUpdate(benchmark::State &state) {
  write_store &w = writes();
  sqlite3 *db = nullptr;
  check(sqlite3_open(w.file.c_str(), &db), db, "open");
  sqlite3_busy_timeout(db, 30000);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_stmt *begin = nullptr, *update = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "UPDATE kvt_keys SET vtype = 3, value = ?2 WHERE path = ?1", -1, &update,
                     nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::string path = "SYSTEM.w" + std::to_string(state.thread_index());
  int i = 0;
  latencies l;
  for (auto _ : state) {
    std::string v = "value " + std::to_string(i++);
    l.begin();
    if (sqlite3_step(begin) != SQLITE_DONE) state.SkipWithError("begin");
    sqlite3_reset(begin);
    sqlite3_bind_blob(update, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(update, 2, v.c_str(), static_cast<int>(v.size() + 1), SQLITE_STATIC);
    if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update");
    sqlite3_reset(update);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError("commit");
    sqlite3_reset(commit);
    l.end();
  }
  for (auto *st : {begin, update, commit}) sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  l.report(state);
}

// 16 threads (range(1)) grouped, with grouping off and by the bare twin in
// interleaved rounds of range(2) ms each (the variants' order rotated from
// one round to the next), so that each round's three meet the same moments
// of the shared machine and disk: the median and quartiles of the rounds'
// ratios, each variant's median rate, and the percentiles and maximum of
// all its writes over the rounds. A round's rate counts the writes that
// ended within its time; the writes under way then end before the next
// round (the twin's writers that its busy handler left asleep for seconds
// among them) and count in the latencies alone.
void BM_Group_Ratio(benchmark::State &state) {
  write_store &w = writes();
  const auto threads = static_cast<size_t>(state.range(1));
  const auto round_time = std::chrono::milliseconds(state.range(2));
  // The twin's connections, one a thread, made once.
  std::vector<sqlite3 *> dbs(threads);
  std::vector<sqlite3_stmt *> twin(threads * 3);
  for (size_t t = 0; t < threads; ++t) {
    check(sqlite3_open(w.file.c_str(), &dbs[t]), dbs[t], "open");
    sqlite3_busy_timeout(dbs[t], 30000);
    sqlite3_exec(dbs[t], "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    const char *sql[] = {"BEGIN IMMEDIATE",
                         "UPDATE kvt_keys SET vtype = 3, value = ?2 WHERE path = ?1", "COMMIT"};
    for (int i = 0; i < 3; ++i)
      check(sqlite3_prepare_v2(dbs[t], sql[i], -1, &twin[t * 3 + i], nullptr), dbs[t], sql[i]);
  }
  std::vector<prkvt_key> kg(threads), ka(threads);
  for (size_t t = 0; t < threads; ++t) {
    std::string name = "SYSTEM.w" + std::to_string(t);
    if (prkvt_open_key(w.grouped, &kg[t], name.c_str()) != 0 ||
        prkvt_open_key(w.alone, &ka[t], name.c_str()) != 0)
      state.SkipWithError("open");
  }
  enum { grouped, off, bare, variants };
  // One write of thread t in variant v.
  auto write = [&](int v, size_t t, const std::string &value) {
    const auto size = static_cast<int32_t>(value.size() + 1);
    if (v == grouped) return prkvt_set_value(w.grouped, kg[t], 3, value.c_str(), size) == 0;
    if (v == off) return prkvt_set_value(w.alone, ka[t], 3, value.c_str(), size) == 0;
    std::string path = "SYSTEM.w" + std::to_string(t);
    sqlite3_stmt **st = &twin[t * 3];
    bool ok = sqlite3_step(st[0]) == SQLITE_DONE;
    sqlite3_reset(st[0]);
    sqlite3_bind_blob(st[1], 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st[1], 2, value.c_str(), size, SQLITE_STATIC);
    ok = ok && sqlite3_step(st[1]) == SQLITE_DONE;
    sqlite3_reset(st[1]);
    ok = ok && sqlite3_step(st[2]) == SQLITE_DONE;
    sqlite3_reset(st[2]);
    return ok;
  };
  std::vector<double> rate[variants], us[variants], over_off, over_bare;
  bool failed = false;
  for (auto _ : state) {
    for (int64_t r = 0; r < state.range(0); ++r) {
      double this_round[variants] = {};
      for (int i = 0; i < variants; ++i) {
        const int v = static_cast<int>((r + i) % variants);
        std::vector<std::vector<double>> lat(threads);
        std::atomic<size_t> ready{0};
        std::atomic<bool> go{false}, bad{false};
        std::chrono::steady_clock::time_point start;
        std::vector<size_t> in_time(threads);
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t)
          pool.emplace_back([&, t] {
            lat[t].reserve(20000);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            const auto until = start + round_time;
            for (int n = 0;; ++n) {
              auto a = std::chrono::steady_clock::now();
              if (a >= until) break;
              if (!write(v, t, "value " + std::to_string(n))) bad = true;
              auto b = std::chrono::steady_clock::now();
              if (b <= until) ++in_time[t];
              lat[t].push_back(std::chrono::duration<double, std::micro>(b - a).count());
            }
          });
        while (ready.load() < threads) std::this_thread::yield();
        start = std::chrono::steady_clock::now();
        go = true;
        for (auto &th : pool) th.join();
        size_t n = 0;
        for (size_t t = 0; t < threads; ++t) {
          n += in_time[t];
          us[v].insert(us[v].end(), lat[t].begin(), lat[t].end());
        }
        failed = failed || bad;
        this_round[v] = static_cast<double>(n) / std::chrono::duration<double>(round_time).count();
        rate[v].push_back(this_round[v]);
      }
      over_off.push_back(this_round[grouped] / this_round[off]);
      over_bare.push_back(this_round[grouped] / this_round[bare]);
    }
  }
  if (failed) state.SkipWithError("a write failed");
  for (size_t t = 0; t < threads; ++t) {
    prkvt_close_key(w.grouped, kg[t]);
    prkvt_close_key(w.alone, ka[t]);
    for (int i = 0; i < 3; ++i) sqlite3_finalize(twin[t * 3 + i]);
    sqlite3_close(dbs[t]);
  }
  auto at = [](std::vector<double> &v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  state.counters["over_off"] = at(over_off, 0.5);
  state.counters["over_off_q1"] = at(over_off, 0.25);
  state.counters["over_off_q3"] = at(over_off, 0.75);
  state.counters["over_twin"] = at(over_bare, 0.5);
  state.counters["over_twin_q1"] = at(over_bare, 0.25);
  state.counters["over_twin_q3"] = at(over_bare, 0.75);
  const char *name[] = {"grouped", "off", "twin"};
  for (int v = 0; v < variants; ++v) {
    const std::string n = name[v];
    state.counters[n + "_per_s"] = at(rate[v], 0.5);
    state.counters[n + "_p50_us"] = at(us[v], 0.5);
    state.counters[n + "_p99_us"] = at(us[v], 0.99);
    state.counters[n + "_p999_us"] = at(us[v], 0.999);
    state.counters[n + "_max_us"] = us[v].empty() ? 0.0 : us[v].back();
  }
}

}  // namespace

BENCHMARK(BM_Group_Ratio)->Args({15, 16, 300})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Group_SetValue)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group_SetValueAlone)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group_OneWriterRatio)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Group_SqliteUpdate)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tree_Read)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree_SqliteRangeSelect)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree_Copy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Cache_RandomRead)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Cache_Miss);
BENCHMARK(BM_Cache_SqlitePointSelect)->Arg(10)->Arg(8);
BENCHMARK(BM_Cache_MissRatio)->Iterations(400)->Unit(benchmark::kMillisecond);

// Reads and writes alternate, so that a drift of the machine touches both.
BENCHMARK(BM_Natives_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jdbc_Select)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Natives_SetKeyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jdbc_Update)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Natives_CopyRecurse)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
