// A mixed read and write load on one store: 1, 4 and 16 threads sharing a
// context, and 4 processes with a context each, for a bounded time. Reports
// throughput and latency percentiles next to a bare twin (the same mix of
// prepared statements on a one-table SQLite file with the same durability
// settings), then checks that every acknowledged write is in the store.
//
//   load_bench [SECONDS per run (3)] [READ PERCENT (90)]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Both seed methods create keys for this many workers, so a run may not ask for more: a bare
// update of an unseeded key would match no row and still end without an error.
constexpr int kMaxWorkers = 16;
constexpr int kKeysPerWorker = 16;

std::string key_name(int worker, int key) {
  return "SYSTEM.load.w" + std::to_string(worker) + ".k" + std::to_string(key);
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::exit(1);
}

// One worker's view of a store.
class session {
 public:
  virtual ~session() = default;
  virtual std::string read(const std::string &name) = 0;
  virtual void write(const std::string &name, const std::string &value) = 0;
};

// Calls go in the order open, start, close, with the sessions ended before close, because a client
// session only borrows the engine's context. The subclasses also have a seed step that must come
// before the first run.
class engine {
 public:
  virtual ~engine() = default;
  virtual const char *label() const = 0;
  // Opens the process's handle on the store (after a fork, in the child).
  virtual void open() = 0;
  virtual void close() = 0;
  virtual std::unique_ptr<session> start() = 0;
};

// ---- The registry client ------------------------------------------------------

class client_session final : public session {
 public:
  explicit client_session(prkvt_ctx ctx) : ctx_(ctx) {}
  // Opens and closes the key for each read, so the measured time covers the whole round of three
  // calls. The 64 bytes are ample, as a 64-bit counter has at most 20 digits.
  std::string read(const std::string &name) override {
    prkvt_key k;
    if (prkvt_open_key(ctx_, &k, name.c_str()) != 0) die("open " + name);
    char buf[64];
    int32_t type = 3;
    uint32_t size = sizeof buf;
    prkvt_rc rc = prkvt_get_value(ctx_, k, &type, buf, &size);
    prkvt_close_key(ctx_, k);
    if (rc != 0) die("read " + name);
    // The terminator is stored with the value, so "17" takes 3 bytes; cutting at it gives back the
    // two characters that the final comparison expects.
    return std::string(buf, strnlen(buf, size));
  }
  void write(const std::string &name, const std::string &value) override {
    prkvt_key k;
    if (prkvt_open_key(ctx_, &k, name.c_str()) != 0) die("open " + name);
    prkvt_rc rc =
        prkvt_set_value(ctx_, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
    prkvt_close_key(ctx_, k);
    if (rc != 0) die("write " + name);
  }

 private:
  prkvt_ctx ctx_;
};

class client_engine final : public engine {
 public:
  explicit client_engine(std::string file) : file_(std::move(file)) {}
  const char *label() const override { return "client"; }
  // The init call takes no path, so the store is named through the environment first. With
  // threads, run() calls this before it starts them, as setenv must not race with other threads
  // that use the environment.
  void open() override {
    setenv("KVT_REGISTRY", file_.c_str(), 1);
    char text[PRKVT_ERROR_TEXT];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx_, -1, text, &len, 0) != 0) die(text);
  }
  void close() override { prkvt_terminate(ctx_); }
  std::unique_ptr<session> start() override { return std::make_unique<client_session>(ctx_); }
  void seed() {
    open();
    prkvt_key root;
    if (prkvt_open_key(ctx_, &root, "SYSTEM") != 0) die("open SYSTEM");
    sec_attr sec{};
    sec.user_perm = sec.group_perm = sec.other_perm = 63;
    for (int w = 0; w < kMaxWorkers; ++w)
      for (int k = 0; k < kKeysPerWorker; ++k) {
        prkvt_key made;
        if (prkvt_create_n_set_key(ctx_, root, key_name(w, k).c_str(), sec, &made, nullptr, 3, "0",
                                   2) != 0)
          die("seed " + key_name(w, k));
        prkvt_close_key(ctx_, made);
      }
    prkvt_close_key(ctx_, root);
    close();
  }

 private:
  std::string file_;
  prkvt_ctx ctx_ = 0;
};

// ---- The bare twin ------------------------------------------------------------

void check(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(std::string(what) + ": " + sqlite3_errmsg(db));
}

class bare_session final : public session {
 public:
  // The connection is opened without a mutex, so a session must be used by one thread at a time;
  // each worker gets its own from start().
  explicit bare_session(const std::string &file) {
    check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          db_, "open");
    // WAL allows one writer at a time. With 16 workers the others wait for up to 30 s; without the
    // timeout a collision would return SQLITE_BUSY at once and end the program.
    sqlite3_busy_timeout(db_, 30000);
    // Unlike the journal mode, this setting is not stored in the file, so each connection sets it.
    // In WAL mode FULL syncs the log at every commit, which makes an acknowledged write durable.
    check(sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db_, "pragma");
    check(sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE name = ?1", -1, &select_, nullptr),
          db_, "prepare");
    check(
        sqlite3_prepare_v2(db_, "UPDATE kv SET value = ?2 WHERE name = ?1", -1, &update_, nullptr),
        db_, "prepare");
  }
  ~bare_session() override {
    sqlite3_finalize(select_);
    sqlite3_finalize(update_);
    sqlite3_close_v2(db_);
  }
  std::string read(const std::string &name) override {
    // The bound text is not copied. The name outlives the step, and the next call binds a new
    // string before it steps again.
    sqlite3_bind_text(select_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    int rc = sqlite3_step(select_);
    check(rc, db_, "select");
    // The text is copied before the reset, which invalidates the column pointer. A missing row
    // gives an empty string, and as written values are numbers the final check counts that as
    // lost.
    std::string value =
        rc == SQLITE_ROW ? reinterpret_cast<const char *>(sqlite3_column_text(select_, 0)) : "";
    // Ends the statement's read transaction; left open, it would hold this connection to an old
    // snapshot and stand in the way of WAL checkpoints.
    sqlite3_reset(select_);
    return value;
  }
  // There is no explicit transaction, so the update commits by itself inside sqlite3_step, and
  // returning from here is the acknowledgement.
  void write(const std::string &name, const std::string &value) override {
    sqlite3_bind_text(update_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(update_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    check(sqlite3_step(update_), db_, "update");
    sqlite3_reset(update_);
  }

 private:
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *select_ = nullptr, *update_ = nullptr;
};

class bare_engine final : public engine {
 public:
  explicit bare_engine(std::string file) : file_(std::move(file)) {}
  const char *label() const override { return "bare SQLite"; }
  // Nothing is shared by the process: each session opens its own connection, in the child when the
  // workers are processes, since an SQLite connection must not be carried across a fork.
  void open() override {}
  void close() override {}
  std::unique_ptr<session> start() override { return std::make_unique<bare_session>(file_); }
  void seed() {
    sqlite3 *db = nullptr;
    check(sqlite3_open(file_.c_str(), &db), db, "open");
    // The journal mode cannot be changed to WAL inside a transaction, so it comes first. The
    // closing BEGIN puts all 16 x 16 = 256 inserts into one commit.
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; CREATE TABLE kv(name TEXT PRIMARY KEY, value "
                       "TEXT NOT NULL) WITHOUT ROWID; BEGIN",
                       nullptr, nullptr, nullptr),
          db, "schema");
    for (int w = 0; w < kMaxWorkers; ++w)
      for (int k = 0; k < kKeysPerWorker; ++k) {
        std::string sql = "INSERT INTO kv VALUES('" + key_name(w, k) + "', '0')";
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "seed");
      }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
  }

 private:
  std::string file_;
};

// ---- The load -----------------------------------------------------------------

struct worker_result {
  std::vector<uint32_t> read_ns, write_ns;   // latencies (capped at 4.29 s)
  std::map<std::string, std::string> acked;  // the last acknowledged value of each own key
};

// Reads any worker's keys, writes its own with increasing numbers.
worker_result work(engine &e, int worker, int workers, double seconds, int read_percent,
                   uint32_t seed) {
  worker_result r;
  auto s = e.start();
  std::mt19937 random(seed);
  auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  uint64_t sequence = 0;
  // The clock is read between operations, so the last one may run past the end and is still
  // counted.
  while (clock_type::now() < end) {
    // With 90, remainders 0 to 89 are reads and 90 to 99 are writes; 0 gives only writes and 100
    // only reads.
    bool read = static_cast<int>(random() % 100) < read_percent;
    auto t0 = clock_type::now();
    if (read) {
      s->read(key_name(static_cast<int>(random() % workers), random() % kKeysPerWorker));
    } else {
      // Each key has a single writer, so its last acknowledged value is also the value the store
      // must hold at the end.
      std::string name = key_name(worker, random() % kKeysPerWorker);
      std::string value = std::to_string(++sequence);
      s->write(name, value);
      r.acked[name] = value;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
    (read ? r.read_ns : r.write_ns)
        .push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
  }
  return r;
}

// Carries a child's result to its parent: for reads and then writes an 8-byte count and 4-byte
// samples in the machine's own byte order, then one text line per key. load() must read the same
// layout, and keys and values must hold no spaces, because it splits on them.
void save(const worker_result &r, const std::string &file) {
  std::ofstream out(file, std::ios::binary);
  auto put = [&](const std::vector<uint32_t> &v) {
    uint64_t n = v.size();
    out.write(reinterpret_cast<const char *>(&n), sizeof n);
    out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(n * 4));
  };
  put(r.read_ns);
  put(r.write_ns);
  for (const auto &[k, v] : r.acked) out << k << ' ' << v << '\n';
}

worker_result load(const std::string &file) {
  worker_result r;
  std::ifstream in(file, std::ios::binary);
  auto get = [&](std::vector<uint32_t> &v) {
    uint64_t n = 0;
    in.read(reinterpret_cast<char *>(&n), sizeof n);
    v.resize(n);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(n * 4));
  };
  get(r.read_ns);
  get(r.write_ns);
  for (std::string k, v; in >> k >> v;) r.acked[k] = v;
  return r;
}

struct summary {
  double ops_per_s = 0;
  double read_p50 = 0, read_p99 = 0, write_p50 = 0, write_p99 = 0, write_max = 0;
  uint64_t reads = 0, writes = 0;
  size_t lost = 0;
};

// Partly sorts v in place, so callers must not rely on its order afterwards. For 10 samples and p
// = 0.50 the index is 5, the sixth smallest; the min keeps the index within the vector when p
// reaches 1.
double percentile(std::vector<uint32_t> &v, double p) {
  if (v.empty()) return 0;
  size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at] / 1000.0;  // µs
}

// Runs workers as threads of this process, or as processes of their own.
summary run(engine &e, int workers, bool processes, double seconds, int read_percent,
            const std::string &dir) {
  // Sized in advance so that each thread stores into its own slot without a lock.
  std::vector<worker_result> results(static_cast<size_t>(workers));
  if (processes) {
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        e.open();
        worker_result r = work(e, w, workers, seconds, read_percent, 1000u + w);
        e.close();
        save(r, dir + "/worker" + std::to_string(w));
        // _exit skips the flush of stdio buffers copied from the parent by fork, which would print
        // pending table rows a second time.
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a worker process failed");
    }
    // The result files are read only after every child has ended with status 0, so they are
    // complete.
    for (int w = 0; w < workers; ++w)
      results[static_cast<size_t>(w)] = load(dir + "/worker" + std::to_string(w));
  } else {
    e.open();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([&, w] {
        results[static_cast<size_t>(w)] = work(e, w, workers, seconds, read_percent, 1000u + w);
      });
    for (auto &t : threads) t.join();
    e.close();
  }
  summary s;
  std::vector<uint32_t> reads, writes;
  std::map<std::string, std::string> acked;
  for (auto &r : results) {
    reads.insert(reads.end(), r.read_ns.begin(), r.read_ns.end());
    writes.insert(writes.end(), r.write_ns.begin(), r.write_ns.end());
    // insert keeps an existing entry, but none can clash: every worker writes only keys with its
    // own number.
    acked.insert(r.acked.begin(), r.acked.end());
  }
  s.reads = reads.size();
  s.writes = writes.size();
  s.ops_per_s = static_cast<double>(s.reads + s.writes) / seconds;
  s.read_p50 = percentile(reads, 0.50);
  s.read_p99 = percentile(reads, 0.99);
  s.write_p50 = percentile(writes, 0.50);
  s.write_p99 = percentile(writes, 0.99);
  s.write_max = writes.empty() ? 0 : *std::max_element(writes.begin(), writes.end()) / 1000.0;
  // Nothing acknowledged is lost: a new handle on the store reads every
  // key's last acknowledged value.
  e.open();
  auto check_session = e.start();
  for (const auto &[name, value] : acked)
    if (check_session->read(name) != value) ++s.lost;
  check_session.reset();
  e.close();
  return s;
}

}  // namespace

// Both stores are seeded once and shared by all runs, so later runs overwrite the values of
// earlier ones. The exit status is 1 if a row of the table, for either engine, shows a lost write.
int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int read_percent = argc > 2 ? std::atoi(argv[2]) : 90;
  char name[] = "/tmp/kvt-load-XXXXXX";
  if (!mkdtemp(name)) die("mkdtemp");
  std::string dir = name;
  client_engine client(dir + "/registry.db");
  bare_engine bare(dir + "/bare.db");
  client.seed();
  bare.seed();

  struct config {
    int workers;
    bool processes;
  };
  const config configs[] = {{1, false}, {4, false}, {16, false}, {4, true}};
  std::printf("%.1f s per run, %d%% reads, %d keys per writer, store in %s\n\n", seconds,
              read_percent, kKeysPerWorker, dir.c_str());
  std::printf(
      "| Load | Engine | ops/s | reads | writes | read p50 µs | read p99 µs | write p50 µs | "
      "write p99 µs | write max µs | lost | client/bare ops/s |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // A first short run warms the file system and the page cache for both.
  run(bare, 1, false, 0.5, read_percent, dir);
  run(client, 1, false, 0.5, read_percent, dir);
  int failures = 0;
  for (const config &c : configs) {
    std::string label = std::to_string(c.workers) + (c.processes ? " processes" : " threads");
    summary b = run(bare, c.workers, c.processes, seconds, read_percent, dir);
    summary s = run(client, c.workers, c.processes, seconds, read_percent, dir);
    for (const auto *row : {&s, &b}) {
      bool is_client = row == &s;
      // The ratio is cut to four characters, not rounded: 0.876543 prints as 0.87 and 12.345678 as
      // 12.3.
      std::printf(
          "| %s | %s | %.0f | %llu | %llu | %.1f | %.1f | %.0f | %.0f | %.0f | %zu | %s |\n",
          label.c_str(), is_client ? client.label() : bare.label(), row->ops_per_s,
          static_cast<unsigned long long>(row->reads), static_cast<unsigned long long>(row->writes),
          row->read_p50, row->read_p99, row->write_p50, row->write_p99, row->write_max, row->lost,
          is_client ? std::to_string(s.ops_per_s / b.ops_per_s).substr(0, 4).c_str() : "");
      if (row->lost) ++failures;
    }
  }
  std::filesystem::remove_all(dir);
  if (failures) std::fprintf(stderr, "load_bench: acknowledged writes were lost\n");
  return failures ? 1 : 0;
}
