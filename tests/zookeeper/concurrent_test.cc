// Writes of many threads of one process on one ZooKeeper session, on the
// standalone server of the test run: several in flight at once and those
// that meet sharing one multi, each call with its own result, durable as
// another client reads it, through lost replies, an expired session and a
// failure of one write of a shared multi. The link seam (zoo_amulti
// wrapped) counts the multis in flight and the keys each sets, loses
// replies and deletes a key before a multi when told to; the rest is the
// server's own behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "registry/store.h"
#include "registry/zookeeper/zk_store.h"
#include "support/diag_capture.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {

std::atomic<int> g_in_flight{0};
std::atomic<int> g_most_in_flight{0};
std::atomic<int> g_multis{0};
// Every n-th multi's reply is lost after the servers applied it (0: none).
std::atomic<int> g_lose_every{0};
// The most key nodes one multi set, and the most bytes of paths and data
// one multi carried.
std::atomic<int> g_most_keys{0};
std::atomic<long> g_most_bytes{0};
// When set: the first multi that sets this key node (a full path) and
// another key's has the key deleted just before it goes, by another client
// (g_deleter), as if that client had deleted it meanwhile. Its entry's
// path then goes too.
std::string g_victim, g_victim_entry;
std::atomic<bool> g_victim_armed{false};
std::atomic<int> g_victim_keys{0};  // key nodes set by the multi it met
zhandle_t *g_deleter = nullptr;

struct pending_multi {
  void_completion_t done;
  const void *data;
  bool lose;
};

}  // namespace

extern "C" int __real_zoo_amulti(zhandle_t *, int, const zoo_op_t *, zoo_op_result_t *,
                                 void_completion_t, const void *);
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_amulti(zhandle_t *zh, int count,
                                                                        const zoo_op_t *ops,
                                                                        zoo_op_result_t *results,
                                                                        void_completion_t done,
                                                                        const void *data) {
  int keys = 0;
  long bytes = 0;
  bool victim = false;
  for (int i = 0; i < count; ++i) {
    if (ops[i].type == ZOO_SETDATA_OP) bytes += ops[i].set_op.datalen;
    if (ops[i].type == ZOO_CREATE_OP) bytes += ops[i].create_op.datalen;
    // Every op's path is its first member.
    bytes += static_cast<long>(std::strlen(ops[i].check_op.path));
    if (ops[i].type == ZOO_SETDATA_OP && std::strstr(ops[i].set_op.path, "/%-k/")) {
      ++keys;
      victim |= g_victim_armed && g_victim == ops[i].set_op.path;
    }
  }
  for (long most = g_most_bytes.load(); bytes > most;)
    if (g_most_bytes.compare_exchange_weak(most, bytes)) break;
  for (int most = g_most_keys.load(); keys > most;)
    if (g_most_keys.compare_exchange_weak(most, keys)) break;
  if (victim && keys > 1 && g_victim_armed.exchange(false)) {
    zoo_op_t gone[2];
    zoo_op_result_t gone_results[2];
    zoo_delete_op_init(&gone[0], g_victim_entry.c_str(), -1);
    zoo_delete_op_init(&gone[1], g_victim.c_str(), -1);
    if (zoo_multi(g_deleter, 2, gone, gone_results) == ZOK) g_victim_keys = keys;
  }
  int every = g_lose_every.load();
  auto *p = new pending_multi{done, data, every > 0 && ++g_multis % every == 0};
  int now = ++g_in_flight;
  for (int most = g_most_in_flight.load(); now > most;)
    if (g_most_in_flight.compare_exchange_weak(most, now)) break;
  int rc = __real_zoo_amulti(
      zh, count, ops, results,
      [](int r, const void *d) {
        std::unique_ptr<pending_multi> m(static_cast<pending_multi *>(const_cast<void *>(d)));
        --g_in_flight;
        m->done(m->lose ? ZCONNECTIONLOSS : r, m->data);
      },
      p);
  if (rc != ZOK) {  // not sent: no completion comes
    --g_in_flight;
    delete p;
  }
  return rc;
}

namespace {

using kvt::registry::store;
using kvt::registry::store_error;
using kvt::registry::transaction;
using clock_type = std::chrono::steady_clock;

constexpr int kThreads = 16;

std::string key_name(int t) { return "SYSTEM.c" + std::to_string(t); }

// A text value through the C API, or "<error N>".
std::string value_of(prkvt_ctx ctx, prkvt_key key) {
  char buf[64] = {};
  int32_t type = 0;
  uint32_t size = sizeof buf;
  prkvt_rc r = prkvt_get_value(ctx, key, &type, buf, &size);
  if (r != 0) return "<error " + std::to_string(r) + ">";
  return std::string(buf, size ? size - 1 : 0);
}

class Concurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    location = "zk://" + kvt::testing::zk_hosts() + kvt::testing::fresh_chroot("concurrent");
    g_lose_every = 0;
    g_most_in_flight = 0;
    g_most_keys = 0;
    g_most_bytes = 0;
  }
  void TearDown() override { g_lose_every = 0; }

  std::unique_ptr<store> open() {
    return kvt::registry::open_zookeeper_store(location, kvt::testing::own_security(),
                                               kvt::registry::open_options{});
  }
  // Each thread's key made with the value "0", its handle in keys.
  void make_thread_keys(prkvt_ctx ctx, std::vector<prkvt_key> *keys) {
    prkvt_key system = 0;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    keys->assign(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      ASSERT_EQ(
          prkvt_create_n_set_key(ctx, system, key_name(t).c_str(), kvt::testing::own_security(),
                                 &(*keys)[t], nullptr, 3, "0", 2),
          0u);
    prkvt_close_key(ctx, system);
  }
  // Each thread t sets its key writes times at once with the others, the
  // i-th value value(t, i) (its bytes as given, of the type), and stops at
  // its first failure when asked; the codes of each thread's calls.
  static std::vector<std::vector<prkvt_rc>> write_from_threads(
      prkvt_ctx ctx, const std::vector<prkvt_key> &keys, int writes, int32_t type,
      const std::function<std::string(int, int)> &value, bool stop_at_failure = false) {
    std::vector<std::vector<prkvt_rc>> codes(kThreads);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 1; i <= writes; ++i) {
          std::string v = value(t, i);
          codes[t].push_back(
              prkvt_set_value(ctx, keys[t], type, v.data(), static_cast<int32_t>(v.size())));
          if (stop_at_failure && codes[t].back() != 0) return;
        }
      });
    for (auto &w : writers) w.join();
    return codes;
  }
  // A text value "t-i" with its terminating NUL, as the C API writes texts.
  static std::string numbered(int t, int i) {
    return std::to_string(t) + "-" + std::to_string(i) + '\0';
  }
  // The value of each thread's key as a client of its own reads it.
  std::vector<std::string> read_back() {
    auto reader = open();
    std::vector<std::string> out;
    for (int t = 0; t < kThreads; ++t)
      out.push_back(reader->get(store::read, [&](transaction &tx) {
        auto k = tx.find(key_name(t), true);
        return k ? k->value : std::string("<missing>");
      }));
    return out;
  }

  std::string location;
};

// Through the C API, one context: every call succeeds, although every fifth
// multi loses its reply (each settled by its own fence while the others
// fly), and another client reads each thread's last value. The context's
// end deletes the fence markers of all its lanes.
TEST_F(Concurrent, SixteenThreadsOfOneContextWriteDistinctKeysDurably) {
  constexpr int kWrites = 40;
  auto c = std::make_unique<kvt::testing::context>(location);
  ASSERT_EQ(c->rc, 0u) << c->text;
  std::vector<prkvt_key> keys;
  ASSERT_NO_FATAL_FAILURE(make_thread_keys(c->ctx, &keys));
  g_lose_every = 5;
  g_most_in_flight = 0;
  auto codes = write_from_threads(c->ctx, keys, kWrites, 3, numbered);
  g_lose_every = 0;
  EXPECT_GT(g_most_in_flight.load(), 1) << "the writes went one after another";
  EXPECT_GT(g_most_keys.load(), 1) << "no multi carried the writes of several threads";
  auto values = read_back();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(codes[t].begin(), codes[t].end(), 0u), kWrites) << "thread " << t;
    // Written through the C API with its terminating NUL.
    std::string want = std::to_string(t) + "-" + std::to_string(kWrites);
    EXPECT_EQ(values[t], want + '\0') << "thread " << t;
    EXPECT_EQ(value_of(c->ctx, keys[t]), want) << "thread " << t << ", read by the writer";
  }
  for (auto k : keys) prkvt_close_key(c->ctx, k);
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  std::string fences = location.substr(location.find('/', 5)) + "/%-fences";
  auto markers = [&] {
    String_vector names{};
    int n = zoo_get_children(raw.get(), fences.c_str(), 0, &names) == ZOK ? names.count : -1;
    deallocate_String_vector(&names);
    return n;
  };
  EXPECT_GT(markers(), 1) << "one fence lane for all the threads";
  c.reset();
  EXPECT_EQ(markers(), 0);
}

// One write of a shared multi fails for its own reason (its key deleted by
// another client just before the multi goes): that call alone fails, with
// the code of a write to a deleted key; the others of the multi, and every
// later write, succeed and are read back by another client.
TEST_F(Concurrent, WriteThatFailsInASharedMultiFailsAloneAndTheOthersCommit) {
  constexpr int kWrites = 40;
  constexpr int kVictim = 5;
  auto c = std::make_unique<kvt::testing::context>(location);
  ASSERT_EQ(c->rc, 0u) << c->text;
  std::vector<prkvt_key> keys;
  ASSERT_NO_FATAL_FAILURE(make_thread_keys(c->ctx, &keys));
  kvt::testing::raw_zk raw(kvt::testing::zk_hosts());
  ASSERT_TRUE(raw.connected());
  std::string chroot = location.substr(location.find('/', 5));
  g_victim_entry = chroot + "/%-k/1/c" + std::to_string(kVictim);
  char id[32] = {};
  int len = sizeof id - 1;
  ASSERT_EQ(zoo_get(raw.get(), g_victim_entry.c_str(), 0, id, &len, nullptr), ZOK);
  g_victim = chroot + "/%-k/" + std::string(id, static_cast<size_t>(len));
  g_deleter = raw.get();
  g_victim_armed = true;
  auto codes = write_from_threads(c->ctx, keys, kWrites, 3, numbered, true);
  g_victim_armed = false;
  ASSERT_GT(g_victim_keys.load(), 1) << "no multi carried the writes of several threads";
  for (int t = 0; t < kThreads; ++t) {
    if (t == kVictim) continue;
    EXPECT_EQ(codes[t], std::vector<prkvt_rc>(kWrites, 0u)) << "thread " << t;
    std::string want = std::to_string(t) + "-" + std::to_string(kWrites);
    EXPECT_EQ(value_of(c->ctx, keys[t]), want) << "thread " << t;
  }
  const auto &mine = codes[kVictim];
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back(), PRKVT_E_NO_KEY);
  EXPECT_EQ(std::count(mine.begin(), mine.end(), 0u), static_cast<long>(mine.size()) - 1);
  auto values = read_back();
  for (int t = 0; t < kThreads; ++t) {
    if (t == kVictim) {
      EXPECT_EQ(values[t], "<missing>");
      continue;
    }
    EXPECT_EQ(values[t], std::to_string(t) + "-" + std::to_string(kWrites) + '\0')
        << "thread " << t;
  }
  for (auto k : keys) prkvt_close_key(c->ctx, k);
  g_deleter = nullptr;
}

// Large writes share multis too, never more of them than one request of
// the servers takes (here KVT_ZK_MAX_REQUEST's least, 16 KiB: three writes
// of a 4,000-byte value).
TEST_F(Concurrent, SharedMultisStayWithinTheRequestLimit) {
  constexpr int kWrites = 10;
  setenv("KVT_ZK_MAX_REQUEST", "16384", 1);
  auto c = std::make_unique<kvt::testing::context>(location);
  unsetenv("KVT_ZK_MAX_REQUEST");
  ASSERT_EQ(c->rc, 0u) << c->text;
  std::vector<prkvt_key> keys;
  ASSERT_NO_FATAL_FAILURE(make_thread_keys(c->ctx, &keys));
  g_most_keys = 0;
  g_most_bytes = 0;
  auto codes = write_from_threads(c->ctx, keys, kWrites, 1, [](int t, int i) {
    return std::string(4000, static_cast<char>('a' + (t + i) % 26));
  });
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(codes[t], std::vector<prkvt_rc>(kWrites, 0u)) << "thread " << t;
  EXPECT_GT(g_most_keys.load(), 1) << "no multi carried the writes of several threads";
  EXPECT_LE(g_most_keys.load(), 3);
  EXPECT_LE(g_most_bytes.load(), 16384);
  for (auto k : keys) prkvt_close_key(c->ctx, k);
}

// The session expires while writes of 16 threads are in flight: each call
// either succeeded and its value is there, or failed, with code 27 when its
// outcome is unknown and otherwise applied nothing; the calls after it go
// through on a new session.
TEST_F(Concurrent, ExpiryWithWritesInFlightGivesEachCallItsTrueResult) {
  kvt::testing::diag_capture diag(1);
  // A connection that the servers drop unannounced is given up after two
  // thirds of this: the stall of an expiry the client learns of late.
  setenv("KVT_ZK_SESSION_TIMEOUT_MS", "3000", 1);
  auto writer = open();
  unsetenv("KVT_ZK_SESSION_TIMEOUT_MS");
  for (int t = 0; t < kThreads; ++t)
    writer->run(store::write, [&](transaction &tx) {
      auto system = tx.find("SYSTEM", false);
      if (!system) throw kvt::registry::store_conflict{};
      std::string_view v = "0";
      if (!tx.find(key_name(t), false))
        tx.insert(*system, key_name(t), kvt::testing::own_security(), 3, &v);
    });
  // codes[t][i]: the result of the write of value i (0 the key's first).
  std::vector<std::vector<uint32_t>> codes(kThreads, std::vector<uint32_t>{0});
  std::atomic<bool> stop{false};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 1; !stop; ++i) {
        uint32_t code = 0;
        try {
          writer->run(store::write, [&](transaction &tx) {
            auto k = tx.find(key_name(t), false);
            if (!k) throw kvt::registry::store_conflict{};
            tx.set_value(*k, 3, std::to_string(i));
          });
          ++succeeded;
        } catch (const store_error &e) {
          code = e.code;
        }
        codes[t].push_back(code);
      }
    });
  auto deadline = clock_type::now() + std::chrono::seconds(60);
  auto wait_for = [&](int count) {
    while (succeeded < count && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Expired again until an expiry caught writes in flight (their replies
  // lost, settled by their fences): almost always the first.
  auto settled = [&] {
    auto lines = diag.texts();
    return std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
      return l.find("settling it by the fence") != std::string::npos;
    });
  };
  int expiries = 0;
  for (; expiries < 8 && settled() == 0; ++expiries) {
    wait_for(succeeded + 100);
    while (g_in_flight < 2 && clock_type::now() < deadline) std::this_thread::yield();
    clientid_t before = kvt::registry::zookeeper_session_id(*writer);
    kvt::testing::expire_session(kvt::testing::zk_hosts(), before);
    wait_for(succeeded + 100);
    EXPECT_NE(kvt::registry::zookeeper_session_id(*writer).client_id, before.client_id);
  }
  int at_end = succeeded;
  wait_for(at_end + 100);
  stop = true;
  for (auto &w : writers) w.join();
  EXPECT_GT(settled(), 0) << expiries << " expiries caught no write in flight";
  EXPECT_GE(succeeded - at_end, 100) << "the writes after the expiries went through";
  auto values = read_back();
  int failed = 0;
  for (int t = 0; t < kThreads; ++t) {
    const auto &mine = codes[t];
    size_t last = std::stoul(values[t]);
    ASSERT_LT(last, mine.size()) << "thread " << t << ": a value never written";
    EXPECT_TRUE(mine[last] == 0 || mine[last] == PRKVT_E_OUTCOME)
        << "thread " << t << ": value " << last << " is there, its write failed with "
        << mine[last];
    for (size_t i = last + 1; i < mine.size(); ++i)
      EXPECT_NE(mine[i], 0u) << "thread " << t << ": the acknowledged write " << i << " is lost";
    failed +=
        static_cast<int>(mine.size()) - static_cast<int>(std::count(mine.begin(), mine.end(), 0u));
  }
  // Whatever failed is shown above to have left nothing wrong; say how many.
  RecordProperty("failed_calls", failed);
  RecordProperty("expiries", expiries);
}

}  // namespace
