// Processes on one store: two writers at once lose nothing, and a reader
// never waits for another process's writer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_store;

// Writes `count` keys below SYSTEM.<prefix> and a shared counter-style key;
// returns the exit code.
int writer(const std::string &prefix, int count) {
  prkvt_ctx ctx;
  char text[1024];
  uint64_t len = sizeof text;
  if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0) return 10;
  prkvt_key system;
  if (prkvt_open_key(ctx, &system, "SYSTEM") != 0) return 11;
  sec_attr s = kvt::testing::own_security();
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + ".k" + std::to_string(i);
    std::string value = prefix + std::to_string(i);
    prkvt_key k;
    if (prkvt_create_n_set_key(ctx, system, name.c_str(), s, &k, nullptr, 3, value.c_str(),
                               static_cast<int32_t>(value.size() + 1)) != 0)
      return 12;
    if (prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1)) != 0)
      return 13;
    prkvt_close_key(ctx, k);
  }
  prkvt_terminate(ctx);
  return 0;
}

TEST(Processes, TwoWritersLoseNothing) {
  temp_store store;
  constexpr int kKeys = 300;
  std::vector<kvt::testing::subprocess> children;
  for (const char *prefix : {"p0", "p1"})
    children.emplace_back([&] { return writer(prefix, kKeys); });
  for (auto &child : children) {
    int status = 0;
    ASSERT_TRUE(child.wait(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  prkvt_ctx ctx = store.ctx();
  for (const char *prefix : {"p0", "p1"}) {
    for (int i = 0; i < kKeys; ++i) {
      std::string name = std::string("SYSTEM.") + prefix + ".k" + std::to_string(i);
      prkvt_key k;
      ASSERT_EQ(prkvt_open_key(ctx, &k, name.c_str()), 0u) << name;
      char buf[32] = {};
      int32_t type;
      uint32_t size = sizeof buf;
      ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u);
      EXPECT_EQ(std::string(buf), prefix + std::to_string(i));
      prkvt_close_key(ctx, k);
    }
  }
}

// One byte through a pipe, waited for at most timeout_ms; false on timeout.
bool await_byte(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char b;
  return poll(&p, 1, timeout_ms) == 1 && read(fd, &b, 1) == 1;
}

prkvt_rc set_value(prkvt_ctx ctx, const char *name, const std::string &value) {
  prkvt_key k;
  prkvt_rc rc = prkvt_open_key(ctx, &k, name);
  if (rc != 0) return rc;
  rc = prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
  prkvt_close_key(ctx, k);
  return rc;
}

std::string value_of(prkvt_ctx ctx, const char *name) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name) != 0) return "<" + last_error(ctx) + ">";
  char buf[64] = {};
  int32_t type = 0;
  uint32_t size = sizeof buf;
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf, &size);
  prkvt_close_key(ctx, k);
  return rc ? "<" + last_error(ctx) + ">" : std::string(buf);
}

// Another process holds the write lock in a call scope (with a write in it)
// until this one has read: opening a store and reading it take no write
// lock, so nothing here waits (a wait would last the busy timeout, 30 s).
TEST(Processes, AReaderNeverWaitsForAnotherProcesssScope) {
  temp_store store;
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &system, "SYSTEM"), 0u);
  sec_attr s = kvt::testing::own_security();
  ASSERT_EQ(prkvt_create_n_set_key(store.ctx(), system, "SYSTEM.k", s, &k, nullptr, 3, "before", 7),
            0u);
  prkvt_close_key(store.ctx(), k);
  prkvt_close_key(store.ctx(), system);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  kvt::testing::subprocess writer_process([&] {
    prkvt_ctx ctx;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0) return 10;
    if (prkvt_begin_batch(ctx) != 0 || set_value(ctx, "SYSTEM.k", "in the scope") != 0) return 11;
    if (write(ready[1], "r", 1) != 1) return 12;
    bool told = await_byte(done[0], 60000);
    return prkvt_end_batch(ctx) == 0 && told ? 0 : 13;
  });
  ASSERT_TRUE(await_byte(ready[0], 30000)) << "the writer did not begin its scope";
  auto start = std::chrono::steady_clock::now();
  prkvt_ctx ctx = 0;
  char text[1024] = {};
  uint64_t len = sizeof text;
  // A new context (its cache empty), on the existing store only.
  ASSERT_EQ(prkvt_open_ctx(&ctx, nullptr, 0, text, &len, PRKVT_OPEN_EXISTING), 0u) << text;
  EXPECT_EQ(value_of(ctx, "SYSTEM.k"), "before");
  prkvt_terminate(ctx);
  ASSERT_EQ(prkvt_init_ext(&ctx, 0, text, &len, 0), 0u) << text;
  EXPECT_EQ(value_of(ctx, "SYSTEM.k"), "before");
  prkvt_terminate(ctx);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::cout << "two opens and reads beside another process's scope: " << ms << " ms\n";
  EXPECT_LT(ms, 10000.0) << "a reader waited for the writer";
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_TRUE(writer_process.wait(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(value_of(store.ctx(), "SYSTEM.k"), "in the scope");
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
