// A context opened with PRKVT_OPEN_READ_ONLY: it reads as any context, and
// every call that writes is refused with PRKVT_E_ACCESS, changing nothing.
// The suite runs once per backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::process_group;
using kvt::testing::process_user;
using kvt::testing::temp_store;
using kvt::testing::value_of;

// End of the expected refusal text, straight after the key's name. The test compares whole
// strings, so this must match the library's wording character for character.
const char kReadOnly[] = ": the context was opened read-only (PRKVT_OPEN_READ_ONLY)";

// Holds two contexts on one store: `writer` makes the keys and later shows what the store holds,
// `ctx` is the read-only one under test. The parameter picks the backend.
class ReadOnly : public ::testing::TestWithParam<kvt::testing::backend> {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which then finds `ctx` still 0.
  void SetUp() override {
    prkvt_key system = 0, k = 0;
    ASSERT_EQ(prkvt_open_key(writer.ctx(), &system, "SYSTEM"), 0u);
    // Parent first: the other two lie below `ro`. The size 2 counts the terminating NUL, so reads
    // give "v\0".
    for (const char *name : {"ro", "ro.sub", "ro.target"}) {
      ASSERT_EQ(prkvt_create_n_set_key(writer.ctx(), system, name, own, &k, nullptr, 3, "v", 2), 0u)
          << name << ": " << last_error(writer.ctx());
      prkvt_close_key(writer.ctx(), k);
    }
    prkvt_close_key(writer.ctx(), system);
    char text[PRKVT_ERROR_TEXT] = {};
    uint64_t len = sizeof text;
    ASSERT_EQ(prkvt_open_ctx(&ctx, writer.file().c_str(), -1, text, &len, PRKVT_OPEN_READ_ONLY), 0u)
        << text;
  }
  void TearDown() override {
    if (ctx) {
      EXPECT_EQ(prkvt_terminate(ctx), 0u);
    }
  }
  // ASSERT_* needs a void function, so a failed open is only recorded here and the test goes on
  // with the handle returned.
  prkvt_key open(const char *name) {
    prkvt_key k = 0;
    EXPECT_EQ(prkvt_open_key(ctx, &k, name), 0u) << name << ": " << last_error(ctx);
    return k;
  }

  // Declared before `ctx` and destroyed after TearDown has closed it, so the store outlives the
  // read-only context.
  temp_store writer{GetParam()};
  sec_attr own = kvt::testing::own_security();
  prkvt_ctx ctx = 0;
};

TEST_P(ReadOnly, ReadsAreServedAndEveryWriteIsRefused) {
  // Reads: a value, the security record, the sub-keys, the sub-tree.
  EXPECT_EQ(value_of(ctx, "SYSTEM.ro"), std::string("v\0", 2));
  prkvt_key ro = open("SYSTEM.ro"), sub = open("SYSTEM.ro.sub"), target = open("SYSTEM.ro.target");
  sec_attr sec{};
  EXPECT_EQ(prkvt_get_key_security(ctx, ro, &sec), 0u) << last_error(ctx);
  EXPECT_STREQ(sec.user_name, process_user().c_str());
  char name[PRKVT_MAX_COMPONENT + 1];
  uint32_t name_len = sizeof name;
  int32_t remaining = 0;
  EXPECT_EQ(prkvt_enum_subkey(ctx, ro, name, &name_len, &remaining), 0u) << last_error(ctx);
  EXPECT_STREQ(name, "sub");
  int keys = 0;
  // Captures nothing; the counter arrives through `arg`.
  auto count = [](void *arg, const prkvt_tree_key *) {
    ++*static_cast<int *>(arg);
    return 0;
  };
  EXPECT_EQ(prkvt_read_tree(ctx, ro, -1, PRKVT_TREE_VALUES, count, &keys), 0u) << last_error(ctx);
  // The starting key counts too: ro, ro.sub and ro.target.
  EXPECT_EQ(keys, 3);

  // `right` and `key` are what the refusal must name: the parent for a create, the moved key
  // rather than its target for a move.
  struct write {
    const char *call, *right, *key;
    std::function<prkvt_rc()> run;
  };
  prkvt_key made = 0, moved = 0;
  int32_t reserved = 0;
  // The entries share handles and run twice, so each relies on the earlier ones having changed
  // nothing: a delete that went through would take `sub` from the move after it.
  std::vector<write> writes{
      {"prkvt_create_key", "create", "SYSTEM.ro",
       [&] { return prkvt_create_key(ctx, ro, "new", own, &made, &reserved); }},
      {"prkvt_create_n_set_key", "create", "SYSTEM.ro",
       [&] { return prkvt_create_n_set_key(ctx, ro, "new", own, &made, &reserved, 3, "w", 2); }},
      {"prkvt_set_value", "write", "SYSTEM.ro.sub",
       [&] { return prkvt_set_value(ctx, sub, 3, "w", 2); }},
      {"prkvt_set_value_by_name", "write", "SYSTEM.ro.sub",
       [&] { return prkvt_set_value_by_name(ctx, "SYSTEM.ro.sub", 3, "w", 2); }},
      {"prkvt_set_key_security", "change-security", "SYSTEM.ro.sub",
       [&] { return prkvt_set_key_security(ctx, sub, own); }},
      {"prkvt_delete_key", "delete", "SYSTEM.ro.sub",
       [&] { return prkvt_delete_key(ctx, sub, 0); }},
      {"prkvt_move_key", "change-security", "SYSTEM.ro.sub",
       [&] { return prkvt_move_key(ctx, sub, target, "sub", &moved, 0); }},
  };
  if (GetParam().name == "Sqlite")
    writes.push_back({"prkvt_share_store", "change-security", "SYSTEM",
                      [&] { return prkvt_share_store(ctx, process_group().c_str(), 0); }});
  // For a user u, the refused delete reads "PRKV-13: permission denied: user u lacks the delete
  // right on key SYSTEM.ro.sub", then kReadOnly.
  const std::string refusal = "PRKV-13: permission denied: user " + process_user() + " lacks the ";
  // The second round runs inside a batch, which must begin and end with 0 although every write in
  // it is refused.
  for (bool in_scope : {false, true}) {
    if (in_scope) {
      ASSERT_EQ(prkvt_begin_batch(ctx), 0u) << last_error(ctx);
    }
    for (const write &w : writes) {
      SCOPED_TRACE(std::string(w.call) + (in_scope ? " in a call scope" : ""));
      EXPECT_EQ(w.run(), PRKVT_E_ACCESS);
      // Read straight after the call, before another call on `ctx` can replace the text.
      EXPECT_EQ(last_error(ctx), refusal + w.right + " right on key " + w.key + kReadOnly);
    }
    // A scope's reads go on after the refusals.
    EXPECT_EQ(value_of(ctx, "SYSTEM.ro.sub"), std::string("v\0", 2));
    if (in_scope) {
      EXPECT_EQ(prkvt_end_batch(ctx), 0u) << last_error(ctx);
    }
  }
  for (prkvt_key k : {ro, sub, target}) EXPECT_EQ(prkvt_close_key(ctx, k), 0u);

  // Nothing changed, as another context sees the store.
  EXPECT_EQ(value_of(writer.ctx(), "SYSTEM.ro.sub"), std::string("v\0", 2));
  // Either create call would have made this key; the next line looks for the move's result.
  EXPECT_EQ(value_of(writer.ctx(), "SYSTEM.ro.new"), "<missing>");
  EXPECT_EQ(value_of(writer.ctx(), "SYSTEM.ro.target.sub"), "<missing>");
}

// The flag implies PRKVT_OPEN_EXISTING: no store is made where none is.
TEST_P(ReadOnly, OpensOnlyAStoreThatExists) {
  if (GetParam().name != "Sqlite") GTEST_SKIP() << "a store file's location";
  // The directory is missing as well as the file, so the access() check below covers both.
  std::string none = writer.dir() + "/none/registry.db";
  prkvt_ctx c = 0;
  char text[PRKVT_ERROR_TEXT] = {};
  uint64_t len = sizeof text;
  EXPECT_EQ(prkvt_open_ctx(&c, none.c_str(), -1, text, &len, PRKVT_OPEN_READ_ONLY), PRKVT_E_OPEN);
  EXPECT_EQ(std::string(text), "no registry store at " + none);
  EXPECT_NE(access((writer.dir() + "/none").c_str(), F_OK), 0) << "nothing made";
  // The failed open got `len` by pointer, so the full size is set again.
  len = sizeof text;
  // Naming the implied flag as well must be accepted.
  EXPECT_EQ(prkvt_open_ctx(&c, writer.file().c_str(), -1, text, &len,
                           PRKVT_OPEN_READ_ONLY | PRKVT_OPEN_EXISTING),
            0u)
      << text;
  EXPECT_EQ(prkvt_terminate(c), 0u);
}

// The backend's name ends each test's name, so it must be unique and made of characters GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(Backends, ReadOnly, ::testing::ValuesIn(kvt::testing::backends()),
                         [](const auto &param_info) { return param_info.param.name; });

}  // namespace
