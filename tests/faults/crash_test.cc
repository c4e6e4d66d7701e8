// A writer killed with SIGKILL at random moments loses no acknowledged
// write, leaves no operation half done and leaves the file intact; the next
// writer goes on from what the store holds. KVT_FAULT_KILLS sets the number
// of kills, KVT_FAULT_SEED the random seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/workload.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using namespace kvt::faults;
using kvt::testing::read_file;
using kvt::testing::subprocess;
using kvt::testing::temp_store;

constexpr uint64_t kOpsPerRound = 3000;

uint64_t env_number(const char *name, uint64_t otherwise) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

struct writer {
  const char *label;
  std::vector<std::string> command;  // the operations file and start follow
  int max_delay_ms;                  // the kill comes this long after the first ack at most
};

// Starts the program of args, its standard output on a pipe to the test and
// its standard error appended to the file errors.
subprocess start_writer(std::vector<std::string> args, const std::string &errors) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return subprocess::piped([&](int out) {
    dup2(out, 1);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(err, 2);
    execv(argv[0], argv.data());
    return 127;
  });
}

struct round_result {
  std::string acks;
  int status = 0;
};

// Starts the writer, kills it at a random moment, and collects every
// acknowledgement it wrote.
round_result run_round(const writer &w, const std::string &ops, uint64_t start,
                       const std::string &errors, std::mt19937 &random) {
  std::vector<std::string> args = w.command;
  args.push_back(ops);
  args.push_back(std::to_string(start));
  subprocess child = start_writer(args, errors);
  if (child.pid() < 0) std::abort();
  round_result r;
  // Now and then the kill comes before the first acknowledgement: during
  // start-up or recovery.
  bool early = random() % 8 == 0;
  if (!early) {
    pollfd p{child.out(), POLLIN, 0};
    poll(&p, 1, 30000);
  }
  std::uniform_int_distribution<int> delay(0, early ? 5 : w.max_delay_ms);
  std::this_thread::sleep_for(std::chrono::microseconds(delay(random) * 1000 + random() % 1000));
  child.kill(SIGKILL);
  child.wait(&r.status, &r.acks);
  return r;
}

void kill_repeatedly(const writer &w, uint64_t kills) {
  uint64_t seed = env_number("KVT_FAULT_SEED", std::random_device{}());
  SCOPED_TRACE("KVT_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(static_cast<uint32_t>(seed));
  temp_store store;
  const std::string ops = store.dir() + "/ops", errors = store.dir() + "/errors";
  uint64_t durable = 0, total_acks = 0;
  for (uint64_t round = 0; round < kills; ++round) {
    {
      std::ofstream out(ops, std::ios::trunc);
      for (uint64_t i = durable; i < durable + kOpsPerRound; ++i)
        out << line_of(operation_at(i)) << "\n";
    }
    round_result r = run_round(w, ops, durable, errors, random);
    ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL)
        << "the writer ended by itself: " << read_file(errors);
    uint64_t acked = durable;
    std::istringstream lines(r.acks);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || !lines.good()) continue;  // a line cut short was no acknowledgement
      uint64_t n = std::stoull(line);
      ASSERT_EQ(n, acked) << "acknowledgements out of order";
      acked = n + 1;
    }
    total_acks += acked - durable;
    ASSERT_EQ(integrity(store.file()), "ok") << "after kill " << round;
    tree now = read_tree(store.ctx());
    // Every acknowledged operation is there; the one in flight is there
    // whole or not at all.
    if (now == tree_after(acked)) {
      durable = acked;
    } else if (now == tree_after(acked + 1)) {
      durable = acked + 1;
    } else {
      FAIL() << "after kill " << round << " with " << acked << " operations acknowledged the store"
             << " holds" << describe(now) << "\nexpected" << describe(tree_after(acked));
    }
  }
  std::string warnings = read_file(errors);
  EXPECT_EQ(warnings.find("WARNING"), std::string::npos) << warnings;
  std::cout << kills << " kills, " << total_acks << " operations acknowledged, " << durable
            << " in the store\n";
  EXPECT_GT(total_acks, 0u);
}

TEST(Crash, CApiWriterKilledAtRandomMoments) {
  kill_repeatedly({"C API", {KVT_FAULT_WRITER, "0"}, 30}, env_number("KVT_FAULT_KILLS", 50));
}

TEST(Crash, CApiWriterReopeningKilledAtRandomMoments) {
  // Ending and opening the context every few writes puts checkpoints and
  // recovery in the way of the kill.
  kill_repeatedly({"C API, reopening", {KVT_FAULT_WRITER, "5"}, 30},
                  env_number("KVT_FAULT_KILLS", 50) / 2);
}

// Threads of one writer process whose writes share commits: after a kill,
// every key holds the last value its thread acknowledged, or the next one
// (the write in flight, whole or not at all); never an older one.
TEST(Crash, GroupedWritersKilledAtRandomMoments) {
  uint64_t seed = env_number("KVT_FAULT_SEED", std::random_device{}());
  SCOPED_TRACE("KVT_FAULT_SEED=" + std::to_string(seed));
  std::mt19937 random(static_cast<uint32_t>(seed));
  constexpr int kThreads = 8;
  temp_store store;
  const std::string errors = store.dir() + "/errors";
  std::vector<uint64_t> floor(kThreads, 0);  // what each key held after the last kill
  const uint64_t kills = env_number("KVT_FAULT_KILLS", 50) / 5;
  uint64_t acks_seen = 0;
  for (uint64_t round = 0; round < kills; ++round) {
    std::vector<std::string> args = {KVT_FAULT_WRITER, "threads", std::to_string(kThreads)};
    subprocess child = start_writer(args, errors);
    ASSERT_GT(child.pid(), 0);
    pollfd p{child.out(), POLLIN, 0};
    poll(&p, 1, 30000);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    child.kill(SIGKILL);
    std::string acks;
    int status = 0;
    child.wait(&status, &acks);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << read_file(errors);
    // A value acknowledged in this round starts from the value before it.
    std::istringstream lines(acks);
    std::vector<uint64_t> acked = thread_acks(lines, kThreads, &acks_seen);
    ASSERT_EQ(integrity(store.file()), "ok") << "after kill " << round;
    tree now = read_tree(store.ctx());
    for (int t = 0; t < kThreads; ++t) {
      auto it = now.find("SYSTEM.g" + std::to_string(t));
      uint64_t held = it != now.end() && it->second ? std::stoull(*it->second) : 0;
      // Each round counts from 1 again: the store's value is this round's
      // when one was written, else the last round's.
      uint64_t want = acked[t];
      bool ok = held == want || held == want + 1 || (want == 0 && held == floor[t]);
      EXPECT_TRUE(ok) << "after kill " << round << ": SYSTEM.g" << t << " holds " << held
                      << ", acknowledged " << want;
      floor[t] = held;
    }
  }
  std::cout << kills << " kills of " << kThreads << " grouped writers, " << acks_seen
            << " writes acknowledged\n";
  EXPECT_GT(acks_seen, 0u);
}

#ifdef KVT_JAVA
TEST(Crash, NativesInAJvmKilledAtRandomMoments) {
  kill_repeatedly({"JVM",
                   {KVT_JAVA, "-XX:-UsePerfData", "-Xcheck:jni",
                    "-Dkvt.native.library=" KVT_NATIVE_LIBRARY, "-cp", KVT_JARS, "CrashWriter"},
                   60},
                  env_number("KVT_FAULT_JVM_KILLS", 20));
}
#endif

}  // namespace
