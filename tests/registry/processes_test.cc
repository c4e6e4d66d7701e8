// Two processes writing one store at once lose nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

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
  sec_attr s =
      security(kvt::testing::process_user().c_str(), kvt::testing::process_group().c_str());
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
  std::vector<pid_t> children;
  for (const char *prefix : {"p0", "p1"}) {
    pid_t pid = fork();
    if (pid == 0) _exit(writer(prefix, kKeys));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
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

}  // namespace
