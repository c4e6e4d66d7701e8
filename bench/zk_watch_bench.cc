// The ZooKeeper store's change signal: how long after another client's
// commit is acknowledged a watcher holds its journal entry, beside a round
// trip to the watcher's server measured in the same rounds (interleaved);
// and what 100 idle signals of one store cost in CPU.
// usage: zk_watch_latency WATCH_HOSTS WRITE_HOSTS CHROOT LABEL
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "registry/store.h"
#include "registry/zookeeper/zk_store.h"

namespace {

using kvt::registry::store;
using kvt::registry::transaction;
using clock_type = std::chrono::steady_clock;

constexpr int kRounds = 8;  // the first a warm-up
// With the warm-up round left out, seven rounds of 60 give 420 samples behind each pooled figure,
// so a p99 rests on the five slowest.
constexpr int kSamples = 60;

double us(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Taken by value because it sorts. The index is q times the size, cut to a whole number and held
// to the last element: 60 samples at 0.5 give index 30, seven ratios give index 3, the true
// middle. v must not be empty; the callers ask only after whole rounds have filled their vectors.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The record starts zeroed, so whatever is not set here is zero and the names are padded with
// zeros. series_as_another_user widens other_perm in a copy of it.
sec_attr owner() {
  sec_attr s;
  std::memset(&s, 0, sizeof s);
  s.user_perm = s.group_perm = 63;
  s.other_perm = 3;
  std::strcpy(s.user_name, "root");
  std::strcpy(s.group_name, "root");
  return s;
}

// Log callback for probe_handle that drops the client's messages, keeping them out of the printed
// results.
void quiet(const char *) {}

// User plus system time of the whole process, the client libraries' threads included but not
// forked children still running. Only the difference of two calls is of use.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Through the C API: a watch of SYSTEM.bench in one context, the writes in
// another (each a call scope, as every writing call is); round trips on zh.
int api_series(const std::string &watch_hosts, const std::string &write_hosts,
               const std::string &chroot, zhandle_t *zh, const std::string &label) {
  std::string probe = chroot + "/%-meta";
  auto open_ctx = [](const std::string &location) {
    prkvt_ctx c = 0;
    char text[512] = {};
    // Goes in as the capacity of text, which becomes the message of the thrown store_error when
    // the open fails.
    uint64_t len = sizeof text;
    if (prkvt_open_ctx(&c, location.c_str(), -1, text, &len, 0) != 0)
      throw kvt::registry::store_error{PRKVT_E_OPEN, text};
    return c;
  };
  prkvt_ctx wc = open_ctx("zk://" + watch_hosts + chroot);
  prkvt_ctx pc = open_ctx("zk://" + write_hosts + chroot);
  prkvt_key key = 0;
  prkvt_watch w = 0;
  // The key is opened, not made: whoever calls api_series must have seen to it that SYSTEM.bench
  // exists.
  if (prkvt_open_key(pc, &key, "SYSTEM.bench") != 0 ||
      prkvt_watch_open(wc, "SYSTEM.bench", 0, &w) != 0)
    throw kvt::registry::store_error{PRKVT_E_STORE, "no watch of SYSTEM.bench"};
  std::vector<double> api_rtt, api_event, api_ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> rtt, event;
    for (int i = 0; i < kSamples; ++i) {
      auto a = clock_type::now();
      Stat st{};
      // A synchronous call, so the time around it is one full round trip. The 0 asks for no watch,
      // so later writes send nothing to zh.
      zoo_exists(zh, probe.c_str(), 0, &st);
      rtt.push_back(us(clock_type::now() - a));
      std::string value = "api" + std::to_string(round * kSamples + i);
      // The number in the value differs for every sample: round 2, sample 5 writes "api125". The
      // length counts the terminating zero, hence the + 1.
      prkvt_set_value(pc, key, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
      // The clock starts once the write has returned, so the commit's own cost stays out of the
      // event time.
      auto acked = clock_type::now();
      prkvt_event e[16];
      bool got = false;
      while (!got && clock_type::now() - acked < std::chrono::seconds(10)) {
        // Set again for each call, since it is the array's capacity going in and the number of
        // events coming out. A call that fails leaves the loop with got still false and so ends
        // the series as a missing event does.
        uint32_t n = 16;
        if (prkvt_watch_next(wc, w, e, &n, 1000) != 0) break;
        for (uint32_t j = 0; j < n; ++j) got |= e[j].kind == PRKVT_EVENT_CHANGED;
      }
      if (!got) {
        std::fprintf(stderr, "%s: no event through the C API within 10 s\n", label.c_str());
        return 1;
      }
      event.push_back(us(clock_type::now() - acked));
    }
    if (round == 0) continue;
    // Both medians come from the same round, so a server slow for that whole round weighs on both:
    // 900 us over 600 us counts as 1.5 round trips.
    api_ratios.push_back(quantile(event, 0.5) / quantile(rtt, 0.5));
    api_rtt.insert(api_rtt.end(), rtt.begin(), rtt.end());
    api_event.insert(api_event.end(), event.begin(), event.end());
  }
  std::printf(
      "%s: through the C API (prkvt_watch_next%s): round trip median %.0f us; event median "
      "%.0f us, p99 %.0f us; median of the rounds' ratios %.2f round trips\n",
      label.c_str(), geteuid() == 0 ? "" : ", another user whose rights are checked",
      quantile(api_rtt, 0.5), quantile(api_event, 0.5), quantile(api_event, 0.99),
      quantile(api_ratios, 0.5));
  // The watch and the key are given back while the contexts they belong to still exist; the
  // contexts go last.
  prkvt_watch_close(wc, w);
  prkvt_close_key(pc, key);
  prkvt_terminate(wc);
  prkvt_terminate(pc);
  return 0;
}

// zh connected to hosts, or null.
zhandle_t *probe_handle(const std::string &hosts) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t *zh = zookeeper_init2(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0, quiet);
  // The client connects in the background, so its state is polled: 500 turns of 10 ms, about 5 s
  // at most. A null handle ends the loop at once.
  for (int i = 0; i < 500 && zh && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return zh;
}

// Run as root: the C API series once more in a process of another user
// (nobody), whose watch checks its rights on every event. Made in children
// before this process has any client thread: the store and its key (open
// to every user) by one, the series by the other.
void series_as_another_user(const std::string &watch_hosts, const std::string &write_hosts,
                            const std::string &chroot, const std::string &label) {
  passwd *nobody = getpwnam("nobody");
  // Only root can change to another user; without that, or without such a user, this series is
  // skipped and main goes on.
  if (geteuid() != 0 || !nobody) return;
  // Runs body in a forked child and waits for it; true only if the child exited with 0. A fork
  // copies just the calling thread, so a client opened before it would lack its threads in the
  // child. A store_error leaves rc at 1.
  auto in_child = [](const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = 1;
      try {
        rc = body();
      } catch (const kvt::registry::store_error &e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
      }
      // _exit does not flush stdio, so without this the results printed in the child could be
      // lost.
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  bool made = in_child([&] {
    auto s = kvt::registry::open_zookeeper_store("zk://" + write_hosts + chroot, owner(), {});
    sec_attr open = owner();
    open.other_perm = 63;
    s->run(store::write, [&](transaction &t) {
      auto system = t.find("SYSTEM", false);
      if (!system) throw kvt::registry::store_conflict{};
      t.set_security(*system, open);
      if (t.find("SYSTEM.bench", false)) return;
      std::string_view v = "0";
      t.insert(*system, "SYSTEM.bench", open, 3, &v);
    });
    // A separate transaction, because the key may be left from an earlier run: main inserts it
    // with owner()'s narrower record, and the insert above passes over an existing key.
    s->run(store::write, [&](transaction &t) {
      auto k = t.find("SYSTEM.bench", false);
      if (!k) throw kvt::registry::store_conflict{};
      t.set_security(*k, open);
    });
    return 0;
  });
  if (!made) return;
  in_child([&] {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. The handle and contexts are opened after this, all as the new user.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return 1;
    zhandle_t *zh = probe_handle(watch_hosts);
    int rc = api_series(watch_hosts, write_hosts, chroot, zh, label);
    zookeeper_close(zh);
    return rc;
  });
}

}  // namespace

// Runs the other user's series, the store's own series, the C API series and the idle measure, in
// that order. Returns 2 for wrong usage and 1 for a store error or a missing event; the targets
// are printed, not enforced.
int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s WATCH_HOSTS WRITE_HOSTS CHROOT LABEL\n", argv[0]);
    return 2;
  }
  std::string watch_hosts = argv[1], write_hosts = argv[2], chroot = argv[3], label = argv[4];
  try {
    series_as_another_user(watch_hosts, write_hosts, chroot, label);
    auto watcher = kvt::registry::open_zookeeper_store("zk://" + watch_hosts + chroot, owner(), {});
    auto writer = kvt::registry::open_zookeeper_store("zk://" + write_hosts + chroot, owner(), {});
    writer->run(store::write, [&](transaction &t) {
      if (t.find("SYSTEM.bench", false)) return;
      auto system = t.find("SYSTEM", false);
      if (!system) throw kvt::registry::store_conflict{};
      std::string_view v = "0";
      t.insert(*system, "SYSTEM.bench", owner(), 3, &v);
    });
    // The round trip: an exists on the watcher's server, on a handle of its own.
    zhandle_t *zh = probe_handle(watch_hosts);
    std::string probe = chroot + "/%-meta";

    // The signal exists before the journal's head is read, so a commit beyond pos cannot have come
    // before the signal.
    auto signal = watcher->watch_changes();
    uint64_t pos = watcher->get(store::read, [](transaction &t) { return t.journal_head(); });
    std::vector<double> rtt_all, event_all, ratios, from_call_all;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> rtt, event, from_call;
      for (int i = 0; i < kSamples; ++i) {
        // Interleaved: a round trip, then a commit and its event.
        auto a = clock_type::now();
        Stat st{};
        zoo_exists(zh, probe.c_str(), 0, &st);
        rtt.push_back(us(clock_type::now() - a));
        std::string value = std::to_string(round * kSamples + i);
        // A second starting point: a commit of 700 us followed by an event after 300 us gives 300
        // in event and 1000 in from_call.
        auto called = clock_type::now();
        writer->run(store::write, [&](transaction &t) {
          auto k = t.find("SYSTEM.bench", false);
          if (!k) throw kvt::registry::store_conflict{};
          t.set_value(*k, 3, value);
        });
        auto acked = clock_type::now();
        bool got = false;
        while (!got && clock_type::now() - acked < std::chrono::seconds(10)) {
          pollfd p{signal->fd(), POLLIN, 0};
          // A timeout or an interrupted poll only leads back to the 10 s check.
          if (poll(&p, 1, 1000) != 1) continue;
          // Drained before the journal is read: a commit landing between the two raises the signal
          // again, while draining afterwards could swallow it.
          signal->drain();
          kvt::registry::journal_query q;
          q.after = pos;
          bool trimmed = false;
          auto entries =
              watcher->get(store::read, [&](transaction &t) { return t.journal(q, &trimmed); });
          for (const auto &c : entries) {
            // Moves past entries of other paths too, so the next query starts behind everything
            // seen and a later sample cannot match an earlier sample's entry.
            pos = c.seq;
            got |= c.path == "SYSTEM.bench";
          }
        }
        if (!got) {
          std::fprintf(stderr, "%s: no event within 10 s\n", label.c_str());
          return 1;
        }
        // The time ends with the entry in hand, so it holds the journal read as well as the
        // wake-up.
        event.push_back(us(clock_type::now() - acked));
        from_call.push_back(us(clock_type::now() - called));
      }
      if (round == 0) continue;
      ratios.push_back(quantile(event, 0.5) / quantile(rtt, 0.5));
      rtt_all.insert(rtt_all.end(), rtt.begin(), rtt.end());
      event_all.insert(event_all.end(), event.begin(), event.end());
      from_call_all.insert(from_call_all.end(), from_call.begin(), from_call.end());
    }
    std::printf(
        "%s: round trip median %.0f us; event after the commit's acknowledgement median %.0f us, "
        "p99 %.0f us; median of the rounds' ratios %.2f round trips (p99 %.2f); target <= 2\n",
        label.c_str(), quantile(rtt_all, 0.5), quantile(event_all, 0.5), quantile(event_all, 0.99),
        quantile(ratios, 0.5), quantile(event_all, 0.99) / quantile(rtt_all, 0.5));
    // From the start of the writing call: its own round trip included (and,
    // one write in 32, the writer's trim pass before it returns).
    std::printf(
        "%s: event after the start of the commit's call median %.0f us (%.2f round trips)\n",
        label.c_str(), quantile(from_call_all, 0.5),
        quantile(from_call_all, 0.5) / quantile(rtt_all, 0.5));

    // The same through the C API, as this (super)user.
    if (api_series(watch_hosts, write_hosts, chroot, zh, label) != 0) return 1;
    // Closed before the idle measure, so that its threads add nothing to the CPU time.
    zookeeper_close(zh);

    // 100 idle signals on one store: the process's CPU over a few seconds.
    auto idle_store =
        kvt::registry::open_zookeeper_store("zk://" + watch_hosts + chroot, owner(), {});
    // Keeps the signals alive through the measurement; declared after idle_store, it is destroyed
    // before it.
    std::vector<std::unique_ptr<kvt::registry::change_signal>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(idle_store->watch_changes());
    signal.reset();
    // Lets the work of setting up and closing signals settle before the first CPU reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double before = cpu_seconds();
    auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double used = cpu_seconds() - before;
    // The elapsed time is measured because a sleep may overrun: 0.015 s of CPU in 3 s prints as
    // 0.5 %. The stores opened earlier are still open, so anything they use is counted too.
    double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("%s: 100 idle watchers on one store: %.3f%% of a core (target < 1%%)\n",
                label.c_str(), 100.0 * used / wall);
  } catch (const kvt::registry::store_error &e) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), e.message.c_str());
    return 1;
  }
  return 0;
}
