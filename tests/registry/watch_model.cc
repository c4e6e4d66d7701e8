// The model-based test of watches: writers make random changes (creates,
// sets, moves, recursive deletes, security changes, some in call scopes)
// below one key of a store while watchers keep a picture of their watched
// part: their first read, each event applied (re-reading the key an event
// names, with its sub-tree for a create or a move), and a whole re-read
// after each resync. When the writers are done, each watcher's picture must
// equal the store.
//
// usage: watch_model LOCATION [WRITERS [CHANGES [SEED]]]
//
// The writers and watchers are processes of their own; on an in-memory
// store (mem:NAME), which lives in one process, they are threads.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool at_or_below(const std::string &path, const std::string &key) {
  return path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
         (path.size() == key.size() || path[key.size()] == '.');
}

std::string error_text(prkvt_ctx ctx) {
  char text[1024];
  uint32_t len = sizeof text;
  int32_t code = 0;
  return prkvt_get_last_error(ctx, &code, text, &len) == 0 ? text : "";
}

prkvt_ctx open_ctx(const std::string &location) {
  prkvt_ctx c = 0;
  char text[1024] = {};
  uint64_t len = sizeof text;
  if (prkvt_open_ctx(&c, location.c_str(), -1, text, &len, 0) != 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", location.c_str(), text);
    return 0;
  }
  return c;
}

sec_attr security_of(int32_t other) {
  sec_attr s{};
  std::snprintf(s.user_name, sizeof s.user_name, "kvt-model");
  std::snprintf(s.group_name, sizeof s.group_name, "kvt-model");
  s.user_perm = 63;
  s.group_perm = 63;
  s.other_perm = other;
  return s;
}

// What a picture holds of one key.
struct key_state {
  int32_t type = 0;
  std::string value;
  sec_attr security{};
  bool operator==(const key_state &o) const {
    return type == o.type && value == o.value &&
           std::memcmp(&security, &o.security, sizeof security) == 0;
  }
};
using picture = std::map<std::string, key_state>;

struct tree_reader {
  picture *into;
  const std::function<bool(const std::string &)> *keep;
};

// Reads key (and with deep its sub-tree) into p where keep says so; a
// missing key is none.
prkvt_rc read_once(prkvt_ctx ctx, const std::string &key, bool deep,
                   const std::function<bool(const std::string &)> &keep, picture &p,
                   std::string *why) {
  prkvt_key k = 0;
  prkvt_rc rc = prkvt_open_key(ctx, &k, key.c_str());
  if (rc == PRKVT_E_NO_KEY) return 0;
  if (rc != 0) {
    *why = "open " + key + ": " + error_text(ctx);
    return rc;
  }
  tree_reader reader{&p, &keep};
  rc = prkvt_read_tree(
      ctx, k, deep ? -1 : 0, PRKVT_TREE_VALUES,
      [](void *arg, const prkvt_tree_key *t) {
        auto *r = static_cast<tree_reader *>(arg);
        if (!(*r->keep)(t->name)) return 0;
        key_state s;
        s.type = t->type;
        s.value.assign(static_cast<const char *>(t->value ? t->value : ""), t->size);
        s.security = t->security;
        (*r->into)[t->name] = std::move(s);
        return 0;
      },
      &reader);
  // A key deleted between the open and the read is as missing.
  if (rc != 0 && rc != PRKVT_E_NO_KEY) *why = "read " + key + ": " + error_text(ctx);
  prkvt_close_key(ctx, k);
  return rc == PRKVT_E_NO_KEY ? 0 : rc;
}

// read_once, again while the key is moved under the read (code 26), from
// what p held before; false on a failure.
bool read_into(prkvt_ctx ctx, const std::string &key, bool deep,
               const std::function<bool(const std::string &)> &keep, picture &p, std::string *why) {
  const picture before = p;
  for (int attempt = 0;; ++attempt) {
    prkvt_rc rc = read_once(ctx, key, deep, keep, p, why);
    if (rc != PRKVT_E_CONFLICT || attempt == 100) return rc == 0;
    p = before;
  }
}

// One watcher's picture of its watched part.
class watcher {
 public:
  watcher(prkvt_ctx ctx, std::string key, bool subtree)
      : ctx_(ctx), key_(std::move(key)), subtree_(subtree) {
    keep_ = [this](const std::string &p) { return in_part(p); };
  }

  bool in_part(const std::string &p) const { return subtree_ ? at_or_below(p, key_) : p == key_; }

  // The whole watched part, read again.
  bool reread() {
    for (auto it = pic_.begin(); it != pic_.end();) it = in_part(it->first) ? pic_.erase(it) : ++it;
    return read_into(ctx_, key_, subtree_, keep_, pic_, &why_);
  }

  void erase(const std::string &p) {
    for (auto it = pic_.lower_bound(p); it != pic_.end() && at_or_below(it->first, p);)
      it = pic_.erase(it);
  }

  // p re-read (deep: with its sub-tree), as far as it lies in the part.
  bool refresh(const std::string &p, bool deep) {
    std::string base = p;
    if (at_or_below(key_, p)) {
      base = key_;  // p holds the watched key
      deep = subtree_;
    } else if (!subtree_ || !at_or_below(p, key_)) {
      return true;  // outside
    }
    if (deep)
      erase(base);
    else
      pic_.erase(base);
    return read_into(ctx_, base, deep, keep_, pic_, &why_);
  }

  bool apply(const prkvt_event &e) {
    ++events_;
    static const char *const kinds[] = {"?",     "created",  "changed", "deleted",
                                        "moved", "security", "resync"};
    std::string line = std::to_string(e.seq) + " " +
                       kinds[e.kind >= 1 && e.kind <= 6 ? e.kind : 0] + " " + e.key +
                       (e.new_key[0] ? std::string(" -> ") + e.new_key : "");
    log_.push_back(std::move(line));
    switch (e.kind) {
      case PRKVT_EVENT_CREATED:
        return refresh(e.key, true);
      case PRKVT_EVENT_CHANGED:
      case PRKVT_EVENT_SECURITY:
        return refresh(e.key, false);
      case PRKVT_EVENT_DELETED:
        erase(at_or_below(key_, e.key) ? key_ : std::string(e.key));
        return true;
      case PRKVT_EVENT_MOVED:
        erase(at_or_below(key_, e.key) ? key_ : std::string(e.key));
        return refresh(e.new_key, true);
      case PRKVT_EVENT_RESYNC:
        ++resyncs_;
        return reread();
      default:
        why_ = "unknown event kind " + std::to_string(e.kind);
        return false;
    }
  }

  // The store's truth of the part, or the differences from it.
  std::string differences() {
    picture truth;
    std::string why;
    if (!read_into(ctx_, key_, subtree_, keep_, truth, &why)) return why;
    std::string out;
    for (const auto &[k, s] : truth) {
      auto it = pic_.find(k);
      if (it == pic_.end())
        out += "  missing " + k + "\n";
      else if (!(it->second == s))
        out += "  stale " + k + " (" + it->second.value.c_str() + " / " + s.value.c_str() + ")\n";
    }
    for (const auto &[k, s] : pic_)
      if (!truth.count(k)) out += "  extra " + k + "\n";
    if (!out.empty()) {
      out += "  the events applied, the last first:\n";
      for (size_t i = log_.size(), shown = 0; i-- > 0 && shown < 40; ++shown)
        out += "    " + log_[i] + "\n";
    }
    return out;
  }

  const std::string &why() const { return why_; }
  size_t events() const { return events_; }
  size_t resyncs() const { return resyncs_; }
  size_t keys() const { return pic_.size(); }

 private:
  prkvt_ctx ctx_;
  std::string key_;
  bool subtree_;
  std::function<bool(const std::string &)> keep_;
  picture pic_;
  std::string why_;
  std::vector<std::string> log_;  // the events applied
  size_t events_ = 0, resyncs_ = 0;
};

struct watcher_kind {
  std::string suffix;  // below the model's root ("" for the root)
  bool subtree;
  int pause_ms;  // between its reads: a slow watcher falls behind
  uint32_t capacity;
};

// Runs one watcher: ready() once it watches and has read its part,
// writers_done() tells when to stop; returns "" or what went wrong, and
// its figures in *figures.
std::string run_watcher(const std::string &location, const std::string &root,
                        const watcher_kind &kind, const std::function<void()> &ready,
                        const std::function<bool()> &writers_done, std::string *figures) {
  prkvt_ctx ctx = open_ctx(location);
  if (!ctx) return "no context";
  const std::string key = kind.suffix.empty() ? root : root + "." + kind.suffix;
  prkvt_watch w = 0;
  if (prkvt_watch_open(ctx, key.c_str(), kind.subtree ? PRKVT_WATCH_SUBTREE : 0, &w) != 0)
    return "watch " + key + ": " + error_text(ctx);
  watcher model(ctx, key, kind.subtree);
  if (!model.reread()) return model.why();
  ready();
  std::vector<prkvt_event> buf(kind.capacity);
  std::string result;
  auto next = [&](int timeout) -> int {
    uint32_t n = kind.capacity;
    if (prkvt_watch_next(ctx, w, buf.data(), &n, timeout) != 0) {
      result = "next: " + error_text(ctx);
      return -1;
    }
    for (uint32_t i = 0; i < n; ++i)
      if (!model.apply(buf[i])) {
        result = model.why();
        return -1;
      }
    return static_cast<int>(n);
  };
  while (!writers_done()) {
    if (next(100) < 0) return result;
    if (kind.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(kind.pause_ms));
  }
  // The writers are done: read until the picture is the store, for a
  // while (a store may tell its watchers late).
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  std::string diff;
  for (;;) {
    int n;
    while ((n = next(0)) > 0) {
    }
    if (n < 0) return result;
    diff = model.differences();
    if (diff.empty() || clock_type::now() > deadline) break;
    if (next(500) < 0) return result;
  }
  std::ostringstream f;
  f << key << (kind.subtree ? " -r" : "") << ": " << model.events() << " events, "
    << model.resyncs() << " resyncs, " << model.keys() << " keys";
  *figures = f.str();
  prkvt_watch_close(ctx, w);
  prkvt_terminate(ctx);
  if (!diff.empty()) return "the picture of " + key + " differs from the store:\n" + diff;
  return "";
}

// Runs one writer; returns "" or what went wrong.
std::string run_writer(const std::string &location, const std::string &root, int changes,
                       unsigned seed, std::string *figures) {
  prkvt_ctx ctx = open_ctx(location);
  if (!ctx) return "no context";
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char *const names[] = {"a", "b", "c"};
  auto random_path = [&](int min_depth, int max_depth) {
    int depth = min_depth + pick(max_depth - min_depth + 1);
    std::string p = root;
    for (int i = 0; i < depth; ++i) p += std::string(".") + names[pick(3)];
    return p;
  };
  // Codes a random change may meet: the key is not there, or in the way,
  // or (a scope's end) changed by another writer since its calls read it.
  auto expected = [](prkvt_rc rc) {
    return rc == 0 || rc == PRKVT_E_NO_KEY || rc == PRKVT_E_EXISTS ||
           rc == PRKVT_E_MOVE_INTO_SELF || rc == PRKVT_E_CONFLICT || rc == PRKVT_E_RERUN;
  };
  int done = 0, failed = 0;
  std::string trouble;
  auto check = [&](prkvt_rc rc, const char *what) {
    if (rc == 0) ++done;
    if (rc != 0) ++failed;
    if (!expected(rc) && trouble.empty())
      trouble = std::string(what) + ": " + std::to_string(rc) + " " + error_text(ctx);
  };
  for (int i = 0; i < changes && trouble.empty(); ++i) {
    const bool scope = pick(8) == 0;
    if (scope) check(prkvt_begin_batch(ctx), "begin");
    for (int j = 0; j < (scope ? 3 : 1); ++j) {
      prkvt_key k = 0, to = 0, out = 0;
      std::string value = std::to_string(seed) + "-" + std::to_string(i) + "-" + std::to_string(j);
      const int32_t size = static_cast<int32_t>(value.size() + 1);
      const std::string path = random_path(1, 3);
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          prkvt_rc rc = prkvt_open_key(ctx, &k, root.c_str());
          if (rc == 0) {
            rc = prkvt_create_n_set_key(ctx, k, path.c_str(), security_of(3), &out, nullptr, 3,
                                        value.c_str(), size);
            if (rc == 0) prkvt_close_key(ctx, out);
          }
          check(rc, "create");
          break;
        }
        case 3:
        case 4:
        case 5: {
          prkvt_rc rc = prkvt_open_key(ctx, &k, path.c_str());
          if (rc == 0) rc = prkvt_set_value(ctx, k, 3, value.c_str(), size);
          check(rc, "set");
          break;
        }
        case 6: {
          prkvt_rc rc = prkvt_open_key(ctx, &k, path.c_str());
          if (rc == 0) rc = prkvt_delete_key(ctx, k, 1);
          check(rc, "delete");
          k = 0;  // released by the delete
          break;
        }
        case 7:
        case 8: {
          std::string parent = random_path(0, 2);
          prkvt_rc rc = prkvt_open_key(ctx, &k, path.c_str());
          if (rc == 0) rc = prkvt_open_key(ctx, &to, parent.c_str());
          if (rc == 0) rc = prkvt_move_key(ctx, k, to, names[pick(3)], &out, 0);
          if (rc == 0) prkvt_close_key(ctx, out);
          check(rc, "move");
          break;
        }
        default: {
          const int32_t others[] = {3, 7, 63};
          prkvt_rc rc = prkvt_open_key(ctx, &k, path.c_str());
          if (rc == 0) rc = prkvt_set_key_security(ctx, k, security_of(others[pick(3)]));
          check(rc, "security");
          break;
        }
      }
      if (k) prkvt_close_key(ctx, k);
      if (to) prkvt_close_key(ctx, to);
    }
    if (scope) check(prkvt_end_batch(ctx), "end");
    if (pick(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * pick(10)));
  }
  prkvt_terminate(ctx);
  *figures = std::to_string(done) + " done, " + std::to_string(failed) + " refused";
  return trouble;
}

// A worker's outcome: its failures ("" for none) and figures.
struct outcome {
  std::string name, failures, figures;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOCATION [WRITERS [CHANGES [SEED]]]\n", argv[0]);
    return 2;
  }
  const std::string location = argv[1];
  const int writers = argc > 2 ? std::atoi(argv[2]) : 3;
  const int changes = argc > 3 ? std::atoi(argv[3]) : 300;
  const unsigned seed =
      argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))
               : static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  const bool threads = location.rfind("mem:", 0) == 0;
  std::printf("watch model on %s: %d writers, %d changes each, seed %u\n", location.c_str(),
              writers, changes, seed);

  prkvt_ctx ctx = open_ctx(location);
  if (!ctx) return 1;
  const std::string root = "SYSTEM.model-" + std::to_string(getpid()) + "-" + std::to_string(seed);
  {
    prkvt_key system = 0, k = 0;
    if (prkvt_open_key(ctx, &system, "SYSTEM") != 0 ||
        prkvt_create_key(ctx, system, root.c_str(), security_of(3), &k, nullptr) != 0) {
      std::fprintf(stderr, "cannot make %s: %s\n", root.c_str(), error_text(ctx).c_str());
      return 1;
    }
    prkvt_close_key(ctx, k);
    prkvt_close_key(ctx, system);
  }
  const std::vector<watcher_kind> kinds = {
      {"", true, 0, 64},     // the whole part, keeping up
      {"", true, 30, 4},     // the whole part, falling behind
      {"a", true, 0, 16},    // a sub-tree that comes and goes
      {"b", false, 0, 16},   // a key alone
      {"a.b", false, 5, 2},  // a key alone, two levels down
      {"c.a", true, 0, 32},  // a deeper sub-tree
  };

  std::vector<outcome> outcomes;
  if (threads) {
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::vector<outcome> results(kinds.size() + static_cast<size_t>(writers));
    std::vector<std::thread> all;
    for (size_t i = 0; i < kinds.size(); ++i)
      all.emplace_back([&, i] {
        results[i].name = "watcher " + std::to_string(i);
        results[i].failures = run_watcher(
            location, root, kinds[i], [&] { ++ready; }, [&] { return done.load(); },
            &results[i].figures);
        if (!results[i].failures.empty()) ++ready;  // one that failed to start
      });
    while (ready < static_cast<int>(kinds.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::thread> writing;
    for (int i = 0; i < writers; ++i)
      writing.emplace_back([&, i] {
        outcome &o = results[kinds.size() + static_cast<size_t>(i)];
        o.name = "writer " + std::to_string(i);
        o.failures =
            run_writer(location, root, changes, seed + static_cast<unsigned>(i) + 1, &o.figures);
      });
    for (auto &t : writing) t.join();
    done = true;
    for (auto &t : all) t.join();
    outcomes = std::move(results);
  } else {
    // Each worker a process, its outcome on a pipe; the watchers are told
    // that the writers are done by the end of a pipe of their own.
    struct child {
      pid_t pid;
      int out;
      std::string name;
    };
    std::vector<child> children;
    int done_pipe[2], ready_pipe[2];
    if (pipe(done_pipe) != 0 || pipe(ready_pipe) != 0) return 1;
    auto spawn = [&](const std::string &name, const std::function<outcome()> &body) {
      int out[2];
      if (pipe(out) != 0) return false;
      pid_t pid = fork();
      if (pid == 0) {
        close(out[0]);
        close(done_pipe[1]);
        close(ready_pipe[0]);
        outcome o = body();
        std::string text = o.failures + "\n" + o.figures;
        for (size_t off = 0; off < text.size();) {
          ssize_t n = write(out[1], text.data() + off, text.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        _exit(o.failures.empty() ? 0 : 1);
      }
      close(out[1]);
      children.push_back({pid, out[0], name});
      return pid > 0;
    };
    prkvt_terminate(ctx);  // no connection is carried into the children
    ctx = 0;
    for (size_t i = 0; i < kinds.size(); ++i)
      spawn("watcher " + std::to_string(i), [&, i] {
        outcome o;
        o.failures = run_watcher(
            location, root, kinds[i],
            [&] {
              char c = 'r';
              [[maybe_unused]] ssize_t n = write(ready_pipe[1], &c, 1);
            },
            [&] {
              pollfd p{done_pipe[0], POLLIN, 0};
              return poll(&p, 1, 0) > 0;  // the end of the pipe
            },
            &o.figures);
        return o;
      });
    close(ready_pipe[1]);
    for (size_t got = 0; got < kinds.size();) {
      char c;
      pollfd p{ready_pipe[0], POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0 || read(ready_pipe[0], &c, 1) != 1) break;
      ++got;
    }
    size_t first_writer = children.size();
    for (int i = 0; i < writers; ++i)
      spawn("writer " + std::to_string(i), [&, i] {
        outcome o;
        o.failures =
            run_writer(location, root, changes, seed + static_cast<unsigned>(i) + 1, &o.figures);
        return o;
      });
    auto finish = [&](child &c) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
      close(c.out);
      int status = 0;
      waitpid(c.pid, &status, 0);
      outcome o;
      o.name = c.name;
      size_t nl = text.rfind('\n');
      o.failures = nl == std::string::npos ? text : text.substr(0, nl);
      o.figures = nl == std::string::npos ? "" : text.substr(nl + 1);
      if (!WIFEXITED(status) && o.failures.empty()) o.failures = "died";
      return o;
    };
    std::vector<outcome> results(children.size());
    for (size_t i = first_writer; i < children.size(); ++i) results[i] = finish(children[i]);
    close(done_pipe[1]);
    for (size_t i = 0; i < first_writer; ++i) results[i] = finish(children[i]);
    outcomes = std::move(results);
  }

  int failures = 0;
  for (const auto &o : outcomes) {
    std::printf("%s: %s\n", o.name.c_str(), o.figures.c_str());
    if (!o.failures.empty()) {
      std::printf("  FAILED: %s\n", o.failures.c_str());
      ++failures;
    }
  }
  if (outcomes.empty() || outcomes[0].figures.find(" 0 events") != std::string::npos) {
    std::printf("FAILED: the first watcher heard of no change\n");
    ++failures;
  }
  // The model's keys go, so that a store used again stays small.
  if (!ctx) ctx = open_ctx(location);
  prkvt_key k = 0;
  if (ctx && prkvt_open_key(ctx, &k, root.c_str()) == 0) prkvt_delete_key(ctx, k, 1);
  if (ctx) prkvt_terminate(ctx);
  std::printf("%s\n", failures ? "watch model: FAILED" : "watch model: ok");
  return failures ? 1 : 0;
}
