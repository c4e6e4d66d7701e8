// The costs of the SQLite store's change journal and change signal:
//
// - a durable write with the journal row beside the same write without it,
//   on the same store file in the same run, in interleaved rounds: the
//   store's own write through the C API (alone, and from 8 threads whose
//   writes share commits), the store built with a switch for this program
//   alone, and the bare SQL transaction with and without the row;
// - the latency from another process's commit to a watcher reading it from
//   the journal (the watcher polls its signal's fd, then reads);
// - the CPU of 100 idle watchers, in 100 processes and in one (getrusage
//   over some seconds), the store's signals alone and through the C API.
//
//   journal_bench [ROUNDS (15)] [WRITES per round (100)] [IDLE SECONDS (5)]
//   journal_bench --pages [ROUNDS (9)]: the figures a new store's page size
//   moves (the durable write with and without its row, in the store and as
//   bare SQL through the log layer; reads that miss the cache beside a bare
//   point SELECT; random reads among 100,000 keys and 1,000; a 20,000-key
//   sub-tree read, created and deleted; a 100 KB value), at 1,024, 2,048
//   and 4,096 bytes.
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "registry/journal.h"
#include "registry/sqlite/log_vfs.h"
#include "registry/store.h"

namespace kvt::registry {
// The store's switch in this program's build (KVT_BENCH_JOURNAL_SWITCH):
// its writes without their journal rows.
extern bool g_bench_without_journal;
}  // namespace kvt::registry

namespace {

using kvt::registry::change;
using kvt::registry::journal_query;
using kvt::registry::store;
using kvt::registry::transaction;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

sec_attr owner() {
  sec_attr s{};
  s.user_perm = 63;
  s.group_perm = 63;
  s.other_perm = 3;
  std::strcpy(s.user_name, "root");
  std::strcpy(s.group_name, "root");
  return s;
}

std::unique_ptr<store> open_existing(const std::string &file) {
  kvt::registry::open_options existing;
  existing.create = false;
  return kvt::registry::open_store(file, owner(), existing);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A child: this program run again with args, its standard output on a pipe.
struct child {
  pid_t pid = -1;
  FILE *out = nullptr;
};

child start(const std::vector<std::string> &args) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> argv;
    std::string exe = self();
    argv.push_back(exe.data());
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

std::string line_of(child &c) {
  char buf[256];
  if (!std::fgets(buf, sizeof buf, c.out)) return "";
  return buf;
}

void finish(child &c) {
  std::fclose(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed");
}

// --- Writes -------------------------------------------------------------

struct bare {
  sqlite3 *db = nullptr;
  sqlite3_stmt *begin = nullptr, *commit = nullptr, *select = nullptr, *update = nullptr,
               *journal = nullptr;

  // Through the default VFS, or with gathered log writes through the
  // store's layer over it (registry/sqlite/log_vfs.h).
  explicit bare(const std::string &file, bool gathered = false) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE,
                        gathered ? kvt::registry::log_vfs_name() : nullptr) != SQLITE_OK)
      die("open");
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (gathered) {
      sqlite3_exec(db, "BEGIN IMMEDIATE; COMMIT", nullptr, nullptr, nullptr);
      if (!kvt::registry::gather_log_writes(db)) die("no gathered log writes");
    }
    begin = prepare("BEGIN IMMEDIATE");
    commit = prepare("COMMIT");
    select = prepare(
        "SELECT id, path, user_perm, group_perm, other_perm, user_name, group_name, vtype, "
        "value IS NOT NULL, value FROM kvt_keys WHERE path = ?1");
    update = prepare("UPDATE kvt_keys SET vtype = ?2, value = ?3 WHERE path = ?1");
    journal = prepare(
        "INSERT INTO kvt_journal(kind, path, new_path, writer, time_ms) VALUES(2, ?1, ?2, ?3, "
        "?4)");
  }
  ~bare() {
    for (sqlite3_stmt *s : {begin, commit, select, update, journal}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
    return s;
  }
  void step(sqlite3_stmt *s) {
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  // The store's write of a value as bare statements: the key's row (the
  // rights are read from it), the update, and the journal row when asked.
  void set(const std::string &path, const std::string &value, bool with_journal) {
    step(begin);
    sqlite3_bind_blob(select, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    step(select);
    sqlite3_bind_blob(update, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int(update, 2, 3);
    sqlite3_bind_blob(update, 3, value.c_str(), static_cast<int>(value.size() + 1), SQLITE_STATIC);
    step(update);
    if (with_journal) {
      sqlite3_bind_blob(journal, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_null(journal, 2);
      sqlite3_bind_text(journal, 3, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_int64(journal, 4, now_us() / 1000);
      step(journal);
    }
    step(commit);
  }
};

void writes(const std::string &file, int rounds, int per_round) {
  prkvt_ctx ctx = 0;
  char text[1024];
  uint64_t len = sizeof text;
  setenv("KVT_REGISTRY", file.c_str(), 1);
  if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) die(text);
  prkvt_key system, k;
  prkvt_open_key(ctx, &system, "SYSTEM");
  if (prkvt_create_n_set_key(ctx, system, "w", owner(), &k, nullptr, 3, "v", 2) != 0) die("create");
  bare twin(file);
  const std::string path = "SYSTEM.w";
  enum { client, client_without, grouped, grouped_without, with_row, without_row, kinds };
  const char *labels[] = {"store write (C API), with the journal row",
                          "store write (C API), without it (the bench's switch)",
                          "8 threads' store writes (group commit), with the rows",
                          "8 threads' store writes (group commit), without them",
                          "bare transaction with the journal row",
                          "bare transaction without it"};
  constexpr int kThreads = 8;
  prkvt_key mine[kThreads];
  for (int t = 0; t < kThreads; ++t)
    if (prkvt_create_n_set_key(ctx, system, ("w" + std::to_string(t)).c_str(), owner(), &mine[t],
                               nullptr, 3, "v", 2) != 0)
      die("create");
  std::vector<double> per_write[kinds];
  int n = 0;
  for (int r = 0; r < rounds; ++r)
    for (int j = 0; j < kinds; ++j) {
      int kind = (j + r) % kinds;  // each kind first in its turn
      kvt::registry::g_bench_without_journal = kind == client_without || kind == grouped_without;
      auto t0 = std::chrono::steady_clock::now();
      if (kind == grouped || kind == grouped_without) {
        // per_round writes in all, from kThreads threads at once.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&, t] {
            for (int w = 0; w < per_round / kThreads; ++w) {
              std::string v = "value " + std::to_string(w);
              if (prkvt_set_value(ctx, mine[t], 3, v.c_str(), static_cast<int32_t>(v.size() + 1)))
                die("set");
            }
          });
        for (auto &th : threads) th.join();
      } else {
        for (int i = 0; i < per_round; ++i) {
          std::string v = "value " + std::to_string(n++);
          if (kind == client || kind == client_without) {
            if (prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0)
              die("set");
          } else {
            twin.set(path, v, kind == with_row);
          }
        }
      }
      auto us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      per_write[kind].push_back(us / per_round);
    }
  // The store's write alone once more, with and without the row in turn
  // from one write to the next (each first in every other pair), so that
  // both meet the same moments of a shared disk; each write timed.
  std::vector<double> paired[2];
  for (int i = 0; i < rounds * per_round; ++i) {
    for (int j = 0; j < 2; ++j) {
      int without = (i + j) % 2;
      kvt::registry::g_bench_without_journal = without != 0;
      std::string v = "value " + std::to_string(n++);
      auto t0 = std::chrono::steady_clock::now();
      if (prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0)
        die("set");
      paired[without].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  kvt::registry::g_bench_without_journal = false;
  for (prkvt_key m : mine) prkvt_close_key(ctx, m);
  prkvt_close_key(ctx, k);
  prkvt_close_key(ctx, system);
  prkvt_terminate(ctx);
  int page_size = 0;
  sqlite3_stmt *page = twin.prepare("PRAGMA page_size");
  if (sqlite3_step(page) == SQLITE_ROW) page_size = sqlite3_column_int(page, 0);
  sqlite3_finalize(page);
  std::printf(
      "\nDurable writes (synchronous=FULL), %d interleaved rounds of %d, medians (a new store, "
      "pages of %d bytes):\n\n",
      rounds, per_round, page_size);
  std::printf(
      "| Write | µs a write | Ratio to the same without the row (median of the rounds' ratios) "
      "| Quartiles of the ratios |\n|---|---|---|---|\n");
  // Each round's ratio to its own baseline, then the median of those.
  for (int kind = 0; kind < kinds; ++kind) {
    int base = kind == client || kind == client_without     ? client_without
               : kind == grouped || kind == grouped_without ? grouped_without
                                                            : without_row;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(per_write[kind][r] / per_write[base][r]);
    std::printf("| %s | %.1f | %.3f | %.3f-%.3f |\n", labels[kind], median(per_write[kind]),
                median(ratios), percentile(ratios, 0.25), percentile(ratios, 0.75));
  }
  auto mean = [](const std::vector<double> &v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  std::printf(
      "\nThe store write alone, %d pairs of writes with and without the row in turn, each "
      "timed:\n\n| Write | median µs | mean µs |\n|---|---|---|\n",
      rounds * per_round);
  std::printf("| with the journal row | %.1f | %.1f |\n", median(paired[0]), mean(paired[0]));
  std::printf("| without it | %.1f | %.1f |\n", median(paired[1]), mean(paired[1]));
  std::printf("| ratio | %.3f | %.3f |\n", median(paired[0]) / median(paired[1]),
              mean(paired[0]) / mean(paired[1]));
}

// --- Latency ------------------------------------------------------------

// The writer child: count values set on SYSTEM.lat, 5 to 25 ms apart; for
// each, the time before the call and after it returned.
int latency_writer(const std::string &file, int count) {
  prkvt_ctx ctx = 0;
  char text[1024];
  uint64_t len = sizeof text;
  setenv("KVT_REGISTRY", file.c_str(), 1);
  if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) return 1;
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, "SYSTEM.lat") != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap(5, 25);
  std::vector<std::pair<int64_t, int64_t>> times;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    std::string v = std::to_string(i);
    int64_t before = now_us();
    if (prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0) return 1;
    times.emplace_back(before, now_us());
  }
  for (auto [before, after] : times)
    std::printf("%lld %lld\n", (long long)before, (long long)after);
  prkvt_close_key(ctx, k);
  prkvt_terminate(ctx);
  return 0;
}

void latency(const std::string &file, int count) {
  auto s = open_existing(file);
  s->run(store::write, [](transaction &t) {
    auto system = t.find("SYSTEM", false);
    if (!t.find("SYSTEM.lat", false)) t.insert(*system, "SYSTEM.lat", owner(), 0, nullptr);
  });
  auto signal = s->watch_changes();
  uint64_t seen = s->get(store::read, [](transaction &t) { return t.journal_head(); });
  child writer = start({"--latency-writer", file, std::to_string(count)});
  if (line_of(writer) != "ready\n") die("the writer did not start");
  std::vector<int64_t> seen_at;
  int fired = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(seen_at.size()) < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{signal->fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    ++fired;
    signal->drain();
    journal_query q;
    q.after = seen;
    q.key = "SYSTEM.lat";
    bool trimmed = false;
    auto rows = s->get(store::read, [&](transaction &t) { return t.journal(q, &trimmed); });
    int64_t t = now_us();
    for (const change &c : rows) {
      seen = c.seq;
      if (c.kind == PRKVT_EVENT_CHANGED) seen_at.push_back(t);
    }
  }
  std::vector<double> from_start, from_return;
  for (int i = 0; i < count; ++i) {
    long long before = 0, after = 0;
    if (std::fscanf(writer.out, "%lld %lld", &before, &after) != 2) die("the writer's times");
    if (i >= static_cast<int>(seen_at.size())) continue;
    from_start.push_back(static_cast<double>(seen_at[i] - before) / 1000);
    from_return.push_back(static_cast<double>(seen_at[i] - after) / 1000);
  }
  finish(writer);
  if (static_cast<int>(seen_at.size()) != count) die("a commit was not seen");
  std::printf(
      "\nEvent latency, %d commits of another process, 5 to 25 ms apart (the watcher "
      "fired %d times):\n\n",
      count, fired);
  std::printf("| From | p50 | p99 | max |\n|---|---|---|---|\n");
  for (auto [label, v] : {std::pair{"the write call's start", &from_start},
                          std::pair{"its return (acknowledged)", &from_return}})
    std::printf("| %s | %.2f ms | %.2f ms | %.2f ms |\n", label, percentile(*v, 0.5),
                percentile(*v, 0.99), percentile(*v, 1.0));
}

// --- Idle watchers ------------------------------------------------------

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An idle watcher process: `watchers` signals on the store, waited on for
// seconds as a watcher does (each firing drained and the journal read);
// prints the CPU seconds the process used meanwhile, and the firings.
int idle_watchers(const std::string &file, int watchers, int seconds) {
  auto s = open_existing(file);
  std::vector<std::unique_ptr<kvt::registry::change_signal>> signals;
  for (int i = 0; i < watchers; ++i) signals.push_back(s->watch_changes());
  std::printf("ready\n");
  std::fflush(stdout);
  double cpu0 = cpu_seconds();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int fired = 0;
  std::vector<pollfd> fds;
  for (auto &sig : signals) fds.push_back({sig->fd(), POLLIN, 0});
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents) {
        ++fired;
        signals[i]->drain();
        s->run(store::read, [](transaction &t) { t.journal_head(); });
      }
  }
  std::printf("%.6f %d\n", cpu_seconds() - cpu0, fired);
  return 0;
}

// The same through the C API: `watchers` threads of one context, each in
// prkvt_watch_next on SYSTEM and its sub-tree for the whole time.
int idle_api_watchers(const std::string &file, int watchers, int seconds) {
  prkvt_ctx ctx = 0;
  char text[1024];
  uint64_t len = sizeof text;
  setenv("KVT_REGISTRY", file.c_str(), 1);
  if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) return 1;
  std::vector<prkvt_watch> watches(static_cast<size_t>(watchers));
  for (prkvt_watch &w : watches)
    if (prkvt_watch_open(ctx, "SYSTEM", PRKVT_WATCH_SUBTREE, &w) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  // The threads' start and their first read of the journal (a connection
  // each) are left out: a second to settle, then the idle time alone.
  for (prkvt_watch w : watches)
    threads.emplace_back([&, w] {
      prkvt_event e[4];
      uint32_t n = 4;
      if (prkvt_watch_next(ctx, w, e, &n, (seconds + 2) * 1000) == 0 && n > 0) ++fired;
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double idle = cpu_seconds() - cpu0;
  for (auto &t : threads) t.join();
  std::printf("%.6f %d\n", idle, fired.load());
  for (prkvt_watch w : watches) prkvt_watch_close(ctx, w);
  prkvt_terminate(ctx);
  return 0;
}

void idle(const std::string &file, int seconds) {
  std::printf("\nIdle watchers on one store, %d s (CPU by getrusage of the watcher processes):\n\n",
              seconds);
  std::printf("| Watchers | CPU | Share of one core | Firings |\n|---|---|---|---|\n");
  for (int processes : {100, 1, 0}) {
    // 0: one process, through the C API.
    int each = processes ? 100 / processes : 100;
    std::vector<child> children;
    for (int i = 0; i < std::max(processes, 1); ++i)
      children.push_back(start({processes ? "--idle" : "--idle-api", file, std::to_string(each),
                                std::to_string(seconds)}));
    for (child &c : children)
      if (line_of(c) != "ready\n") die("an idle watcher did not start");
    double cpu = 0;
    int fired = 0;
    for (child &c : children) {
      double used = 0;
      int n = 0;
      if (std::fscanf(c.out, "%lf %d", &used, &n) != 2) die("an idle watcher's figures");
      cpu += used;
      fired += n;
      finish(c);
    }
    std::string label = processes == 0   ? "100 prkvt_watch_next calls in 1 process"
                        : processes == 1 ? "100 signals in 1 process"
                                         : "100 signals in 100 processes";
    std::printf("| %s | %.1f ms | %.3f %% | %d |\n", label.c_str(), cpu * 1000, 100 * cpu / seconds,
                fired);
  }
}

// --- Page sizes -----------------------------------------------------------

// A store made at a page size: an SQLite file of that page size made first
// (in WAL mode, no table), which the store then takes as a new file.
std::string premade(const std::string &dir, const std::string &name, int page_size) {
  std::string file = dir + "/" + name + "-" + std::to_string(page_size) + ".db";
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open " + file);
  std::string sql = "PRAGMA page_size=" + std::to_string(page_size) + "; PRAGMA journal_mode=WAL";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  sqlite3_close(db);
  return file;
}

prkvt_ctx open_ctx(const std::string &file) {
  prkvt_ctx ctx = 0;
  char text[1024];
  uint64_t len = sizeof text;
  if (prkvt_open_ctx(&ctx, file.c_str(), -1, text, &len, 0) != 0) die(text);
  return ctx;
}

std::string bucket_key(const std::string &top, int i) {
  return top + ".b" + std::to_string(i / 1000) + ".k" + std::to_string(i % 1000);
}

// n keys below top (1,000 a bucket, a value of value_size bytes each), written
// through a bare connection as the store lays them out.
void seed(const std::string &file, const std::string &top, int n, size_t value_size = 16) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open");
  auto exec = [&](const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
  };
  exec("BEGIN IMMEDIATE");
  sqlite3_stmt *next = nullptr, *ins = nullptr;
  sqlite3_prepare_v2(db, "SELECT CAST(value AS INTEGER) FROM kvt_meta WHERE name = 'next_id'", -1,
                     &next, nullptr);
  if (sqlite3_step(next) != SQLITE_ROW) die("next_id");
  int64_t id = sqlite3_column_int64(next, 0);
  sqlite3_finalize(next);
  sqlite3_prepare_v2(db,
                     "INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, "
                     "user_name, group_name, vtype, value) VALUES(?1, ?2, ?3, 63, 63, 3, 'root', "
                     "'root', 3, ?4)",
                     -1, &ins, nullptr);
  const std::string value(value_size, 'v');
  auto insert = [&](int64_t parent, const std::string &path) {
    int64_t me = id++;
    sqlite3_bind_blob(ins, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 2, me);
    sqlite3_bind_int64(ins, 3, parent);
    sqlite3_bind_blob(ins, 4, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
    return me;
  };
  int64_t parent = insert(1, top);
  for (int i = 0; i * 1000 < n; ++i) {
    int64_t bucket = insert(parent, top + ".b" + std::to_string(i));
    for (int j = 0; j < 1000 && i * 1000 + j < n; ++j)
      insert(bucket, bucket_key(top, i * 1000 + j));
  }
  sqlite3_finalize(ins);
  exec("UPDATE kvt_meta SET value = '" + std::to_string(id) + "' WHERE name = 'next_id'");
  exec("COMMIT");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

bool get(prkvt_ctx ctx, const std::string &name, std::vector<char> &buf) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) return false;
  int32_t type = 3;
  auto size = static_cast<uint32_t>(buf.size());
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf.data(), &size);
  prkvt_close_key(ctx, k);
  return rc == 0;
}

template <class F>
double us_each(int n, F &&f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

// The figures a store's page size moves, for new stores made at 1,024,
// 2,048 and 4,096 bytes, in one run: each round measures every page size
// (each first in its turn), each figure beside its peer of the same round.
void pages(int rounds) {
  const int sizes[] = {1024, 2048, 4096};
  constexpr int kSizes = 3, kBig = 100000, kSmall = 1000, kTree = 20000, kLarge = 100000;
  char name[] = "/tmp/kvt-journal-bench-XXXXXX";
  std::string dir = mkdtemp(name);
  struct at_size {
    std::string big, small, writes, medium;
    prkvt_ctx warm_big = 0, warm_small = 0, w = 0, r = 0;
    prkvt_key k = 0, m = 0, large = 0, large_r = 0, tree = 0;
    sqlite3 *reader = nullptr;  // a bare connection to the big store, for its point SELECT
    sqlite3_stmt *select = nullptr;
    std::unique_ptr<bare> twin;
  } st[kSizes];
  std::vector<char> buf(kLarge + 64);
  for (int s = 0; s < kSizes; ++s) {
    at_size &a = st[s];
    a.big = premade(dir, "big", sizes[s]);
    a.small = premade(dir, "small", sizes[s]);
    a.medium = premade(dir, "medium", sizes[s]);
    a.writes = premade(dir, "writes", sizes[s]);
    for (const std::string *f : {&a.big, &a.small, &a.writes, &a.medium})
      prkvt_terminate(open_ctx(*f));
    seed(a.big, "SYSTEM.t", kBig);
    seed(a.big, "SYSTEM.u", kTree);
    seed(a.small, "SYSTEM.t", kSmall);
    seed(a.medium, "SYSTEM.t", kTree, 400);
    a.warm_big = open_ctx(a.big);
    a.warm_small = open_ctx(a.small);
    for (int i = 0; i < kBig; ++i) get(a.warm_big, bucket_key("SYSTEM.t", i), buf);
    for (int i = 0; i < kSmall; ++i) get(a.warm_small, bucket_key("SYSTEM.t", i), buf);
    if (prkvt_open_key(a.warm_big, &a.tree, "SYSTEM.u") != 0) die("SYSTEM.u");
    a.w = open_ctx(a.writes);
    a.r = open_ctx(a.writes);
    prkvt_key system;
    prkvt_open_key(a.w, &system, "SYSTEM");
    std::string large(kLarge, 'x');
    if (prkvt_create_n_set_key(a.w, system, "w", owner(), &a.k, nullptr, 3, "v", 2) != 0 ||
        prkvt_create_n_set_key(a.w, system, "m", owner(), &a.m, nullptr, 3, "v", 2) != 0 ||
        prkvt_create_n_set_key(a.w, system, "large", owner(), &a.large, nullptr, 3, large.c_str(),
                               kLarge) != 0)
      die("create");
    prkvt_close_key(a.w, system);
    if (prkvt_open_key(a.r, &a.large_r, "SYSTEM.large") != 0) die("SYSTEM.large");
    a.twin = std::make_unique<bare>(a.writes, true);
    sqlite3_open_v2(a.big.c_str(), &a.reader, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_prepare_v2(a.reader,
                       "SELECT id, user_perm, group_perm, other_perm, user_name, group_name, "
                       "vtype, value FROM kvt_keys WHERE path = ?1",
                       -1, &a.select, nullptr);
  }
  enum {
    with_row,
    without_row,
    medium_with,
    medium_without,
    miss,
    medium_miss,
    point_select,
    random_big,
    random_small,
    tree,
    large_write,
    large_read,
    import_tree,
    delete_tree,
    bare_with,
    bare_without,
    figures
  };
  std::vector<double> v[kSizes][figures];
  std::mt19937 rng(42);
  int n = 0, from = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int j = 0; j < kSizes; ++j) {
      at_size &a = st[(j + r) % kSizes];
      auto *out = v[(j + r) % kSizes];
      // Durable writes of a 16-byte and of a 400-byte value, with the row
      // and without in turn from one write to the next (each first in every
      // other pair), each write timed.
      for (int i = 0; i < 100; ++i)
        for (int h = 0; h < 4; ++h) {
          bool without = (h + i) % 2 != 0, medium = h >= 2;
          kvt::registry::g_bench_without_journal = without;
          std::string val = (medium ? std::string(384, 'm') : "value ") + std::to_string(n++);
          val.resize(medium ? 399 : val.size());
          out[medium ? (without ? medium_without : medium_with)
                     : (without ? without_row : with_row)]
              .push_back(us_each(1, [&](int) {
                if (prkvt_set_value(a.w, medium ? a.m : a.k, 3, val.c_str(),
                                    static_cast<int32_t>(val.size() + 1)))
                  die("set");
              }));
        }
      kvt::registry::g_bench_without_journal = false;
      // The same write as bare SQL through the log layer, with the
      // journal's INSERT and without it in turn.
      for (int i = 0; i < 100; ++i)
        for (int h = 0; h < 2; ++h) {
          bool without = (h + i) % 2 != 0;
          std::string val = "value " + std::to_string(n++);
          out[without ? bare_without : bare_with].push_back(
              us_each(1, [&](int) { a.twin->set("SYSTEM.w", val, !without); }));
        }
      // Reads that miss the cache (a new context, 2,000 keys in order) and
      // their bare point SELECT, the same keys.
      prkvt_ctx fresh = open_ctx(a.big);
      out[miss].push_back(us_each(2000, [&](int i) {
        if (!get(fresh, bucket_key("SYSTEM.t", from + i), buf)) die("miss");
      }));
      prkvt_terminate(fresh);
      // The same among 20,000 keys of a 400-byte value each.
      fresh = open_ctx(a.medium);
      out[medium_miss].push_back(us_each(2000, [&](int i) {
        if (!get(fresh, bucket_key("SYSTEM.t", (from + i) % kTree), buf)) die("miss");
      }));
      prkvt_terminate(fresh);
      out[point_select].push_back(us_each(2000, [&](int i) {
        std::string path = bucket_key("SYSTEM.t", from + i);
        sqlite3_bind_blob(a.select, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        if (sqlite3_step(a.select) != SQLITE_ROW) die("no row");
        std::memcpy(buf.data(), sqlite3_column_blob(a.select, 7),
                    static_cast<size_t>(sqlite3_column_bytes(a.select, 7)));
        sqlite3_reset(a.select);
      }));
      // Random reads among 100,000 and among 1,000 keys, all in the cache.
      out[random_big].push_back(us_each(20000, [&](int) {
        get(a.warm_big, bucket_key("SYSTEM.t", static_cast<int>(rng() % kBig)), buf);
      }));
      out[random_small].push_back(us_each(20000, [&](int) {
        get(a.warm_small, bucket_key("SYSTEM.t", static_cast<int>(rng() % kSmall)), buf);
      }));
      // The 20,000-key sub-tree with its values.
      out[tree].push_back(us_each(3,
                                  [&](int) {
                                    size_t count = 0;
                                    auto one = [](void *arg, const prkvt_tree_key *) {
                                      ++*static_cast<size_t *>(arg);
                                      return 0;
                                    };
                                    if (prkvt_read_tree(a.warm_big, a.tree, -1, PRKVT_TREE_VALUES,
                                                        one, &count) != 0 ||
                                        count != kTree + kTree / 1000 + 1)
                                      die("tree");
                                  }) /
                          1000);
      // A 100 KB value written durably, then read by another context (from
      // the file: the write changed it).
      for (int i = 0; i < 20; ++i) {
        std::string large(kLarge, static_cast<char>('a' + (n++ % 26)));
        out[large_write].push_back(us_each(1, [&](int) {
          if (prkvt_set_value(a.w, a.large, 3, large.c_str(), kLarge) != 0) die("set large");
        }));
        out[large_read].push_back(us_each(1, [&](int) {
          int32_t type = 3;
          auto size = static_cast<uint32_t>(buf.size());
          if (prkvt_get_value(a.r, a.large_r, &type, buf.data(), &size) != 0 || size != kLarge)
            die("get large");
        }));
      }
      // 20,000 keys created in one call scope (one commit), as an import or
      // a copy makes them, then deleted with their parent.
      out[import_tree].push_back(
          us_each(1,
                  [&](int) {
                    prkvt_key system, top, bucket = 0, k;
                    if (prkvt_open_key(a.w, &system, "SYSTEM") != 0 ||
                        prkvt_begin_batch(a.w) != 0 ||
                        prkvt_create_key(a.w, system, "c", owner(), &top, nullptr) != 0)
                      die("import");
                    for (int i = 0; i < kTree; ++i) {
                      if (i % 1000 == 0) {
                        if (bucket) prkvt_close_key(a.w, bucket);
                        std::string b = "b" + std::to_string(i / 1000);
                        if (prkvt_create_key(a.w, top, b.c_str(), owner(), &bucket, nullptr) != 0)
                          die("import");
                      }
                      std::string kname = "k" + std::to_string(i % 1000);
                      if (prkvt_create_n_set_key(a.w, bucket, kname.c_str(), owner(), &k, nullptr,
                                                 3, "a value of 16 b", 16) != 0)
                        die("import");
                      prkvt_close_key(a.w, k);
                    }
                    prkvt_close_key(a.w, bucket);
                    if (prkvt_end_batch(a.w) != 0) die("import");
                    prkvt_close_key(a.w, system);
                    prkvt_close_key(a.w, top);
                  }) /
          1000);
      out[delete_tree].push_back(us_each(1,
                                         [&](int) {
                                           prkvt_key top;
                                           if (prkvt_open_key(a.w, &top, "SYSTEM.c") != 0 ||
                                               prkvt_delete_key(a.w, top, 1) != 0)
                                             die("delete");
                                           prkvt_close_key(a.w, top);
                                         }) /
                                 1000);
    }
    from = (from + 2000) % (kBig - 2000);
  }
  std::printf("\nNew stores by page size, %d interleaved rounds (medians):\n\n", rounds);
  std::printf(
      "| Page | write with the row µs | without µs | ratio | 400 B value with µs | without µs | "
      "ratio | miss µs | point SELECT µs | miss "
      "ratio | miss, 400 B values µs | random read 100k µs | 1k µs | ratio | 20,000-key tree ms | "
      "100 KB write µs | "
      "100 KB read µs |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int s = 0; s < kSizes; ++s) {
    auto *o = v[s];
    auto ratio = [&](int a, int b) {
      std::vector<double> q;
      for (size_t i = 0; i < o[a].size(); ++i) q.push_back(o[a][i] / o[b][i]);
      return median(q);
    };
    std::printf(
        "| %d | %.1f | %.1f | %.3f | %.1f | %.1f | %.3f | %.2f | %.2f | %.2f | %.2f | %.3f | %.3f "
        "| %.2f "
        "| %.2f | %.0f | %.0f "
        "|\n",
        sizes[s], median(o[with_row]), median(o[without_row]),
        median(o[with_row]) / median(o[without_row]), median(o[medium_with]),
        median(o[medium_without]), median(o[medium_with]) / median(o[medium_without]),
        median(o[miss]), median(o[point_select]), ratio(miss, point_select), median(o[medium_miss]),
        median(o[random_big]), median(o[random_small]), ratio(random_big, random_small),
        median(o[tree]), median(o[large_write]), median(o[large_read]));
  }
  std::printf(
      "\n| Page | 20,000 keys created in one scope ms | their recursive delete ms | bare SQL "
      "write through the log layer, with the row µs | without µs | the row's µs |\n"
      "|---|---|---|---|---|---|\n");
  for (int s = 0; s < kSizes; ++s)
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f |\n", sizes[s], median(v[s][import_tree]),
                median(v[s][delete_tree]), median(v[s][bare_with]), median(v[s][bare_without]),
                median(v[s][bare_with]) - median(v[s][bare_without]));
  for (at_size &a : st) {
    a.twin.reset();
    sqlite3_finalize(a.select);
    sqlite3_close(a.reader);
    for (prkvt_ctx c : {a.warm_big, a.warm_small, a.w, a.r}) prkvt_terminate(c);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "--latency-writer") == 0)
      return latency_writer(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--idle") == 0)
      return idle_watchers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--idle-api") == 0)
      return idle_api_watchers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 2 && std::strcmp(argv[1], "--pages") == 0) {
      pages(argc > 2 ? std::atoi(argv[2]) : 9);
      return 0;
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    int per_round = argc > 2 ? std::atoi(argv[2]) : 100;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    char name[] = "/tmp/kvt-journal-bench-XXXXXX";
    std::string dir = mkdtemp(name);
    std::string file = dir + "/registry.db";
    writes(file, rounds, per_round);
    latency(file, 200);
    idle(file, seconds);
    std::filesystem::remove_all(dir);
  } catch (const kvt::registry::store_error &e) {
    die(e.message);
  }
  return 0;
}
