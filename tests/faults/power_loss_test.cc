// Power lost at each sync of a writer in turn: every write not yet synced is
// thrown away, or torn sector by sector. Reopened, the store holds every
// operation acknowledged before the loss, the one in flight whole or not at
// all, and the file is intact. Each on a new store (its own page size) and
// on a store made with 4,096-byte pages, as stores were made before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "faults/workload.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using namespace kvt::faults;

constexpr uint64_t kOps = 40;
constexpr const char *kReopenEvery = "7";  // checkpoints and recoveries in between
constexpr int kPowerLost = 77;

// Opens the store of KVT_REGISTRY (making it where there is none), and
// gives what it holds; throws when it cannot be opened.
tree open_store() {
  prkvt_ctx ctx;
  char text[PRKVT_ERROR_TEXT];
  uint64_t len = sizeof text;
  if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0)
    throw std::runtime_error(std::string("the store cannot be opened: ") + text);
  tree now = read_tree(ctx);
  prkvt_terminate(ctx);
  return now;
}

struct run_result {
  int status = -1;
  uint64_t acked = 0;
  std::string errors;
};

run_result run_writer(const std::string &dir, uint64_t loss_at, const char *how, uint32_t seed) {
  std::string ops = dir + "/ops", errors = dir + "/errors", acks = dir + "/acks";
  {
    std::ofstream out(ops, std::ios::trunc);
    for (uint64_t i = 0; i < kOps; ++i) out << line_of(operation_at(i)) << "\n";
  }
  run_result r;
  r.status = kvt::faults::run_writer({KVT_FAULT_WRITER, kReopenEvery, std::to_string(loss_at), how,
                                      std::to_string(seed), ops, "0"},
                                     acks, errors);
  std::ifstream in(acks);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(std::stoull(line), r.acked);
    r.acked++;
  }
  std::ifstream e(errors);
  std::stringstream s;
  s << e.rdbuf();
  r.errors = s.str();
  return r;
}

// The loss ("drop" or "tear") and the page size of the store (0: a new
// store's own).
class PowerLoss : public ::testing::TestWithParam<std::tuple<const char *, int>> {
 protected:
  static const char *how() { return std::get<0>(GetParam()); }
  // Makes the store at file before the writer starts (nothing else has it
  // open then): an empty SQLite file of the page size first, when one is
  // asked for, which the store then takes as new.
  static void make_store(const std::string &file) {
    if (int page_size = std::get<1>(GetParam())) {
      sqlite3 *db = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      std::string sql =
          "PRAGMA page_size=" + std::to_string(page_size) + "; PRAGMA journal_mode=WAL";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    open_store();
    if (int page_size = std::get<1>(GetParam())) {
      sqlite3 *db = nullptr;
      sqlite3_stmt *s = nullptr;
      ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(s, 0), page_size) << "the store keeps its pages";
      sqlite3_finalize(s);
      sqlite3_close(db);
    }
  }
};

TEST_P(PowerLoss, AtEverySyncOfAWriter) {
  // KVT_FAULT_SEED varies which sectors a torn write keeps.
  const char *seed_text = std::getenv("KVT_FAULT_SEED");
  const uint32_t seed = seed_text ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 0;
  SCOPED_TRACE("KVT_FAULT_SEED=" + std::to_string(seed));
  uint64_t losses = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("power lost at sync " + std::to_string(n));
    kvt::testing::temp_dir dir;
    std::string file = dir.path() + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(make_store(file));
    run_result r = run_writer(dir.path(), n, how(), seed + static_cast<uint32_t>(n * 7919));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.errors;
    int code = WEXITSTATUS(r.status);
    ASSERT_TRUE(code == 0 || code == kPowerLost) << code << ": " << r.errors;
    ASSERT_EQ(integrity(file), "ok");
    tree now = open_store();
    EXPECT_TRUE(now == tree_after(r.acked) ||
                (code == kPowerLost && now == tree_after(r.acked + 1)))
        << r.acked << " operations acknowledged; the store holds" << describe(now) << "\nexpected"
        << describe(tree_after(r.acked));
    ASSERT_EQ(integrity(file), "ok") << "after recovery";
    if (code == 0) {
      EXPECT_EQ(r.acked, kOps);
      break;
    }
    ++losses;
  }
  unsetenv("KVT_REGISTRY");
  EXPECT_GT(losses, kOps) << "a sync at least for every operation";
}

// Threads of one writer whose writes share commits, the power lost at each
// sync in turn: recovered, every key holds the last value its thread
// acknowledged or the next one (the write in flight, whole or not at all).
TEST_P(PowerLoss, AtEverySyncOfGroupedWriters) {
  constexpr int kThreads = 8;
  constexpr uint64_t kCount = 25;
  uint64_t losses = 0;
  for (uint64_t n = 1; n <= 2000; ++n) {
    SCOPED_TRACE("power lost at sync " + std::to_string(n));
    kvt::testing::temp_dir dir;
    std::string file = dir.path() + "/registry.db", acks = dir.path() + "/acks",
                errors = dir.path() + "/errors";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(make_store(file));
    int status = kvt::faults::run_writer(
        {KVT_FAULT_WRITER, "threads", std::to_string(kThreads), std::to_string(kCount),
         std::to_string(n), how(), std::to_string(n * 7919)},
        acks, errors);
    std::ifstream e(errors);
    std::stringstream error_text;
    error_text << e.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << error_text.str();
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == kPowerLost) << code << ": " << error_text.str();
    std::ifstream in(acks);
    std::vector<uint64_t> acked = kvt::faults::thread_acks(in, kThreads);
    ASSERT_EQ(integrity(file), "ok");
    tree now = open_store();
    for (int t = 0; t < kThreads; ++t) {
      auto it = now.find("SYSTEM.g" + std::to_string(t));
      uint64_t held = it != now.end() && it->second ? std::stoull(*it->second) : 0;
      EXPECT_TRUE(held == acked[t] || (code == kPowerLost && held == acked[t] + 1))
          << "SYSTEM.g" << t << " holds " << held << ", acknowledged " << acked[t];
    }
    if (code == 0) {
      for (int t = 0; t < kThreads; ++t) EXPECT_EQ(acked[t], kCount) << "thread " << t;
      break;
    }
    ++losses;
  }
  unsetenv("KVT_REGISTRY");
  EXPECT_GT(losses, kCount) << "fewer syncs than writes of one thread";
}

INSTANTIATE_TEST_SUITE_P(Writes, PowerLoss,
                         ::testing::Combine(::testing::Values("drop", "tear"),
                                            ::testing::Values(0, 4096)),
                         [](const auto &test) {
                           int page_size = std::get<1>(test.param);
                           return std::string(std::get<0>(test.param)) +
                                  (page_size ? "_" + std::to_string(page_size) + "_pages" : "");
                         });

}  // namespace
