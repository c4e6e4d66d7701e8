// Concurrent writes of one process on the ZooKeeper store: the throughput
// of 16 threads setting distinct keys through the C API (one context, so
// one session) beside one thread doing the same; and beside them, as the
// servers' own measure, the same write's multi from the plain ZooKeeper C
// client (one handle, 16 threads against one): a set of the key's node, a
// sequential journal node, a lock node made and removed, a fence node set,
// and the watch set again behind it. Interleaved rounds of one run, with
// each write's latency.
// usage: zk_write_bench HOSTS CHROOT LABEL [ROUNDS] [MS]
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kThreads = 16;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The keys' record: this process's user and group, all rights.
sec_attr own() {
  sec_attr s;
  std::memset(&s, 0, sizeof s);
  s.user_perm = s.group_perm = 63;
  s.other_perm = 3;
  const passwd *u = getpwuid(geteuid());
  const group *g = getgrgid(getegid());
  std::snprintf(s.user_name, sizeof s.user_name, "%s", u ? u->pw_name : "root");
  std::snprintf(s.group_name, sizeof s.group_name, "%s", g ? g->gr_name : "root");
  return s;
}

struct series {
  std::vector<double> rates;    // writes per second, one a round
  std::vector<double> cpu;      // the process's CPU time per write, us, one a round
  std::vector<double> latency;  // us, every write of every round
};

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// threads writers, each calling write(thread, i) for ms: the writes per
// second and their latencies into out; false when a write failed.
bool round(int threads, int ms, const std::function<bool(int, uint64_t)> &write, series *out) {
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  auto start = clock_type::now();
  double cpu_start = cpu_us();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      auto &mine = lat[static_cast<size_t>(t)];
      mine.reserve(4096);
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto a = clock_type::now();
        if (!write(t, i)) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - a).count());
        ++done[static_cast<size_t>(t)];
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  for (auto &w : workers) w.join();
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  uint64_t total = 0;
  for (int t = 0; t < threads; ++t) {
    total += done[static_cast<size_t>(t)];
    out->latency.insert(out->latency.end(), lat[static_cast<size_t>(t)].begin(),
                        lat[static_cast<size_t>(t)].end());
  }
  out->rates.push_back(static_cast<double>(total) / seconds);
  out->cpu.push_back((cpu_us() - cpu_start) / static_cast<double>(std::max<uint64_t>(total, 1)));
  return !failed;
}

// The plain client's side: nodes below base made once; write(t, i) as
// described above.
class peer {
 public:
  peer(const std::string &hosts, const std::string &base) : base_(base) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    zh_ = zookeeper_init(hosts.c_str(), nullptr, 10000, nullptr, nullptr, 0);
    for (int i = 0; i < 500 && zh_ && zoo_state(zh_) != ZOO_CONNECTED_STATE; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string record(96, 'r');
    make(base_, "");
    make(base_ + "/j", "");
    for (int t = 0; t < kThreads; ++t) {
      make(base_ + "/k" + std::to_string(t), record);
      make(base_ + "/f" + std::to_string(t), "new");
    }
  }
  ~peer() {
    if (zh_) zookeeper_close(zh_);
  }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;
  bool connected() const { return zh_ && zoo_state(zh_) == ZOO_CONNECTED_STATE; }

  bool write(int t, uint64_t i) {
    std::string n = std::to_string(t);
    std::string key = base_ + "/k" + n, lock = base_ + "/l" + n, fence = base_ + "/f" + n;
    std::string journal = base_ + "/j/e";
    std::string record(96, 'r'), entry(64, 'e');
    std::snprintf(record.data(), record.size(), "%d-%llu", t, static_cast<unsigned long long>(i));
    std::string stamp = "w " + std::string(32, static_cast<char>('a' + i % 6));
    char made[128];
    zoo_op_t ops[5];
    zoo_op_result_t results[5];
    zoo_set_op_init(&ops[0], key.c_str(), record.data(), static_cast<int>(record.size()), -1,
                    nullptr);
    zoo_create_op_init(&ops[1], journal.c_str(), entry.data(), static_cast<int>(entry.size()),
                       &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT_SEQUENTIAL, made, sizeof made);
    zoo_create_op_init(&ops[2], lock.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    zoo_delete_op_init(&ops[3], lock.c_str(), -1);
    zoo_set_op_init(&ops[4], fence.c_str(), stamp.data(), static_cast<int>(stamp.size()), -1,
                    nullptr);
    if (zoo_multi(zh_, 5, ops, results) != ZOK) return false;
    zoo_aexists(
        zh_, key.c_str(), 1, [](int, const struct Stat *, const void *) {}, nullptr);
    return true;
  }

 private:
  void make(const std::string &path, const std::string &data) {
    zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
               0, nullptr, 0);
  }
  std::string base_;
  zhandle_t *zh_ = nullptr;
};

void report(const std::string &label, const char *what, const series &one, const series &many,
            const std::vector<double> &ratios) {
  std::printf(
      "%s: %s: 1 thread %.0f writes/s (p50 %.0f us, p99 %.0f us, CPU %.0f us a write); %d "
      "threads %.0f writes/s (p50 %.0f us, p99 %.0f us, CPU %.0f us a write); ratio %.2fx "
      "(median of %zu rounds, min %.2fx, max %.2fx)\n",
      label.c_str(), what, quantile(one.rates, 0.5), quantile(one.latency, 0.5),
      quantile(one.latency, 0.99), quantile(one.cpu, 0.5), kThreads, quantile(many.rates, 0.5),
      quantile(many.latency, 0.5), quantile(many.latency, 0.99), quantile(many.cpu, 0.5),
      quantile(ratios, 0.5), ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
}

// One writer's series: 1 thread and 16, and their ratio per round.
struct side {
  std::function<bool(int, uint64_t)> write;
  series one, many;
  std::vector<double> ratios;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOSTS CHROOT LABEL [ROUNDS] [MS]\n", argv[0]);
    return 2;
  }
  std::string location = "zk://" + std::string(argv[1]) + argv[2];
  std::string label = argv[3];
  int rounds = argc > 4 ? std::atoi(argv[4]) : 7;  // the first a warm-up
  int ms = argc > 5 ? std::atoi(argv[5]) : 1000;
  // One context with writes of several threads combined, and beside it
  // one with each write its own multi (KVT_ZK_GROUP=off), each with keys
  // of its own. KVT_ZK_GROUP, when set, is the first one's.
  const char *chosen_env = std::getenv("KVT_ZK_GROUP");
  std::string chosen = chosen_env ? chosen_env : "";
  struct context {
    prkvt_ctx ctx = 0;
    prkvt_key system = 0;
    std::vector<prkvt_key> keys;
  };
  auto open = [&](const char *group, const char *prefix, context *c) {
    if (group)
      setenv("KVT_ZK_GROUP", group, 1);
    else
      unsetenv("KVT_ZK_GROUP");
    char text[512] = {};
    uint64_t len = sizeof text;
    int rc = prkvt_open_ctx(&c->ctx, location.c_str(), -1, text, &len, 0);
    unsetenv("KVT_ZK_GROUP");
    if (rc != 0) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), text);
      return false;
    }
    if (prkvt_open_key(c->ctx, &c->system, "SYSTEM") != 0) return false;
    c->keys.resize(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      std::string name = std::string("SYSTEM.") + prefix + std::to_string(t);
      prkvt_key *k = &c->keys[static_cast<size_t>(t)];
      if (prkvt_open_key(c->ctx, k, name.c_str()) == 0) continue;
      if (prkvt_create_n_set_key(c->ctx, c->system, name.c_str(), own(), k, nullptr, 3, "0", 2) !=
          0) {
        std::fprintf(stderr, "%s: cannot make %s\n", label.c_str(), name.c_str());
        return false;
      }
    }
    return true;
  };
  context grouped, single;
  if (!open(chosen.empty() ? nullptr : chosen.c_str(), "w", &grouped) || !open("off", "v", &single))
    return 1;
  auto set = [](context &c) {
    return [&c](int t, uint64_t i) {
      char value[32];
      int n = std::snprintf(value, sizeof value, "%d-%llu", t, static_cast<unsigned long long>(i));
      return prkvt_set_value(c.ctx, c.keys[static_cast<size_t>(t)], 3, value, n + 1) == 0;
    };
  };
  std::string base = "/kvt-write-peer";
  peer plain(argv[1], base);
  if (!plain.connected()) {
    std::fprintf(stderr, "%s: the plain client has no connection\n", label.c_str());
    return 1;
  }
  side store_side{set(grouped), {}, {}, {}};
  side single_side{set(single), {}, {}, {}};
  side peer_side{[&](int t, uint64_t i) { return plain.write(t, i); }, {}, {}, {}};
  std::vector<side *> sides = {&store_side, &single_side, &peer_side};
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      side &sd = *sides[(k + static_cast<size_t>(r)) % sides.size()];
      series a, b;
      bool ok = r % 2 == 0 ? round(1, ms, sd.write, &a) && round(kThreads, ms, sd.write, &b)
                           : round(kThreads, ms, sd.write, &b) && round(1, ms, sd.write, &a);
      if (!ok) {
        std::fprintf(stderr, "%s: a write failed\n", label.c_str());
        return 1;
      }
      if (r == 0) continue;  // a warm-up
      sd.ratios.push_back(b.rates[0] / a.rates[0]);
      sd.one.rates.push_back(a.rates[0]);
      sd.many.rates.push_back(b.rates[0]);
      sd.one.cpu.push_back(a.cpu[0]);
      sd.many.cpu.push_back(b.cpu[0]);
      sd.one.latency.insert(sd.one.latency.end(), a.latency.begin(), a.latency.end());
      sd.many.latency.insert(sd.many.latency.end(), b.latency.begin(), b.latency.end());
    }
  }
  report(label, "prkvt_set_value of distinct keys, one context", store_side.one, store_side.many,
         store_side.ratios);
  report(label, "the same, writes not combined (KVT_ZK_GROUP=off)", single_side.one,
         single_side.many, single_side.ratios);
  // Combined over not combined, round by round: the 16 threads' throughput,
  // and the cost for one thread (its mean latency).
  std::vector<double> gain, slower;
  for (size_t r = 0; r < store_side.one.rates.size(); ++r) {
    gain.push_back(store_side.many.rates[r] / single_side.many.rates[r]);
    slower.push_back(single_side.one.rates[r] / store_side.one.rates[r]);
  }
  std::printf(
      "%s: combined over not combined (median of rounds): %d threads' throughput %.2fx, 1 "
      "thread's mean latency %.2fx\n",
      label.c_str(), kThreads, quantile(gain, 0.5), quantile(slower, 0.5));
  report(label, "the same multi from the plain client, one handle", peer_side.one, peer_side.many,
         peer_side.ratios);
  // One thread alone, combined and not, back to back in ABBA order (the
  // order turning with the round), so that neither follows the other
  // sides' bursts more often: the mean latency's ratio per round.
  std::vector<double> alone_ratio;
  series alone_a, alone_b;
  for (int r = 1; r < rounds; ++r) {
    series a, b;
    auto one = [&](side &sd, series *out) { return round(1, ms / 2, sd.write, out); };
    bool ok = r % 2 ? one(store_side, &a) && one(single_side, &b) && one(single_side, &b) &&
                          one(store_side, &a)
                    : one(single_side, &b) && one(store_side, &a) && one(store_side, &a) &&
                          one(single_side, &b);
    if (!ok) {
      std::fprintf(stderr, "%s: a write failed\n", label.c_str());
      return 1;
    }
    alone_ratio.push_back((b.rates[0] + b.rates[1]) / (a.rates[0] + a.rates[1]));
    alone_a.latency.insert(alone_a.latency.end(), a.latency.begin(), a.latency.end());
    alone_b.latency.insert(alone_b.latency.end(), b.latency.begin(), b.latency.end());
  }
  std::printf(
      "%s: 1 thread in ABBA rounds, combined over not combined: mean latency %.2fx (median of %zu "
      "rounds, min %.2fx, max %.2fx); p50 %.0f us beside %.0f us\n",
      label.c_str(), quantile(alone_ratio, 0.5), alone_ratio.size(),
      *std::min_element(alone_ratio.begin(), alone_ratio.end()),
      *std::max_element(alone_ratio.begin(), alone_ratio.end()), quantile(alone_a.latency, 0.5),
      quantile(alone_b.latency, 0.5));
  for (context *c : {&grouped, &single}) {
    for (auto k : c->keys) prkvt_close_key(c->ctx, k);
    prkvt_close_key(c->ctx, c->system);
    prkvt_terminate(c->ctx);
  }
  return 0;
}
