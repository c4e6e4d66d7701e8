// kvt watch and kvt log end to end on an SQLite store in a temporary
// directory (or on a ZooKeeper server, see SetUp): watchers running as their own processes show the
// changes that other kvt processes make, each as it comes; they end with 0 on a signal and on a
// closed pipe; the log shows the same entries with their writers, cut by --since and --limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "run_kvt.h"
#include "support/other_user.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace kvt::testing {
namespace {

using args = std::vector<std::string>;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string own_user() { return getpwuid(geteuid())->pw_name; }

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A command running as a child process: its standard output read line by
// line, its standard error into a file.
class child {
 public:
  child(const args &argv, const std::string &err_file)
      : process_(subprocess::piped([&](int out) {
          int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          int in = open("/dev/null", O_RDONLY);
          if (err < 0 || in < 0) return 126;
          dup2(in, 0);
          dup2(out, 1);
          dup2(err, 2);
          // As a shell starts it: SIGPIPE as it is by default.
          signal(SIGPIPE, SIG_DFL);
          std::vector<char *> words;
          for (const std::string &w : argv) words.push_back(const_cast<char *>(w.c_str()));
          words.push_back(nullptr);
          execv(words[0], words.data());
          return 127;
        })),
        out_(process_.out()) {
    if (process_.pid() < 0) std::abort();
  }
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  // The next whole line (without its newline) within timeout, or nothing.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      pollfd p{out_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        out_ = -1;  // at its end (the process closes it)
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void kill(int sig) const { process_.kill(sig); }

  // The exit status within timeout (128 + the signal when one ended it),
  // or -1 when it did not end (it is then killed).
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = steady::now() + timeout;
    int status = 0;
    while (!process_.try_wait(&status)) {
      if (steady::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  subprocess process_;
  int out_ = -1;  // the process's pipe while it is open
  std::string buffer_;
};

// A line of watch or log split into its time (as ms since the epoch, or -1
// when it is not one) and the rest ("changed SYSTEM.app.x alice").
struct change_line {
  int64_t time_ms = -1;
  std::string time, rest;
};

change_line split(const std::string &line) {
  static const std::regex kTime(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)");
  change_line c;
  size_t space = line.find(' ');
  c.time = line.substr(0, space);
  c.rest = space == std::string::npos ? "" : line.substr(space + 1);
  std::smatch m;
  if (std::regex_match(c.time, m, kTime)) {
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    c.time_ms = static_cast<int64_t>(timegm(&t)) * 1000 + std::stoi(m[7]);
  }
  return c;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

class kvt_watch : public ::testing::Test {
 protected:
  void SetUp() override {
    // KVT_WATCH_ZK_HOSTS names the file with the HOST:PORT of a ZooKeeper
    // server: the store is then a fresh chroot there.
    if (const char *hosts = std::getenv("KVT_WATCH_ZK_HOSTS")) {
      std::string servers = slurp(hosts);
      servers.erase(servers.find_last_not_of(" \n") + 1);
      ASSERT_FALSE(servers.empty()) << hosts;
      static int stores = 0;
      store_ = "zk://" + servers + "/kvt-test/watch-" + std::to_string(getpid()) + "-" +
               std::to_string(++stores);
    } else {
      store_ = dir_.path() + "/registry.db";
    }
    ASSERT_EQ(kvt({"set", "SYSTEM.app.name", "blue"}).status, 0);
  }
  outcome kvt(const args &a) { return run_kvt(store_, a); }
  void must(const args &a) {
    outcome o = kvt(a);
    ASSERT_EQ(o.status, 0) << a[0] << ": " << o.err;
  }
  // kvt with args on the store, as a child; its standard error into err.
  std::unique_ptr<child> start(const args &a, const std::string &err) {
    args argv{KVT_COMMAND, "--registry", store_};
    argv.insert(argv.end(), a.begin(), a.end());
    return std::make_unique<child>(argv, dir_.path() + "/" + err);
  }
  // Sets key until each watcher has shown a line: their watches are then
  // open. A watch shows nothing made before it opened, so the first set
  // may go unseen. Bounded: 40 tries.
  void until_watching(const std::vector<child *> &watchers, const std::string &key,
                      std::chrono::milliseconds per_try = 500ms) {
    std::vector<bool> seen(watchers.size());
    for (int attempt = 0; attempt < 40; ++attempt) {
      must({"set", key, std::to_string(attempt)});
      bool all = true;
      for (size_t i = 0; i < watchers.size(); ++i) {
        if (!seen[i]) seen[i] = watchers[i]->next_line(per_try).has_value();
        all = all && seen[i];
      }
      if (all) return;
    }
    FAIL() << "the watches never showed a change of " << key;
  }
  // The next line of w that is not one of until_watching's (a change or
  // creation of ready), within 20 s; "" when none came.
  static std::string next_change(child &w, const std::string &ready) {
    const auto deadline = steady::now() + 20s;
    while (steady::now() < deadline) {
      auto line = w.next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
      if (!line) break;
      if (!is_set_of(*line, ready)) return *line;
    }
    return "";
  }
  static bool is_set_of(const std::string &line, const std::string &key) {
    if (line.starts_with("{")) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      return j.is_object() && j.value("key", "") == key &&
             (j.value("kind", "") == "created" || j.value("kind", "") == "changed");
    }
    std::string rest = split(line).rest;
    return rest.starts_with("created " + key + " ") || rest.starts_with("changed " + key + " ");
  }

  temp_dir dir_;
  std::string store_;
};

// A recursive watch and a watch of one key, each in its own process, show
// each change that other kvt processes make, once it is made: the time it
// was committed, the kind, the key (-> the new one), the writer. The watch of
// one key leaves out the changes below it. SIGINT and SIGTERM end them with
// 0 and nothing on standard error.
TEST_F(kvt_watch, shows_the_changes_of_other_processes) {
  auto tree = start({"watch", "-r", "SYSTEM.app"}, "tree.err");
  auto one = start({"watch", "SYSTEM.app.a"}, "one.err");
  ASSERT_NO_FATAL_FAILURE(until_watching({tree.get(), one.get()}, "SYSTEM.app.a"));
  const std::string u = " " + own_user();
  struct step {
    args command;
    std::string tree, one;  // the line each shows next ("": none yet)
  } steps[] = {
      {{"set", "SYSTEM.app.name", "green"}, "changed SYSTEM.app.name" + u, ""},
      {{"set", "SYSTEM.app.a.child", "1"}, "created SYSTEM.app.a.child" + u, ""},
      {{"chmod", "63/63/1", "SYSTEM.app.a"},
       "security SYSTEM.app.a" + u,
       "security SYSTEM.app.a" + u},
      {{"mv", "SYSTEM.app.a", "SYSTEM.app.b"},
       "moved SYSTEM.app.a -> SYSTEM.app.b" + u,
       "moved SYSTEM.app.a -> SYSTEM.app.b" + u},
      {{"rm", "-r", "SYSTEM.app.b"}, "deleted SYSTEM.app.b" + u, ""},
      {{"create", "SYSTEM.app.with space"}, "created SYSTEM.app.with\\x20space" + u, ""},
      {{"rm", "-r", "SYSTEM.app"}, "deleted SYSTEM.app" + u, "deleted SYSTEM.app" + u},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.command[0] + " " + s.command[1]);
    const int64_t before = now_ms();
    must(s.command);
    const int64_t after = now_ms();
    for (auto [w, expected] : {std::pair{tree.get(), s.tree}, std::pair{one.get(), s.one}}) {
      if (expected.empty()) continue;
      change_line c = split(next_change(*w, "SYSTEM.app.a"));
      EXPECT_EQ(c.rest, expected);
      // The commit time, in UTC.
      EXPECT_GE(c.time_ms, before - 1000) << c.time;
      EXPECT_LE(c.time_ms, after + 1000) << c.time;
    }
  }
  tree->kill(SIGINT);
  one->kill(SIGTERM);
  EXPECT_EQ(tree->wait_exit(20s), 0);
  EXPECT_EQ(one->wait_exit(20s), 0);
  EXPECT_EQ(tree->next_line(0ms), std::nullopt) << "a line more than the changes";
  EXPECT_EQ(one->next_line(0ms), std::nullopt) << "a line more than the changes";
  EXPECT_EQ(slurp(dir_.path() + "/tree.err"), "");
  EXPECT_EQ(slurp(dir_.path() + "/one.err"), "");
}

// --json: one JSON object a line, the same entry that log --json gives.
TEST_F(kvt_watch, json_lines_are_the_entries_of_the_log) {
  auto w = start({"--json", "watch", "-r", "SYSTEM.app"}, "err");
  ASSERT_NO_FATAL_FAILURE(until_watching({w.get()}, "SYSTEM.app.ready"));
  must({"mv", "SYSTEM.app.name", "SYSTEM.app.title"});
  std::string line = next_change(*w, "SYSTEM.app.ready");
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  EXPECT_EQ(j["kind"], "moved");
  EXPECT_EQ(j["key"], "SYSTEM.app.name");
  EXPECT_EQ(j["new_key"], "SYSTEM.app.title");
  EXPECT_EQ(j["writer"], own_user());
  ASSERT_TRUE(j["seq"].is_number_unsigned()) << line;
  EXPECT_GT(j["seq"].get<uint64_t>(), 0u);
  ASSERT_TRUE(j["time_ms"].is_number_integer()) << line;
  EXPECT_EQ(split(j["time"].get<std::string>()).time_ms, j["time_ms"].get<int64_t>());
  std::vector<std::string> log = lines_of(kvt({"--json", "log", "-r", "SYSTEM.app"}).out);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), line);
  w->kill(SIGINT);
  EXPECT_EQ(w->wait_exit(20s), 0);
  EXPECT_EQ(slurp(dir_.path() + "/err"), "");
}

// A watcher that fell behind what the journal keeps shows one resync line,
// at the time it came, then the changes after it.
TEST_F(kvt_watch, a_watcher_behind_the_trimmed_journal_shows_a_resync) {
  auto w = start({"watch", "-r", "SYSTEM.app"}, "err");
  ASSERT_NO_FATAL_FAILURE(until_watching({w.get()}, "SYSTEM.app.ready"));
  must({"set", "SYSTEM.app.name", "1"});
  EXPECT_EQ(split(next_change(*w, "SYSTEM.app.ready")).rest,
            "changed SYSTEM.app.name " + own_user());
  w->kill(SIGSTOP);
  // An import of 300 keys passes a multiple of 256 in the journal, where a
  // writer trims it: here to its newest entry (a store that journals the
  // import as one entry trims at the writes after it).
  std::string doc = R"({"key": "SYSTEM.app.bulk", "type": "none", "children": [)";
  for (int i = 0; i < 300; ++i)
    doc += (i ? "," : "") + std::string(R"({"name": "k)") + std::to_string(i) +
           R"(", "type": "none"})";
  doc += "]}";
  outcome imported = run_kvt(store_, {"import", "-"}, doc, {"KVT_JOURNAL_ENTRIES=1"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  for (const char *value : {"2", "3"}) {
    outcome set = run_kvt(store_, {"set", "SYSTEM.app.name", value}, "", {"KVT_JOURNAL_ENTRIES=1"});
    EXPECT_EQ(set.status, 0) << set.err;
  }
  const int64_t before = now_ms();
  w->kill(SIGCONT);
  change_line resync = split(next_change(*w, "SYSTEM.app.ready"));
  EXPECT_EQ(resync.rest, "resync SYSTEM.app -");
  EXPECT_GE(resync.time_ms, before - 1000) << resync.time;
  EXPECT_LE(resync.time_ms, now_ms() + 1000) << resync.time;
  must({"set", "SYSTEM.app.name", "5"});
  EXPECT_EQ(split(next_change(*w, "SYSTEM.app.ready")).rest,
            "changed SYSTEM.app.name " + own_user());
  w->kill(SIGINT);
  EXPECT_EQ(w->wait_exit(20s), 0);
  EXPECT_EQ(slurp(dir_.path() + "/err"), "");
}

// kvt watch | head -1 ends once head has its line, without another change
// to notice the closed pipe by: exit status 0, nothing on standard error.
TEST_F(kvt_watch, a_closed_pipe_ends_it_at_once) {
  const std::string status = dir_.path() + "/status", err = dir_.path() + "/watch.err";
  auto pipeline = std::make_unique<child>(
      args{"/bin/sh", "-c",
           "{ \"$0\" --registry \"$1\" watch -r SYSTEM.app 2>\"$2\"; echo $? >\"$3\"; } | head -1",
           KVT_COMMAND, store_, err, status},
      dir_.path() + "/sh.err");
  ASSERT_NO_FATAL_FAILURE(until_watching({pipeline.get()}, "SYSTEM.app.ready", 2000ms));
  EXPECT_EQ(pipeline->wait_exit(20s), 0);
  EXPECT_EQ(slurp(status), "0\n");
  EXPECT_EQ(slurp(err), "");
}

// The log: every change with its writer, oldest first; --since keeps the
// changes committed at a time or later (ISO 8601 in UTC or with an offset,
// or an age), --limit the newest N; refusals of bad times and counts.
TEST_F(kvt_watch, log_shows_who_changed_what) {
  for (const args &a : std::vector<args>{{"set", "SYSTEM.app.name", "green"},
                                         {"chmod", "63/63/1", "SYSTEM.app.name"},
                                         {"mv", "SYSTEM.app.name", "SYSTEM.app.title"},
                                         {"create", "SYSTEM.app.t.x"},
                                         {"rm", "-r", "SYSTEM.app.t"},
                                         {"set", "SYSTEM.other", "o"}})
    must(a);
  const std::string u = " " + own_user();
  const std::vector<std::string> expected{"created SYSTEM.app" + u,
                                          "created SYSTEM.app.name" + u,
                                          "changed SYSTEM.app.name" + u,
                                          "security SYSTEM.app.name" + u,
                                          "moved SYSTEM.app.name -> SYSTEM.app.title" + u,
                                          "created SYSTEM.app.t" + u,
                                          "created SYSTEM.app.t.x" + u,
                                          "deleted SYSTEM.app.t" + u};
  outcome all = kvt({"log", "-r", "SYSTEM.app"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  std::vector<std::string> lines = lines_of(all.out), rest;
  int64_t last = 0;
  for (const std::string &l : lines) {
    change_line c = split(l);
    rest.push_back(c.rest);
    EXPECT_GE(c.time_ms, last) << "oldest first: " << l;
    last = c.time_ms;
  }
  EXPECT_EQ(rest, expected);
  ASSERT_EQ(lines.size(), expected.size());
  // Without KEY: every key's, SYSTEM.other too.
  std::vector<std::string> every = lines_of(kvt({"log"}).out);
  ASSERT_FALSE(every.empty());
  EXPECT_EQ(split(every.back()).rest, "created SYSTEM.other" + u);

  // --limit N: the newest N.
  EXPECT_EQ(kvt({"log", "-r", "SYSTEM.app", "--limit", "2"}).out,
            lines[6] + "\n" + lines[7] + "\n");
  // --since: the lines at that time or later, however the time is written.
  change_line third = split(lines[3]);
  std::string from_third;
  for (const std::string &l : lines)
    if (split(l).time_ms >= third.time_ms) from_third += l + "\n";
  std::time_t later = static_cast<std::time_t>(third.time_ms / 1000 + 2 * 3600);
  std::tm t{};
  gmtime_r(&later, &t);
  char plus2[64];
  std::strftime(plus2, sizeof plus2, "%Y-%m-%dT%H:%M:%S", &t);
  const std::string with_offset =
      std::string(plus2) + "." + third.time.substr(20, 3) + "+02:00";  // the same instant
  for (const std::string &since : {third.time, with_offset})
    EXPECT_EQ(kvt({"log", "-r", "SYSTEM.app", "--since", since}).out, from_third) << since;
  EXPECT_EQ(kvt({"log", "-r", "SYSTEM.app", "--since", "1h"}).out, all.out);
  EXPECT_EQ(kvt({"log", "-r", "SYSTEM.app", "--since", "2999-01-01"}).out, "");
  EXPECT_EQ(kvt({"log", "-r", "SYSTEM.app", "--since", "1d", "--limit", "1"}).out, lines[7] + "\n");

  struct refusal {
    args command;
    const char *err;
  } refusals[] = {
      {{"log", "--since", "yesterday"},
       "kvt: --since: \"yesterday\" is not a time: give an ISO 8601 date or date and time "
       "(2026-12-30, 2026-12-30T14:05:00Z, 2026-12-30T16:05+02:00) or an age (30s, 10m, 2h, "
       "3d, 1w)\n"},
      {{"log", "--since", "2026-02-30"},
       "kvt: --since: \"2026-02-30\" is not a time: give an ISO 8601 date or date and time "
       "(2026-12-30, 2026-12-30T14:05:00Z, 2026-12-30T16:05+02:00) or an age (30s, 10m, 2h, "
       "3d, 1w)\n"},
      {{"log", "--since", ""},
       "kvt: --since: \"\" is not a time: give an ISO 8601 date or date and time "
       "(2026-12-30, 2026-12-30T14:05:00Z, 2026-12-30T16:05+02:00) or an age (30s, 10m, 2h, "
       "3d, 1w)\n"},
      {{"log", "--limit", "0"},
       "kvt: --limit takes a number of changes from 1 to 4294967295, not \"0\"\n"},
      {{"log", "--limit", "ten"},
       "kvt: --limit takes a number of changes from 1 to 4294967295, not \"ten\"\n"},
      {{"log", "--limit", "4294967296"},
       "kvt: --limit takes a number of changes from 1 to 4294967295, not \"4294967296\"\n"},
      {{"log", "app"}, nullptr},
      {{"watch", "SYSTEM..app"}, nullptr},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.command[1] + " " + r.command.back());
    outcome o = kvt(r.command);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    if (r.err)
      EXPECT_EQ(o.err, r.err);
    else
      EXPECT_EQ(o.err.substr(0, 5), "kvt: ") << o.err;
  }
}

// The history names the user whose call made each change: here nobody's
// change of an OPEN key beside this process's own.
TEST_F(kvt_watch, log_names_each_writer) {
  if (geteuid() != 0) GTEST_SKIP() << "runs kvt as nobody";
  must({"create", "-s", "OPEN", "SYSTEM.open"});
  // kvt, the libraries beside it and the store, where nobody reaches them.
  namespace fs = std::filesystem;
  const args launcher = as_nobody(copy_for_others(KVT_COMMAND, dir_.path()));
  for (const auto &e : fs::recursive_directory_iterator(dir_.path()))
    fs::permissions(e.path(), fs::perms::all);
  fs::permissions(dir_.path(), fs::perms::all);
  outcome o = run_kvt(store_, {"set", "SYSTEM.open", "v"}, {}, {}, launcher);
  ASSERT_EQ(o.status, 0) << o.err;
  // Read by nobody too: root opens no store that others may write.
  outcome log = run_kvt(store_, {"log", "SYSTEM.open"}, {}, {}, launcher);
  EXPECT_EQ(log.err, "");
  std::vector<std::string> lines = lines_of(log.out), rest;
  for (const std::string &l : lines) rest.push_back(split(l).rest);
  // An OPEN key is created as this process's, then given the record.
  EXPECT_EQ(rest, (std::vector<std::string>{"created SYSTEM.open " + own_user(),
                                            "security SYSTEM.open " + own_user(),
                                            "changed SYSTEM.open nobody"}));
}

}  // namespace
}  // namespace kvt::testing
