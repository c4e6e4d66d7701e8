// The ZooKeeper store through the client's C API while the 3-server
// ensemble of the test run loses servers: a killed leader, a stopped server
// under a write, an expired session, a client without the secret. Each test
// leaves the ensemble whole again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/prkvt.h"
#include "registry/store.h"
#include "registry/zookeeper/zk_store.h"
#include "support/diag_capture.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
using kvt::testing::fresh_chroot;
using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_dir;
using kvt::testing::zk_control;
using kvt::testing::zk_dir;
using kvt::testing::zk_hosts;

// A client context on location (zk_fixture.h), opened with the session
// timeout and secret given.
struct context : kvt::testing::context {
  explicit context(const std::string &location, int timeout_ms = 4000,
                   const std::string &secret = "")
      : kvt::testing::context(with_settings(location, timeout_ms, secret)) {
    unsetenv("KVT_ZK_SECRET_FILE");
    unsetenv("KVT_ZK_SESSION_TIMEOUT_MS");
  }
  // Sets the environment the opening reads; location as it is.
  static const std::string &with_settings(const std::string &location, int timeout_ms,
                                          const std::string &secret) {
    setenv("KVT_ZK_SESSION_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
    if (secret.empty())
      unsetenv("KVT_ZK_SECRET_FILE");
    else
      setenv("KVT_ZK_SECRET_FILE", secret.c_str(), 1);
    return location;
  }
  prkvt_rc set(const std::string &name, const std::string &value) {
    prkvt_key k;
    prkvt_rc r = prkvt_open_key(ctx, &k, name.c_str());
    if (r == PRKVT_E_NO_KEY) {
      prkvt_key system;
      if ((r = prkvt_open_key(ctx, &system, "SYSTEM")) != 0) return r;
      r = prkvt_create_n_set_key(ctx, system, name.c_str(), owner(), &k, nullptr, 3, value.c_str(),
                                 static_cast<int32_t>(value.size() + 1));
      prkvt_close_key(ctx, system);
      if (r == 0) prkvt_close_key(ctx, k);
      return r;
    }
    if (r != 0) return r;
    r = prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
    prkvt_close_key(ctx, k);
    return r;
  }
  // The value, "<missing>", or "<error N>".
  std::string get(const std::string &name) {
    prkvt_key k;
    prkvt_rc r = prkvt_open_key(ctx, &k, name.c_str());
    if (r == PRKVT_E_NO_KEY) return "<missing>";
    if (r != 0) return "<error " + std::to_string(r) + ">";
    char buf[256] = {};
    int32_t type = 0;
    uint32_t size = sizeof buf;
    r = prkvt_get_value(ctx, k, &type, buf, &size);
    prkvt_close_key(ctx, k);
    if (r != 0) return "<error " + std::to_string(r) + ">";
    return std::string(buf, size ? size - 1 : 0);
  }
  static sec_attr owner() { return kvt::testing::own_security(); }
};

std::string first_host() {
  std::string hosts = zk_hosts();
  return hosts.substr(0, hosts.find(','));
}

// The i-th server's host:port (from 1).
std::string host_of(int i) {
  std::string hosts = zk_hosts();
  size_t start = 0;
  for (int at = 1; at < i; ++at) start = hosts.find(',', start) + 1;
  return hosts.substr(start, hosts.find(',', start) - start);
}

int leader_index() {
  FILE *p = popen((std::string(KVT_ZK_SERVER_SCRIPT) + " leader '" + zk_dir() + "'").c_str(), "r");
  int leader = 0;
  if (!p || fscanf(p, "%d", &leader) != 1) leader = 0;
  if (p) pclose(p);
  return leader;
}

int server_of(const std::string &host) {
  std::string hosts = zk_hosts();
  int i = 1;
  for (size_t start = 0;; ++i) {
    size_t comma = hosts.find(',', start);
    if (hosts.substr(start, comma - start) == host) return i;
    if (comma == std::string::npos) return 0;
    start = comma + 1;
  }
}

class Ensemble : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
  }
};

TEST_F(Ensemble, KilledLeaderLosesNoAcknowledgedWrite) {
  std::string location = "zk://" + zk_hosts() + fresh_chroot("leader");
  context c(location);
  ASSERT_EQ(c.rc, 0u) << c.text;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<int> failures;
  double longest_gap_ms = 0;
  std::thread writer([&] {
    auto last = clock_type::now();
    for (int i = 1; !stop; ++i) {
      if (c.set("SYSTEM.loop.k" + std::to_string(i), std::to_string(i)) == 0) {
        acknowledged = i;
        auto now = clock_type::now();
        longest_gap_ms =
            std::max(longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      } else {
        failures.push_back(i);
      }
    }
  });
  // Bounded waits, generous: a loaded machine elects a new leader slowly.
  auto started = clock_type::now() + std::chrono::seconds(30);
  while (acknowledged < 50 && clock_type::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int leader = leader_index();
  ASSERT_NE(leader, 0) << "the ensemble names its leader";
  int before = acknowledged;
  ASSERT_EQ(zk_control("kill", zk_dir(), std::to_string(leader)), 0);
  auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (acknowledged < before + 100 && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  writer.join();
  EXPECT_EQ(zk_control("restart", zk_dir(), std::to_string(leader)), 0);
  EXPECT_GE(acknowledged, before + 100) << "the write loop did not resume";
  std::printf("leader %d killed after %d writes; longest pause between acknowledgements %.0f ms\n",
              leader, before, longest_gap_ms);
  // Every acknowledged key is there, seen by a new client.
  context reader(location);
  int missing = 0, last = acknowledged;
  for (int i = 1; i <= last; ++i) {
    if (std::find(failures.begin(), failures.end(), i) != failures.end()) continue;
    if (reader.get("SYSTEM.loop.k" + std::to_string(i)) != std::to_string(i)) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

TEST_F(Ensemble, StoppedServerDuringAWriteIsSettledByTheFence) {
  // The client reaches one server only, so that stopping it leaves the
  // write's reply in the air while the other two carry on.
  std::string host = first_host();
  int server = server_of(host);
  std::string location = "zk://" + host + fresh_chroot("fence");
  kvt::testing::diag_capture diag(1);
  context c(location, 2000);
  ASSERT_EQ(c.rc, 0u) << c.text;
  ASSERT_EQ(c.set("SYSTEM.f", "0"), 0u) << last_error(c.ctx);
  // A write loop; the server stops under it (a write's request or reply
  // then waits in the stopped server) until the fence has settled one.
  std::map<prkvt_rc, int> outcomes;
  std::vector<prkvt_rc> rc = {0};  // by value written
  std::atomic<size_t> written{1};  // rc.size(), for the main thread
  int fenced = 0;
  for (int round = 1; round <= 5 && fenced == 0; ++round) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        int value = static_cast<int>(rc.size());
        prkvt_rc r = c.set("SYSTEM.f", std::to_string(value));
        rc.push_back(r);
        written = rc.size();
        if (r != 0 && r != PRKVT_E_OUTCOME) ADD_FAILURE() << r << ": " << last_error(c.ctx);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 13 * round));
    ASSERT_EQ(zk_control("halt", zk_dir(), std::to_string(server)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 500 * round));
    ASSERT_EQ(zk_control("cont", zk_dir(), std::to_string(server)), 0);
    size_t resumed = written;
    auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (written < resumed + 3 && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    writer.join();
    fenced = 0;
    for (const auto &line : diag.lines())
      fenced += line.find("settling it by the fence") != std::string::npos;
  }
  for (prkvt_rc r : rc) ++outcomes[r];
  for (auto [code, n] : outcomes) std::printf("outcome %u: %d writes\n", code, n);
  std::printf("writes settled by the fence: %d\n", fenced);
  EXPECT_GE(fenced, 1);
  // What a new client sees is the last write acknowledged, or a later one
  // whose outcome was reported unknown: never one reported failed.
  context reader("zk://" + zk_hosts() + location.substr(location.find('/', 5)));
  int seen = std::atoi(reader.get("SYSTEM.f").c_str());
  int last_ok = 0;
  for (int v = 0; v < static_cast<int>(rc.size()); ++v)
    if (rc[v] == 0) last_ok = v;
  EXPECT_GE(seen, last_ok);
  ASSERT_LT(seen, static_cast<int>(rc.size()));
  if (seen > last_ok) {
    EXPECT_EQ(rc[seen], PRKVT_E_OUTCOME);
  }
  // Wait for the stopped server to be back in the ensemble for the next test.
  EXPECT_EQ(zk_control("wait", zk_dir()), 0);
}

TEST_F(Ensemble, ExpiredSessionGivesAClearCodeThenRecovers) {
  std::string host = first_host();
  int server = server_of(host);
  context c("zk://" + host + fresh_chroot("expire"), 1000);
  ASSERT_EQ(c.rc, 0u) << c.text;
  ASSERT_EQ(c.set("SYSTEM.e", "1"), 0u);
  // The server the client reaches stops for longer than the session lasts:
  // the leader ends the session meanwhile.
  ASSERT_EQ(zk_control("halt", zk_dir(), std::to_string(server)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A key not in the cache: its read must reach a server.
  std::string during = c.get("SYSTEM.not-cached");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(zk_control("cont", zk_dir(), std::to_string(server)), 0);
  EXPECT_EQ(during, "<error 2>") << "no server answered: a clear failure, no stale value";
  // The next calls make a new session and work, once the server has caught
  // up with the ensemble again (a while on a loaded machine; each failing
  // call gives up after twice the session timeout).
  std::string after;
  auto deadline = clock_type::now() + std::chrono::seconds(60);
  while ((after = c.get("SYSTEM.e")) != "1" && clock_type::now() < deadline) {
  }
  EXPECT_EQ(after, "1");
  EXPECT_EQ(c.set("SYSTEM.e", "2"), 0u) << last_error(c.ctx);
  EXPECT_EQ(c.get("SYSTEM.e"), "2");
  EXPECT_EQ(zk_control("wait", zk_dir()), 0);
}

TEST_F(Ensemble, ClientWithoutTheSecretIsRefused) {
  temp_dir dir;
  std::string secret = dir.path() + "/secret";
  std::ofstream(secret) << "ensemble secret\n";
  chmod(secret.c_str(), 0600);
  std::string location = "zk://" + zk_hosts() + fresh_chroot("secret");
  {
    context owner(location, 4000, secret);
    ASSERT_EQ(owner.rc, 0u) << owner.text;
    ASSERT_EQ(owner.set("SYSTEM.s", "kept"), 0u);
  }
  context stranger(location);
  EXPECT_EQ(stranger.rc, PRKVT_E_AUTH);
  EXPECT_NE(stranger.text.find("KVT_ZK_SECRET_FILE"), std::string::npos) << stranger.text;
  EXPECT_EQ(stranger.text.find("ensemble secret"), std::string::npos);
  context owner(location, 4000, secret);
  ASSERT_EQ(owner.rc, 0u) << owner.text;
  EXPECT_EQ(owner.get("SYSTEM.s"), "kept");
}

// A watcher whose only server is killed and started again: its session
// lives on, and the change signal wakes for the commit made while it had no
// connection and for the commits after it.
TEST_F(Ensemble, ChangeSignalWakesAfterTheConnectionIsMadeAgain) {
  using kvt::registry::store;
  using kvt::registry::transaction;
  int leader = leader_index();
  ASSERT_GT(leader, 0);
  int follower = leader % 3 + 1, other = follower % 3 + 1;
  std::string chroot = fresh_chroot("reconnect");
  setenv("KVT_ZK_SESSION_TIMEOUT_MS", "30000", 1);
  auto watcher = kvt::registry::open_zookeeper_store("zk://" + host_of(follower) + chroot,
                                                     context::owner(), {});
  unsetenv("KVT_ZK_SESSION_TIMEOUT_MS");
  auto writer =
      kvt::registry::open_zookeeper_store("zk://" + host_of(other) + chroot, context::owner(), {});
  auto set = [&](const std::string &value) {
    writer->run(store::write, [&](transaction &t) {
      auto k = t.find("SYSTEM", false);
      if (!k) throw kvt::registry::store_conflict{};
      t.set_value(*k, 3, value);
    });
  };
  auto signal = watcher->watch_changes();
  uint64_t pos = watcher->get(store::read, [](transaction &t) { return t.journal_head(); });
  // Reads the journal after each wake only, until value's entry (bounded).
  auto woken_for = [&](int seconds) {
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < deadline) {
      pollfd p{signal->fd(), POLLIN, 0};
      if (poll(&p, 1, 500) != 1) continue;
      signal->drain();
      kvt::registry::journal_query q;
      q.after = pos;
      bool trimmed = false;
      auto got = watcher->get(store::read, [&](transaction &t) { return t.journal(q, &trimmed); });
      EXPECT_FALSE(trimmed);
      if (!got.empty()) {
        pos = got.back().seq;
        return got.back().path == "SYSTEM";
      }
    }
    return false;
  };
  ASSERT_EQ(zk_control("kill", zk_dir(), std::to_string(follower)), 0);
  set("while away");
  ASSERT_EQ(zk_control("restart", zk_dir(), std::to_string(follower)), 0);
  EXPECT_TRUE(woken_for(40)) << "the commit made while it had no connection";
  set("after");
  EXPECT_TRUE(woken_for(20)) << "a commit after the connection was made again";
  EXPECT_FALSE(signal->lost()) << "the session lived on";
  EXPECT_EQ(zk_control("wait", zk_dir()), 0);
}

}  // namespace

// A watch through the C API whose session expires (its server halted for
// longer than the session lasts) while another client commits: once the
// watcher has a new session it is told, by the change itself or by one
// resync, and then of the commits after it.
TEST_F(Ensemble, AWatchWhoseSessionExpiredGetsTheChangeOrAResync) {
  int leader = leader_index();
  ASSERT_GT(leader, 0);
  int follower = leader % 3 + 1, other = follower % 3 + 1;
  std::string chroot = fresh_chroot("watch-expire");
  context watcher("zk://" + host_of(follower) + chroot, 1000);
  ASSERT_EQ(watcher.rc, 0u) << watcher.text;
  context writer("zk://" + host_of(other) + chroot);
  ASSERT_EQ(writer.rc, 0u) << writer.text;
  ASSERT_EQ(writer.set("SYSTEM.w", "0"), 0u) << last_error(writer.ctx);
  prkvt_watch w = 0;
  ASSERT_EQ(prkvt_watch_open(watcher.ctx, "SYSTEM.w", PRKVT_WATCH_SUBTREE, &w), 0u)
      << last_error(watcher.ctx);
  // Events until one that says value was set (its change, or a resync
  // after which a read gives it), bounded; every failure a watch call gives
  // while there is no session is passed over.
  auto told_of = [&](const std::string &value, int seconds, int *resyncs) {
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < deadline) {
      prkvt_event e[8];
      uint32_t n = 8;
      if (prkvt_watch_next(watcher.ctx, w, e, &n, 500) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        if (e[i].kind == PRKVT_EVENT_RESYNC) ++*resyncs;
        if ((e[i].kind == PRKVT_EVENT_RESYNC || std::string(e[i].key) == "SYSTEM.w") &&
            watcher.get("SYSTEM.w") == value)
          return true;
      }
    }
    return false;
  };
  // The watcher's only server stops for longer than its session lasts: the
  // leader ends the session meanwhile.
  ASSERT_EQ(zk_control("halt", zk_dir(), std::to_string(follower)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(writer.set("SYSTEM.w", "while expired"), 0u) << last_error(writer.ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the session's 1 s
  ASSERT_EQ(zk_control("cont", zk_dir(), std::to_string(follower)), 0);
  int resyncs = 0;
  EXPECT_TRUE(told_of("while expired", 60, &resyncs)) << "the commit made while it had no session";
  EXPECT_LE(resyncs, 1);
  ASSERT_EQ(writer.set("SYSTEM.w", "after"), 0u) << last_error(writer.ctx);
  int later = 0;
  EXPECT_TRUE(told_of("after", 30, &later)) << "a commit after the new session";
  EXPECT_EQ(later, 0) << "no resync for a commit it could follow";
  prkvt_watch_close(watcher.ctx, w);
  EXPECT_EQ(zk_control("wait", zk_dir()), 0);
}
