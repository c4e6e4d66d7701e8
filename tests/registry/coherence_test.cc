// The read cache against writers in other processes: a read that begins
// after a write was acknowledged never returns what that write replaced,
// whether the writer uses the client or the SQLite library directly.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/sqlite_file.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::temp_store;

constexpr auto kRunTime = std::chrono::milliseconds(1200);

// Shared by the writer and the reader: the last sequence number whose write
// was acknowledged, and the writer's end.
struct shared_state {
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop{false};
};

uint64_t number(const char *text) { return std::strtoull(text, nullptr, 10); }

// Pauses of varied length between writes, so that reads find the file both
// changing and at rest (when the cache serves them).
void pause(uint64_t seq) { usleep(static_cast<useconds_t>((seq * 7919) % 400)); }

int client_writer(shared_state *state) {
  prkvt_ctx ctx;
  char text[1024];
  uint64_t len = sizeof text;
  if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) return 10;
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, "SYSTEM.seq") != 0) return 11;
  for (uint64_t seq = state->acked.load() + 1; !state->stop.load(); ++seq) {
    std::string v = std::to_string(seq);
    if (prkvt_set_value(ctx, k, 3, v.c_str(), static_cast<int32_t>(v.size() + 1)) != 0) return 12;
    state->acked.store(seq);
    pause(seq);
  }
  prkvt_terminate(ctx);
  return 0;
}

int library_writer(shared_state *state, const std::string &file) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 20;
  sqlite3_busy_timeout(db, 30000);
  if (sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return 21;
  sqlite3_stmt *update = nullptr;
  if (sqlite3_prepare_v2(db,
                         "UPDATE kvt_keys SET value = ?1 WHERE path = CAST('SYSTEM.seq' AS BLOB)",
                         -1, &update, nullptr) != SQLITE_OK)
    return 22;
  for (uint64_t seq = 1; !state->stop.load(); ++seq) {
    std::string v = std::to_string(seq);
    sqlite3_bind_blob(update, 1, v.c_str(), static_cast<int>(v.size() + 1), SQLITE_TRANSIENT);
    if (sqlite3_step(update) != SQLITE_DONE) return 23;
    sqlite3_reset(update);
    state->acked.store(seq);
    pause(seq);
  }
  sqlite3_finalize(update);
  sqlite3_close(db);
  return 0;
}

// SYSTEM.seq as the context c reads it by name (0 when it cannot).
uint64_t read_seq(prkvt_ctx c) {
  prkvt_key k;
  if (prkvt_open_key(c, &k, "SYSTEM.seq") != 0) return uint64_t{0};
  char buf[32] = {};
  int32_t type;
  uint32_t size = sizeof buf;
  prkvt_get_value(c, k, &type, buf, &size);
  prkvt_close_key(c, k);
  return number(buf);
}

// A store with SYSTEM.seq holding a digit, it and SYSTEM open on the
// store's context, and the state shared with a writer process (in memory
// mapped for both).
class Coherence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(fresh_store("0"));
    void *map = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    state = new (map) shared_state;
  }
  void TearDown() override {
    if (state) munmap(state, sizeof(shared_state));
    close_keys();
  }
  // A new store in place of the last one, SYSTEM.seq made holding first.
  void fresh_store(const char *first) {
    close_keys();
    store.reset();
    store = std::make_unique<temp_store>();
    ctx = store->ctx();
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, "seq", kvt::testing::own_security(), &held,
                                     nullptr, 3, first, 2),
              0u);
  }
  void close_keys() {
    if (held) prkvt_close_key(ctx, held);
    if (system) prkvt_close_key(ctx, system);
    held = system = 0;
  }
  void check_reads_against(int (*writer)(shared_state *, const std::string &));

  std::unique_ptr<temp_store> store;
  prkvt_ctx ctx = 0;
  prkvt_key system = 0, held = 0;
  shared_state *state = nullptr;
};

void Coherence::check_reads_against(int (*writer)(shared_state *, const std::string &)) {
  std::string file = store->file();
  kvt::testing::subprocess writer_process([&] { return writer(state, file); });

  uint64_t reads = 0, stale = 0, first_stale_seen = 0, first_stale_acked = 0;
  // At least kRunTime, and on a loaded machine until the writer has made
  // enough writes to race with (bounded).
  auto end = std::chrono::steady_clock::now() + kRunTime;
  auto last = std::chrono::steady_clock::now() + 20 * kRunTime;
  auto running = [&] {
    auto now = std::chrono::steady_clock::now();
    return now < end || (now < last && (state->acked.load() <= 100 || reads <= 1000));
  };
  while (running()) {
    for (bool by_name : {true, false}) {
      uint64_t acked = state->acked.load();
      char buf[32] = {};
      int32_t type;
      uint32_t size = sizeof buf;
      prkvt_key k = held;
      if (by_name) {
        ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.seq"), 0u);
      }
      ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u);
      if (by_name) prkvt_close_key(ctx, k);
      uint64_t seen = number(buf);
      ++reads;
      if (seen < acked && stale++ == 0) {
        first_stale_seen = seen;
        first_stale_acked = acked;
      }
    }
  }
  state->stop.store(true);
  int status = 0;
  ASSERT_TRUE(writer_process.wait(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(stale, 0u) << "read " << first_stale_seen << " after " << first_stale_acked
                       << " was acknowledged";
  EXPECT_GT(state->acked.load(), 100u) << "the writer wrote";
  EXPECT_GT(reads, 1000u);
}

// A writer killed at any moment of a commit: what the cache serves afterwards
// is what the file holds, and never older than the last acknowledged write.
TEST_F(Coherence, AKilledWriterLeavesNoStaleEntry) {
  for (int round = 0; round < 5; ++round) {
    read_seq(ctx);  // the cache holds the key
    kvt::testing::subprocess writer_process([&] { return client_writer(state); });
    usleep(static_cast<useconds_t>(20000 + round * 7919));
    writer_process.kill(SIGKILL);
    int status = 0;
    ASSERT_TRUE(writer_process.wait(&status));
    uint64_t acked = state->acked.load();
    uint64_t seen = read_seq(ctx);
    EXPECT_GE(seen, acked) << "round " << round;
    EXPECT_LE(seen, acked + 1) << "at most the write in flight";
    prkvt_ctx fresh;
    char text[1024];
    uint64_t len = sizeof text;
    ASSERT_EQ(prkvt_init_ext(&fresh, -1, text, &len, 0), 0u) << text;
    EXPECT_EQ(read_seq(fresh), read_seq(ctx)) << "the cache agrees with the file";
    prkvt_terminate(fresh);
    // The next round's writer counts on from what the file holds.
    state->acked.store(seen);
  }
}

// Runs one statement in the sqlite3 shell, a program of its own; its output.
std::string shell(const std::string &file, const char *sql) {
  kvt::testing::subprocess child = kvt::testing::subprocess::piped([&](int out) {
    dup2(out, 1);
    execlp("sqlite3", "sqlite3", "-batch", "-cmd", ".timeout 10000", file.c_str(), sql, nullptr);
    return 127;
  });
  if (child.pid() < 0) return "no pipe";
  std::string text;
  int status = 0;
  child.wait(&status, &text);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "sqlite3 failed: " + text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// What a writer killed in its commit can leave behind, made exactly: the
// sqlite3 shell commits SYSTEM.seq = 2, then the WAL-index header of before
// that commit is put back, in both copies (the log holds the commit, the
// header never showed it: killed between its log sync and its header) or in
// the first copy only (killed between the two copies). Whatever each reader
// then finds, every reader of every process that comes later finds the same
// (no commit appears or disappears without a writer): this process's
// context before and after another program opened the store, the shell, and
// a fresh context.
TEST_F(Coherence, AWriterKilledInItsCommitLeavesOneStateForEveryProcess) {
  struct {
    const char *left;
    size_t words_restored;  // of the 24 words of the two header copies
    uint64_t expected;
  } cases[] = {
      {"the log written, the header not", 24, 1},
      {"the second header copy written, the first not", 12, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left);
    ASSERT_NO_FATAL_FAILURE(fresh_store("1"));
    const std::string file = store->file();
    auto shell_seq = [&] {
      std::string hex = shell(file,
                              "SELECT hex(value) FROM kvt_keys WHERE path = CAST('SYSTEM.seq' AS "
                              "BLOB)");
      return hex == "3100" ? uint64_t{1} : hex == "3200" ? uint64_t{2} : uint64_t{0};
    };
    ASSERT_EQ(read_seq(ctx), 1u);  // the cache holds the key

    // The header as SQLite maps it for a connection of this process.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM kvt_keys", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_file *f = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f), SQLITE_OK);
    volatile void *region = nullptr;
    ASSERT_EQ(f->pMethods->xShmMap(f, 0, 32768, 0, &region), SQLITE_OK);
    ASSERT_NE(region, nullptr);
    auto *header = static_cast<volatile uint32_t *>(region);
    std::vector<uint32_t> before(header, header + 24);

    ASSERT_EQ(shell(file,
                    "PRAGMA synchronous=FULL; UPDATE kvt_keys SET value = CAST('2' AS BLOB) || "
                    "x'00' WHERE path = CAST('SYSTEM.seq' AS BLOB)"),
              "");
    for (size_t i = 0; i < c.words_restored; ++i) header[i] = before[i];

    uint64_t first = read_seq(ctx);
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(shell_seq(), first) << "another program";
    EXPECT_EQ(read_seq(ctx), first) << "this context after another program opened the store";
    prkvt_ctx fresh;
    char text[1024];
    uint64_t len = sizeof text;
    ASSERT_EQ(prkvt_init_ext(&fresh, -1, text, &len, 0), 0u) << text;
    EXPECT_EQ(read_seq(fresh), first) << "a fresh context";
    prkvt_terminate(fresh);
    sqlite3_close(db);
  }
}

TEST_F(Coherence, ReadsNeverMissAWriteOfAnotherClient) {
  check_reads_against([](shared_state *s, const std::string &) { return client_writer(s); });
}

TEST_F(Coherence, ReadsNeverMissAWriteOfAnotherProgram) { check_reads_against(library_writer); }

// A sub-tree read whose page the store reads again (the cache served the key
// while another process committed) starts that page over: the key read is
// given every time, however often writers below it commit meanwhile.
TEST_F(Coherence, ATreeReadAgainAfterAConflictGivesTheKey) {
  const std::string file = store->file();
  kvt::testing::subprocess writer([&] {
    prkvt_ctx c = 0;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_open_ctx(&c, file.c_str(), -1, text, &len, 0) != 0) return 1;
    prkvt_key parent = 0, k = 0;
    if (prkvt_open_key(c, &parent, "SYSTEM.seq") != 0) return 1;
    sec_attr own = kvt::testing::own_security();
    for (uint64_t i = 0; !state->stop.load() && i < 100'000; ++i) {
      if (prkvt_create_key(c, parent, "SYSTEM.seq.below", own, &k, nullptr) == 0)
        prkvt_delete_key(c, k, 0);
      state->acked.store(i + 1);
    }
    return 0;
  });
  auto count = [](void *arg, const prkvt_tree_key *) {
    ++*static_cast<int *>(arg);
    return 0;
  };
  uint64_t reads = 0, missed = 0;
  auto end = std::chrono::steady_clock::now() + kRunTime;
  while (std::chrono::steady_clock::now() < end) {
    prkvt_key k = 0;
    ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.seq"), 0u);
    int given = 0;
    EXPECT_EQ(prkvt_read_tree(ctx, k, 0, 0, count, &given), 0u);
    prkvt_close_key(ctx, k);
    ++reads;
    if (given != 1) ++missed;
  }
  state->stop.store(true);
  int status = 0;
  ASSERT_TRUE(writer.wait(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(missed, 0u) << "of " << reads << " reads";
  EXPECT_GT(state->acked.load(), 100u) << "the writer wrote";
}

// A write whose key the cache holds (just read) while another program
// changes the key: the write goes by what the file holds, never by the
// record the cache kept of the state before.
TEST_F(Coherence, AWriteAfterAnotherProgramsChangeGoesByTheFile) {
  struct {
    const char *label;
    const char *change;  // the other program's SQL, on SYSTEM.seq
    prkvt_rc rc;         // what the client's write then gives
    const char *after;   // SYSTEM.seq's value then
  } const cases[] = {
      {"its value changed",
       "UPDATE kvt_keys SET value = CAST('7' || char(0) AS BLOB) WHERE path = "
       "CAST('SYSTEM.seq' AS BLOB)",
       0, "mine"},
      {"deleted", "DELETE FROM kvt_keys WHERE path = CAST('SYSTEM.seq' AS BLOB)", PRKVT_E_NO_KEY,
       "<missing>"},
      {"moved",
       "UPDATE kvt_keys SET path = CAST('SYSTEM.moved' AS BLOB) WHERE path = "
       "CAST('SYSTEM.seq' AS BLOB)",
       0, "<missing>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(fresh_store("0"));
    ASSERT_EQ(read_seq(ctx), 0u) << "the record is in the cache";
    kvt::testing::sql(store->file(), c.change);
    EXPECT_EQ(prkvt_set_value(ctx, held, 3, "mine", 5), c.rc);
    std::string value = kvt::testing::value_of(ctx, "SYSTEM.seq");
    EXPECT_EQ(value.c_str(), std::string(c.after)) << value;
    if (c.rc == 0 && std::string(c.after) == "<missing>") {
      EXPECT_EQ(kvt::testing::value_of(ctx, "SYSTEM.moved"), std::string("mine\0", 5))
          << "the handle follows its key";
    }
  }
}

}  // namespace
