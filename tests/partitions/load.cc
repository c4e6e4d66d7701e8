// One client process of the partition test: a mixed load on the registry
// through the client's C API, every operation logged with its start and end
// (CLOCK_MONOTONIC, the same clock in every network namespace), result code
// and value, for partition_check to judge afterwards.
//
//   partition_load init  --procs P --keys K --seconds S
//   partition_load run   --proc N --procs P --keys K --seconds S --seed X
//                        --log FILE [--max-ops M] [--pause-ms MS] [--readers R]
//                        [--scopes PERCENT]
//   partition_load final --procs P --keys K --seconds S --log FILE
//
// The tree: SYSTEM.part.p<N>.k<J> (J < K) are written by process N only, each
// write with the next number of that key (so the writes of a key are ordered
// by their numbers), and read by every process; SYSTEM.part.p<N>.made.c<M>
// are created once each (never a name twice) and deleted again by N.
// Beside the thread of that mix, R threads (default 1), each with a context
// of its own, only read (so reads go on while a write waits for a server).
// PERCENT of the writes (default 0) are two writes of two keys in one call
// scope, both logged with the scope's outcome.
//
// Log lines, one write(2) each: PROC KIND NAME VALUE START END RC, where KIND
// is B (a write begins: END and RC are -1; an operation killed in flight has
// no other line), W (set), C (create), D (delete), R (read), F (final read of
// a key; VALUE - when it failed), L (final listing of a made key: "L DIR ="
// when it succeeded, then "L DIR.NAME +" for each key found, or "L DIR -"
// when it failed). The first line, "# PROC MODE",
// tells whether the process read with KVT_ZK_READS=sync.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/prkvt.h"

namespace {

constexpr int32_t kType = 1;  // a string value

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct options {
  std::string command;
  int proc = 0;
  int procs = 0;
  int keys = 0;
  int seconds = 0;
  unsigned seed = 1;
  long max_ops = 1000000;
  int pause_ms = 2;
  int readers = 1;
  int scope_percent = 0;
  std::string log;
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "partition_load: %s\n", why);
  std::exit(2);
}

options parse(int argc, char **argv) {
  if (argc < 2) usage("no command (init, run or final)");
  options o;
  o.command = argv[1];
  for (int i = 2; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) usage("a flag without its value");
    const char *v = argv[i + 1];
    if (flag == "--proc")
      o.proc = std::atoi(v);
    else if (flag == "--procs")
      o.procs = std::atoi(v);
    else if (flag == "--keys")
      o.keys = std::atoi(v);
    else if (flag == "--seconds")
      o.seconds = std::atoi(v);
    else if (flag == "--seed")
      o.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (flag == "--max-ops")
      o.max_ops = std::atol(v);
    else if (flag == "--pause-ms")
      o.pause_ms = std::atoi(v);
    else if (flag == "--readers")
      o.readers = std::atoi(v);
    else if (flag == "--scopes")
      o.scope_percent = std::atoi(v);
    else if (flag == "--log")
      o.log = v;
    else
      usage("unknown flag");
  }
  if (o.procs < 1 || o.procs > 64 || o.keys < 1 || o.keys > 64 || o.seconds < 1 ||
      o.seconds > 86400 || o.max_ops < 1 || o.pause_ms < 0 || o.pause_ms > 1000 || o.readers < 0 ||
      o.readers > 16 || o.scope_percent < 0 || o.scope_percent > 100)
    usage(
        "--procs 1..64, --keys 1..64, --seconds 1..86400, --max-ops > 0, --pause-ms 0..1000, "
        "--readers 0..16, --scopes 0..100");
  if (o.command == "run" && (o.proc < 1 || o.proc > o.procs)) usage("--proc must be 1..--procs");
  if (o.command != "init" && o.log.empty()) usage("--log is needed");
  return o;
}

std::string key_name(int proc, int key) {
  return "SYSTEM.part.p" + std::to_string(proc) + ".k" + std::to_string(key);
}
std::string made_dir(int proc) { return "SYSTEM.part.p" + std::to_string(proc) + ".made"; }

// The log: one line per write(2), so that a process killed mid-way leaves
// whole lines only.
class journal {
 public:
  explicit journal(const std::string &path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(2);
    }
  }
  ~journal() { ::close(fd_); }
  journal(const journal &) = delete;
  journal &operator=(const journal &) = delete;

  void line(const std::string &text) {
    std::string l = text + "\n";
    if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      std::perror("partition_load: log");
      std::exit(2);
    }
  }
  void op(int proc, char kind, const std::string &name, const std::string &value, int64_t start,
          int64_t end, long rc) {
    line(std::to_string(proc) + " " + kind + " " + name + " " + value + " " +
         std::to_string(start) + " " + std::to_string(end) + " " + std::to_string(rc));
  }

 private:
  int fd_ = -1;
};

sec_attr owner() {
  sec_attr s;
  std::memset(&s, 0, sizeof s);
  s.user_perm = 63;
  s.group_perm = 63;
  s.other_perm = 3;
  const passwd *pw = getpwuid(geteuid());
  const group *gr = getgrgid(getegid());
  std::snprintf(s.user_name, sizeof s.user_name, "%s",
                pw ? pw->pw_name : std::to_string(geteuid()).c_str());
  std::snprintf(s.group_name, sizeof s.group_name, "%s",
                gr ? gr->gr_name : std::to_string(getegid()).c_str());
  return s;
}

// A context on the store of KVT_REGISTRY, closed at the end of its scope.
class client {
 public:
  client() {
    char text[PRKVT_ERROR_TEXT] = {};
    uint64_t len = sizeof text;
    rc_ = prkvt_init_ext(&ctx_, -1, text, &len, 0);
    if (rc_ != 0) error_ = text;
  }
  ~client() {
    if (rc_ == 0) prkvt_terminate(ctx_);
  }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  prkvt_rc status() const { return rc_; }
  const std::string &error() const { return error_; }

  prkvt_rc read(const std::string &name, std::string *value) {
    prkvt_key k;
    prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
    if (rc != 0) return rc;
    char buf[256] = {};
    int32_t type = 0;
    uint32_t size = sizeof buf - 1;
    rc = prkvt_get_value(ctx_, k, &type, buf, &size);
    prkvt_close_key(ctx_, k);
    if (rc == 0) value->assign(buf, size && buf[size - 1] == '\0' ? size - 1 : size);
    return rc;
  }
  prkvt_rc set(const std::string &name, const std::string &value) {
    prkvt_key k;
    prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
    if (rc != 0) return rc;
    rc = prkvt_set_value(ctx_, k, kType, value.c_str(), static_cast<int32_t>(value.size() + 1));
    prkvt_close_key(ctx_, k);
    return rc;
  }
  prkvt_rc create(const std::string &name, const std::string &value) {
    prkvt_key system, k;
    prkvt_rc rc = prkvt_open_key(ctx_, &system, "SYSTEM");
    if (rc != 0) return rc;
    rc = prkvt_create_n_set_key(ctx_, system, name.c_str(), owner(), &k, nullptr, kType,
                                value.c_str(), static_cast<int32_t>(value.size() + 1));
    if (rc == 0) prkvt_close_key(ctx_, k);
    prkvt_close_key(ctx_, system);
    return rc;
  }
  // Two sets in one call scope: 0 when the scope committed; else 27 when a
  // step's outcome was unknown, or the code of the step that failed (the
  // scope is then abandoned, so neither set may be applied).
  prkvt_rc set_both(const std::string &a, const std::string &va, const std::string &b,
                    const std::string &vb) {
    prkvt_rc rc = prkvt_begin_batch(ctx_);
    if (rc != 0) return rc;
    prkvt_rc first = set(a, va);
    prkvt_rc second = first == 0 ? set(b, vb) : 0;
    if (first == 0 && second == 0) return prkvt_end_batch(ctx_);
    prkvt_abort_batch(ctx_);
    if (first == PRKVT_E_OUTCOME || second == PRKVT_E_OUTCOME) return PRKVT_E_OUTCOME;
    return first != 0 ? first : second;
  }
  prkvt_rc remove(const std::string &name) {
    prkvt_key k;
    prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
    if (rc != 0) return rc;
    rc = prkvt_delete_key(ctx_, k, 0);
    if (rc != 0) prkvt_close_key(ctx_, k);
    return rc;
  }
  // The names of the direct sub-keys of name.
  prkvt_rc list(const std::string &name, std::vector<std::string> *names) {
    prkvt_key k;
    prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
    if (rc != 0) return rc;
    names->clear();
    for (int guard = 0; guard < 1000000; ++guard) {
      char buf[PRKVT_MAX_NAME + 1] = {};
      uint32_t len = sizeof buf;
      int32_t remaining = 0;
      rc = prkvt_enum_subkey(ctx_, k, buf, &len, &remaining);
      if (rc != 0) break;
      names->emplace_back(buf);
    }
    prkvt_close_key(ctx_, k);
    return rc == PRKVT_NO_MORE_SUBKEYS ? 0 : rc;
  }

 private:
  prkvt_ctx ctx_ = 0;
  prkvt_rc rc_ = 0;
  std::string error_;
};

bool sync_mode() {
  const char *r = std::getenv("KVT_ZK_READS");
  return r && std::strcmp(r, "sync") == 0;
}

// Until fn gives 0 or the deadline passes; the last code.
template <typename Fn>
prkvt_rc until_done(int64_t deadline, Fn fn) {
  prkvt_rc rc = 0;
  for (int tries = 0; tries < 100000; ++tries) {
    rc = fn();
    if (rc == 0 || now_ns() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return rc;
}

// The tree with every key at 0 (each run logs these as acknowledged writes
// of process 0, so that 0 is a value the checker knows).
int init(const options &o) {
  int64_t deadline = now_ns() + int64_t{o.seconds} * 1000000000;
  client c;
  if (c.status() != 0) {
    std::fprintf(stderr, "partition_load: cannot open the store: %s\n", c.error().c_str());
    return 1;
  }
  for (int p = 1; p <= o.procs; ++p) {
    prkvt_rc rc = until_done(deadline, [&] {
      prkvt_rc r = c.create(made_dir(p), "-");
      return r == PRKVT_E_EXISTS ? 0 : r;
    });
    if (rc != 0) {
      std::fprintf(stderr, "partition_load: creating %s: code %u\n", made_dir(p).c_str(), rc);
      return 1;
    }
    for (int k = 0; k < o.keys; ++k) {
      std::string name = key_name(p, k);
      prkvt_rc krc = until_done(deadline, [&] {
        prkvt_rc r = c.create(name, "0");
        return r == PRKVT_E_EXISTS ? c.set(name, "0") : r;
      });
      if (krc != 0) {
        std::fprintf(stderr, "partition_load: creating %s: code %u\n", name.c_str(), krc);
        return 1;
      }
    }
  }
  return 0;
}

// A reader beside the mix: random keys of every process, on a context of
// its own.
void read_only(const options &o, journal &log, int64_t deadline, int thread) {
  client c;
  if (c.status() != 0) {
    std::fprintf(stderr, "partition_load %d: a reader cannot open the store: %s\n", o.proc,
                 c.error().c_str());
    return;
  }
  std::mt19937 rng(o.seed * 104729u + static_cast<unsigned>(o.proc * 131 + thread));
  for (long n = 0; n < o.max_ops && now_ns() < deadline; ++n) {
    int p = 1 + static_cast<int>(rng() % static_cast<unsigned>(o.procs));
    int k = static_cast<int>(rng() % static_cast<unsigned>(o.keys));
    std::string name = key_name(p, k), value;
    int64_t start = now_ns();
    prkvt_rc rc = c.read(name, &value);
    log.op(o.proc, 'R', name, rc == 0 ? value : "-", start, now_ns(), rc);
    if (o.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
  }
}

int run(const options &o) {
  journal log(o.log);
  log.line("# " + std::to_string(o.proc) + (sync_mode() ? " sync" : " cached"));
  const int64_t deadline = now_ns() + int64_t{o.seconds} * 1000000000;
  // The initial values, as acknowledged writes before any other operation.
  for (int k = 0; k < o.keys; ++k) log.op(0, 'W', key_name(o.proc, k), "0", 0, 0, 0);
  client c;
  if (c.status() != 0) {
    std::fprintf(stderr, "partition_load %d: cannot open the store: %s\n", o.proc,
                 c.error().c_str());
    return 1;
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < o.readers; ++t)
    readers.emplace_back([&o, &log, deadline, t] { read_only(o, log, deadline, t); });
  std::mt19937 rng(o.seed * 7919u + static_cast<unsigned>(o.proc));
  std::vector<long> next(static_cast<size_t>(o.keys), 1);
  std::vector<std::string> made;  // created and acknowledged, not yet deleted
  long serial = 0;
  const int me = o.proc;
  for (long n = 0; n < o.max_ops && now_ns() < deadline; ++n) {
    unsigned dice = rng() % 100;
    if (dice < 40 && o.keys > 1 && static_cast<int>(rng() % 100) < o.scope_percent) {
      int k1 = static_cast<int>(rng() % static_cast<unsigned>(o.keys));
      int k2 = (k1 + 1 + static_cast<int>(rng() % static_cast<unsigned>(o.keys - 1))) % o.keys;
      std::string names[2] = {key_name(me, k1), key_name(me, k2)};
      std::string values[2] = {std::to_string(next[static_cast<size_t>(k1)]++),
                               std::to_string(next[static_cast<size_t>(k2)]++)};
      int64_t start = now_ns();
      for (int i = 0; i < 2; ++i) log.op(me, 'B', names[i], values[i], start, -1, -1);
      prkvt_rc rc = c.set_both(names[0], values[0], names[1], values[1]);
      int64_t end = now_ns();
      for (int i = 0; i < 2; ++i) log.op(me, 'W', names[i], values[i], start, end, rc);
      for (int i = 0; i < 2 && rc != 0; ++i) {
        std::string seen;
        int64_t again = now_ns();
        prkvt_rc read_rc = c.read(names[i], &seen);
        log.op(me, 'R', names[i], read_rc == 0 ? seen : "-", again, now_ns(), read_rc);
      }
    } else if (dice < 40) {
      int k = static_cast<int>(rng() % static_cast<unsigned>(o.keys));
      std::string name = key_name(me, k), value = std::to_string(next[static_cast<size_t>(k)]++);
      int64_t start = now_ns();
      log.op(me, 'B', name, value, start, -1, -1);
      prkvt_rc rc = c.set(name, value);
      log.op(me, 'W', name, value, start, now_ns(), rc);
      if (rc != 0) {
        // Read it back at once: a failed write must not show, an unknown
        // one may.
        std::string seen;
        int64_t again = now_ns();
        prkvt_rc read_rc = c.read(name, &seen);
        log.op(me, 'R', name, read_rc == 0 ? seen : "-", again, now_ns(), read_rc);
      }
    } else if (dice < 85) {
      int p = 1 + static_cast<int>(rng() % static_cast<unsigned>(o.procs));
      int k = static_cast<int>(rng() % static_cast<unsigned>(o.keys));
      std::string name = key_name(p, k), value;
      int64_t start = now_ns();
      prkvt_rc rc = c.read(name, &value);
      log.op(me, 'R', name, rc == 0 ? value : "-", start, now_ns(), rc);
    } else if (dice < 93 || made.empty()) {
      std::string name = made_dir(me) + ".c" + std::to_string(serial++);
      int64_t start = now_ns();
      log.op(me, 'B', name, "c", start, -1, -1);
      prkvt_rc rc = c.create(name, "c");
      log.op(me, 'C', name, "c", start, now_ns(), rc);
      if (rc == 0) made.push_back(name);
    } else {
      size_t i = rng() % made.size();
      std::string name = made[i];
      int64_t start = now_ns();
      log.op(me, 'B', name, "d", start, -1, -1);
      prkvt_rc rc = c.remove(name);
      log.op(me, 'D', name, "d", start, now_ns(), rc);
      // A delete whose outcome is unknown is not tried again; one that
      // failed is.
      if (rc == 0 || rc == PRKVT_E_OUTCOME) made.erase(made.begin() + static_cast<long>(i));
    }
    if (o.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
  }
  for (auto &t : readers) t.join();
  return 0;
}

// Every key's value and every process's made keys, each read again until
// it succeeds (the ensemble has just healed).
int final_read(const options &o) {
  journal log(o.log);
  log.line(std::string("# 0 ") + (sync_mode() ? "sync" : "cached"));
  const int64_t deadline = now_ns() + int64_t{o.seconds} * 1000000000;
  client c;
  if (c.status() != 0) {
    std::fprintf(stderr, "partition_load final: cannot open the store: %s\n", c.error().c_str());
    return 1;
  }
  int failed = 0;
  for (int p = 1; p <= o.procs; ++p) {
    for (int k = 0; k < o.keys; ++k) {
      std::string name = key_name(p, k), value;
      int64_t start = now_ns();
      prkvt_rc rc = until_done(deadline, [&] { return c.read(name, &value); });
      log.op(0, 'F', name, rc == 0 ? value : "-", start, now_ns(), rc);
      failed += rc != 0;
    }
    std::vector<std::string> names;
    int64_t start = now_ns();
    prkvt_rc rc = until_done(deadline, [&] { return c.list(made_dir(p), &names); });
    if (rc != 0) {
      log.op(0, 'L', made_dir(p), "-", start, now_ns(), rc);
      ++failed;
      continue;
    }
    int64_t end = now_ns();
    log.op(0, 'L', made_dir(p), "=", start, end, 0);
    for (const auto &n : names) log.op(0, 'L', made_dir(p) + "." + n, "+", start, end, 0);
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  options o = parse(argc, argv);
  if (o.command == "init") return init(o);
  if (o.command == "run") return run(o);
  if (o.command == "final") return final_read(o);
  usage("the command is init, run or final");
}
