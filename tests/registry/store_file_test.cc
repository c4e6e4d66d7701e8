// Where the store lives, what a new one holds, and files that are no store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::temp_dir;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct env_guard {
  explicit env_guard(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (auto [name, value] : vars) {
      const char *old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  ~env_guard() {
    for (auto &[name, value] : saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  std::vector<std::pair<const char *, std::optional<std::string>>> saved;
};

prkvt_rc init(prkvt_ctx *ctx, std::string *text = nullptr, int flags = 0) {
  char buf[1024] = {};
  uint64_t len = sizeof buf;
  prkvt_rc rc = prkvt_init_ext(ctx, -7, buf, &len, flags);
  if (text) *text = buf;
  return rc;
}

TEST(StoreFile, NewStoreHoldsSystemOwnedByTheCreator) {
  temp_dir dir;
  std::string file = dir.path() + "/deeper/still/registry.db";
  env_guard env{{"KVT_REGISTRY", file.c_str()}};
  prkvt_ctx ctx;
  ASSERT_EQ(init(&ctx), 0u) << "missing directories are created";
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), 0u);
  sec_attr s{};
  ASSERT_EQ(prkvt_get_key_security(ctx, k, &s), 0u);
  EXPECT_EQ(s.user_perm, 63);
  EXPECT_EQ(s.group_perm, 63);
  EXPECT_EQ(s.other_perm, 3);
  EXPECT_EQ(std::string(s.user_name), kvt::testing::process_user());
  EXPECT_EQ(std::string(s.group_name), kvt::testing::process_group());
  char name[265];
  uint32_t len = sizeof name;
  int32_t remaining;
  EXPECT_EQ(prkvt_enum_subkey(ctx, k, name, &len, &remaining), PRKVT_NO_MORE_SUBKEYS);
  prkvt_close_key(ctx, k);
  EXPECT_EQ(prkvt_terminate(ctx), 0u);
  EXPECT_EQ(prkvt_terminate(ctx), PRKVT_E_HANDLE);
  EXPECT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), PRKVT_E_HANDLE);

  // A second context on the existing store finds what the first wrote.
  ASSERT_EQ(init(&ctx), 0u);
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), 0u);
  prkvt_close_key(ctx, k);
  prkvt_terminate(ctx);
}

TEST(StoreFile, DefaultLocationFollowsXdgThenHome) {
  temp_dir dir;
  prkvt_ctx ctx;
  {
    env_guard env{{"KVT_REGISTRY", nullptr}, {"XDG_DATA_HOME", dir.path().c_str()}};
    ASSERT_EQ(init(&ctx), 0u);
    prkvt_terminate(ctx);
    EXPECT_EQ(access((dir.path() + "/kvt/registry.db").c_str(), F_OK), 0);
  }
  {
    env_guard env{
        {"KVT_REGISTRY", ""}, {"XDG_DATA_HOME", "relative/ignored"}, {"HOME", dir.path().c_str()}};
    ASSERT_EQ(init(&ctx), 0u);
    prkvt_terminate(ctx);
    EXPECT_EQ(access((dir.path() + "/.local/share/kvt/registry.db").c_str(), F_OK), 0);
  }
}

TEST(StoreFile, FilesThatAreNoStoreAreRefusedAndLeftUnchanged) {
  temp_dir dir;
  std::string text_file = dir.path() + "/notes.txt";
  std::ofstream(text_file) << "this is not a database, just some text that is long enough\n";
  std::string other_db = dir.path() + "/other.db";
  sqlite3 *db;
  ASSERT_EQ(sqlite3_open(other_db.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  for (const std::string &path : {text_file, other_db}) {
    std::string before = read_file(path);
    env_guard env{{"KVT_REGISTRY", path.c_str()}};
    prkvt_ctx ctx = 0;
    std::string text;
    EXPECT_EQ(init(&ctx, &text), PRKVT_E_NOT_A_STORE) << path;
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("is not a registry store"), std::string::npos) << text;
    EXPECT_EQ(read_file(path), before) << path;
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "no journal left beside it";
  }
}

TEST(StoreFile, InitRefusals) {
  temp_dir dir;
  std::string blocked = dir.path() + "/file";
  std::ofstream(blocked) << "x";
  std::string below_file = blocked + "/registry.db";
  env_guard env{{"KVT_REGISTRY", below_file.c_str()}};
  prkvt_ctx ctx;
  std::string text;
  EXPECT_EQ(init(&ctx, &text), PRKVT_E_OPEN);
  EXPECT_NE(text.find(below_file), std::string::npos) << text;
  EXPECT_EQ(init(&ctx, &text, 1), PRKVT_E_FLAGS);
  EXPECT_EQ(prkvt_init_ext(nullptr, 0, nullptr, nullptr, 0), PRKVT_E_ARGUMENT);
}

}  // namespace
