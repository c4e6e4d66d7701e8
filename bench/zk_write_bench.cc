// Concurrent writes of one process on the ZooKeeper store: the throughput
// of 16 threads setting distinct keys through the C API (one context, so
// one session) beside one thread doing the same, in interleaved rounds of
// the same run; with each write's latency.
// usage: zk_write_bench HOSTS CHROOT LABEL [ROUNDS] [MS]
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  std::vector<double> latency;  // us, every write of every round
};

// threads writers on keys[0..threads) for ms: the writes per second; false
// when a write failed.
bool round(prkvt_ctx ctx, const std::vector<prkvt_key> &keys, int threads, int ms, series *out) {
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  auto start = clock_type::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      auto &mine = lat[static_cast<size_t>(t)];
      mine.reserve(4096);
      char value[32];
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        int n =
            std::snprintf(value, sizeof value, "%d-%llu", t, static_cast<unsigned long long>(i));
        auto a = clock_type::now();
        if (prkvt_set_value(ctx, keys[static_cast<size_t>(t)], 3, value, n + 1) != 0) {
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
  return !failed;
}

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
  prkvt_ctx ctx = 0;
  char text[512] = {};
  uint64_t len = sizeof text;
  if (prkvt_open_ctx(&ctx, location.c_str(), -1, text, &len, 0) != 0) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), text);
    return 1;
  }
  prkvt_key system = 0;
  if (prkvt_open_key(ctx, &system, "SYSTEM") != 0) return 1;
  std::vector<prkvt_key> keys(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::string name = "SYSTEM.w" + std::to_string(t);
    if (prkvt_open_key(ctx, &keys[static_cast<size_t>(t)], name.c_str()) == 0) continue;
    if (prkvt_create_n_set_key(ctx, system, name.c_str(), own(), &keys[static_cast<size_t>(t)],
                               nullptr, 3, "0", 2) != 0) {
      std::fprintf(stderr, "%s: cannot make %s\n", label.c_str(), name.c_str());
      return 1;
    }
  }
  series one, many;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    series a, b;
    // The order alternates, so that neither side always runs first.
    bool ok = r % 2 == 0 ? round(ctx, keys, 1, ms, &a) && round(ctx, keys, kThreads, ms, &b)
                         : round(ctx, keys, kThreads, ms, &b) && round(ctx, keys, 1, ms, &a);
    if (!ok) {
      std::fprintf(stderr, "%s: a write failed\n", label.c_str());
      return 1;
    }
    if (r == 0) continue;
    ratios.push_back(b.rates[0] / a.rates[0]);
    one.rates.push_back(a.rates[0]);
    many.rates.push_back(b.rates[0]);
    one.latency.insert(one.latency.end(), a.latency.begin(), a.latency.end());
    many.latency.insert(many.latency.end(), b.latency.begin(), b.latency.end());
  }
  std::printf(
      "%s: prkvt_set_value of distinct keys, one context: 1 thread %.0f writes/s (p50 %.0f us, "
      "p99 %.0f us); %d threads %.0f writes/s (p50 %.0f us, p99 %.0f us); ratio %.2fx (median of "
      "%zu rounds, min %.2fx, max %.2fx)\n",
      label.c_str(), quantile(one.rates, 0.5), quantile(one.latency, 0.5),
      quantile(one.latency, 0.99), kThreads, quantile(many.rates, 0.5), quantile(many.latency, 0.5),
      quantile(many.latency, 0.99), quantile(ratios, 0.5), ratios.size(),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  for (auto k : keys) prkvt_close_key(ctx, k);
  prkvt_close_key(ctx, system);
  prkvt_terminate(ctx);
  return 0;
}
