// Each writing native makes one durable commit, whatever number of keys it
// writes, and a commit that fails is its failure.
#include <functional>

#include "natives_fixture.h"
#include "support/sync_counter.h"

namespace kvt::testing {
namespace {

// Measures in SetUp how many syncs one commit costs, so that the tests compare with the store's
// real behaviour and not with a fixed number.
class CallScope : public NativesTest {
 protected:
  void SetUp() override {
    NativesTest::SetUp();
    me = process_user();
    mine = process_group();
    // Creates the key first, so that the measured put only overwrites a value. The explicit length
    // of 2 keeps the terminating null in the stored bytes.
    put("SYSTEM.probe", 3, std::string("x\0", 2));
    long before = syncs();
    put("SYSTEM.probe", 3, std::string("y\0", 2));
    per_commit = syncs() - before;
    ASSERT_GE(per_commit, 1);
  }
  std::string me, mine;
  long per_commit = 0;
};

TEST_F(CallScope, OneCommitPerNative) {
  // Ten keys with two children each make 30; with SYSTEM.src itself the copy covers 31.
  for (int i = 0; i < 10; ++i) {
    std::string sub = "SYSTEM.src.k" + std::to_string(i);
    put(sub, 3, std::string("v\0", 2));
    put(sub + ".a", 3, std::string("a\0", 2));
    put(sub + ".b", 3, std::string("b\0", 2));
  }
  put("SYSTEM.dst", 3, std::string("", 0));
  put("SYSTEM.clash", 3, std::string("", 0));
  // This key is already there, so the copy into SYSTEM.clash fails at k5, after k0 to k4 have been
  // made.
  put("SYSTEM.clash.k5", 3, std::string("taken\0", 6));
  open_root();
  struct {
    const char *label;
    std::function<void()> native;
    const char *last_event;
  } cases[] = {
      {"copyRecurse of 31 keys", [&] { copy_recurse("SYSTEM.src", "SYSTEM.dst", 3); },
       "setStatus(true)"},
      {"copyRecurse failing part-way", [&] { copy_recurse("SYSTEM.src", "SYSTEM.clash", 3); },
       "setKVTErrCode(0)"},
      {"setKeyValue that creates and secures",
       [&] { set_key_value("SYSTEM.other.key", "v", 1, std::nullopt, "someone", "g2"); },
       "setStatus(true)"},
      {"createKey with intermediates", [&] { create_key("SYSTEM.c1.c2.c3", 3, "SYSTEM"); },
       "setStatus(true)"},
      {"setKeyValue of an existing key", [&] { set_key_value("SYSTEM.probe", "w", 3, "SYSTEM"); },
       "setStatus(true)"},
  };
  for (const auto &c : cases) {
    clear_events();
    // With a per_commit of 1 the bound is 2 syncs, while a commit for each of the 31 keys would
    // take at least 31.
    long before = syncs();
    c.native();
    EXPECT_EQ(events().back(), c.last_event) << c.label;
    // One commit: the log's sync, and its header's when the commit begins
    // the log anew after a checkpoint.
    EXPECT_LE(syncs() - before, per_commit + 1) << c.label;
  }
  EXPECT_EQ(stored("SYSTEM.dst.k9.b"), std::string("b\0", 2));
  // What the failed copy made before the clash stayed, committed.
  EXPECT_EQ(stored("SYSTEM.clash.k4.b"), std::string("b\0", 2));
  // The key that stopped the copy keeps its own value.
  EXPECT_EQ(stored("SYSTEM.clash.k5"), std::string("taken\0", 6));
  EXPECT_EQ(describe(stored_security("SYSTEM.other.key")), "someone:g2 63/52/3");
}

TEST_F(CallScope, AFailedCommitIsTheNativesFailure) {
  open_root();
  // Syncs fail only around the write under test: the root is already open, and the checks below
  // run after failing has ended.
  fail_syncs(1);
  set_key_value("SYSTEM.lost", "v", 3, "SYSTEM");
  fail_syncs(0);
  strings e = events();
  // Exactly two events: the failed status, then the reason. The rfind from position 0 tests only
  // the prefix, so the rest of the message may vary.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], "setStatus(false)");
  EXPECT_EQ(e[1].rfind("setKVTResultString(PRKV-2: ", 0), 0u) << e[1];
  EXPECT_EQ(stored("SYSTEM.lost"), "<missing>") << "nothing acknowledged, nothing stored";
  // The same write again, to show that a failed commit does not leave the open store unusable.
  clear_events();
  set_key_value("SYSTEM.lost", "v", 3, "SYSTEM");
  EXPECT_EQ(events().back(), "setStatus(true)") << "the next write works";
}

}  // namespace
}  // namespace kvt::testing
