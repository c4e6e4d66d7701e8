// copyRecurse and its walk.
#include <cstring>

#include "natives_fixture.h"

namespace kvt::testing {
namespace {

class CopyRecurse : public NativesTest {
 protected:
  // A key with a text value and a security record, through the client.
  void make(const std::string &name, const std::string &value, const sec_attr &s) {
    put(name, 3, value + std::string(1, '\0'));
    prkvt_key k;
    ASSERT_EQ(prkvt_open_key(store.ctx(), &k, name.c_str()), 0u);
    ASSERT_EQ(prkvt_set_key_security(store.ctx(), k, s), 0u);
    prkvt_close_key(store.ctx(), k);
    reset_recording();
  }
  std::string text_of(const std::string &key) {
    std::string bytes = stored(key);
    return bytes.substr(0, bytes.find('\0'));
  }
  void SetUp() override {
    NativesTest::SetUp();
    me = process_user();
    mine = process_group();
  }
  std::string me, mine;
};

TEST_F(CopyRecurse, ThreeLevelsDepthFirstWithValuesAndOwners) {
  make("SYSTEM.a.b", "top", security("owner-b", mine.c_str(), 61, 60, 59));
  make("SYSTEM.a.b.x", "middle", security("owner-x", mine.c_str(), 63, 52, 3));
  make("SYSTEM.a.b.x.y", "bottom", security("owner-y", "other-group", 63, 63, 63));
  make("SYSTEM.a.b.z", "second", security("owner-z", mine.c_str(), 1, 2, 3));
  make("SYSTEM.c", "old", security(me.c_str(), mine.c_str()));
  open_root();
  copy_recurse("SYSTEM.a.b", "SYSTEM.c", 3);
  EXPECT_EQ(events().back(), "setStatus(true)");
  EXPECT_EQ(recorded("prkvt_create_n_set_key"),
            (strings{"prkvt_create_n_set_key(root, \"x\", owner-x:" + mine + " 63/52/3, 3, 7)",
                     "prkvt_create_n_set_key(root, \"y\", " + me + ":" + mine + " 63/63/63, 3, 7)",
                     "prkvt_create_n_set_key(root, \"z\", owner-z:" + mine + " 1/2/3, 3, 7)"}))
      << "depth first, pre-order; y's other group goes through the own identity";
  EXPECT_EQ(recorded("prkvt_set_key_security"),
            (strings{"prkvt_set_key_security(owner-y:other-group 63/63/63)",
                     "prkvt_set_key_security(" + me + ":" + mine + " 61/60/59)"}))
      << "the destination's own security comes last, adjusted by type 3";
  EXPECT_EQ(text_of("SYSTEM.c"), "top");
  EXPECT_EQ(text_of("SYSTEM.c.x"), "middle");
  EXPECT_EQ(text_of("SYSTEM.c.x.y"), "bottom");
  EXPECT_EQ(text_of("SYSTEM.c.z"), "second");
  EXPECT_EQ(describe(stored_security("SYSTEM.c.x.y")), "owner-y:other-group 63/63/63");
  EXPECT_EQ(describe(stored_security("SYSTEM.c")), me + ":" + mine + " 61/60/59");
}

TEST_F(CopyRecurse, SecurityTypesAdjustOnlyTheDestination) {
  make("SYSTEM.src", "v", security("owner", "grp", 63, 60, 63));
  make("SYSTEM.src.s", "w", security("subowner", mine.c_str(), 7, 7, 7));
  struct {
    int type;
    std::string dest_record;
  } cases[] = {{6, "owner:grp 63/60/63"},
               {9, "owner:grp 63/60/63"},
               {2, me + ":grp 63/60/63"},
               {3, me + ":" + mine + " 63/60/63"}};
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = "SYSTEM.dest" + std::to_string(n++);
    make(dest, "", security(me.c_str(), mine.c_str()));
    open_root();
    copy_recurse("SYSTEM.src", dest, c.type);
    EXPECT_EQ(events().back(), "setStatus(true)") << c.type;
    EXPECT_EQ(describe(stored_security(dest)), c.dest_record) << c.type;
    EXPECT_EQ(describe(stored_security(dest + ".s")), "subowner:" + mine + " 7/7/7") << c.type;
  }
}

TEST_F(CopyRecurse, Refusals) {
  make("SYSTEM.src", "v", security(me.c_str(), mine.c_str()));
  make("SYSTEM.src.a", "a", security(me.c_str(), mine.c_str()));
  make("SYSTEM.src.b", "b", security(me.c_str(), mine.c_str()));
  make("SYSTEM.clash", "c", security(me.c_str(), mine.c_str()));
  make("SYSTEM.clash.b", "taken", security(me.c_str(), mine.c_str()));
  open_root();
  struct {
    const char *what;
    opt source, dest;
    strings reports;
    const char *line;
  } cases[] = {
      {"into itself",
       "SYSTEM.src",
       "SYSTEM.src",
       {"setStatus(false)", "setKVTErrCode(0)"},
       "copyRecurse: destination key [SYSTEM.src] lies within the source key [SYSTEM.src]\n"},
      {"into its sub-tree",
       "SYSTEM.src",
       "SYSTEM.src.a",
       {"setStatus(false)", "setKVTErrCode(0)"},
       "copyRecurse: destination key [SYSTEM.src.a] lies within the source key [SYSTEM.src]\n"},
      {"missing destination",
       "SYSTEM.src",
       "SYSTEM.none",
       {"setStatus(false)", "setKVTResultString(PRKV-4: key SYSTEM.none does not exist)"},
       "copyRecurse: Failure in opening the handle to the key [SYSTEM.none]\n"},
      {"null destination",
       "SYSTEM.src",
       std::nullopt,
       {"setStatus(false)", "setKVTErrCode(0)"},
       "copyRecurse:NULL destkey"},
      {"null source",
       std::nullopt,
       "SYSTEM.clash",
       {"setStatus(false)", "setKVTErrCode(0)"},
       "copyRecurse:NULL source key"},
  };
  for (const auto &c : cases) {
    clear_events();
    reset_recording();
    trace_on();
    copy_recurse(c.source, c.dest, 3);
    EXPECT_EQ(events(), c.reports) << c.what;
    EXPECT_EQ(trace().back(), c.line) << c.what;
    EXPECT_TRUE(recorded("prkvt_create").empty()) << c.what;
    EXPECT_TRUE(recorded("prkvt_set_").empty()) << c.what;
  }
  // A same-named sub-key stops the copy; what was copied before stays.
  clear_events();
  reset_recording();
  trace_on();
  copy_recurse("SYSTEM.src", "SYSTEM.clash", 3);
  EXPECT_EQ(closed_keys().size(), 9u) << "every handle of the walk is closed";
  // The leaf a set status true; the clash at b, then each level above, report.
  EXPECT_EQ(events(), (strings{"setStatus(true)", "setStatus(false)",
                               "setKVTResultString(PRKV-8: key SYSTEM.clash.b exists already)",
                               "setStatus(false)", "setKVTErrCode(0)"}));
  EXPECT_EQ(trace().back(), "copyRecurse: Failure in copying");
  EXPECT_EQ(text_of("SYSTEM.clash.a"), "a");
  EXPECT_EQ(text_of("SYSTEM.clash.b"), "taken");
}

TEST_F(CopyRecurse, NamesTooLongOnEitherSide) {
  const std::string deep(240, 'd');
  make("SYSTEM.s." + deep, "v", security(me.c_str(), mine.c_str()));
  make("SYSTEM.target", "", security(me.c_str(), mine.c_str()));
  make("SYSTEM." + std::string(245, 'l'), "", security(me.c_str(), mine.c_str()));
  open_root();
  trace_on();
  // Source side: SYSTEM.s.<240> fits; its destination below a long name does not.
  copy_recurse("SYSTEM.s", "SYSTEM." + std::string(245, 'l'), 3);
  strings t = trace();
  EXPECT_NE(std::find(t.begin(), t.end(), "\n prsrvkvt_copy_recurse: DEST SUBKEY NAME TOO BIG"),
            t.end());
  EXPECT_TRUE(recorded("prkvt_create").empty());
  EXPECT_EQ(events().front(), "setStatus(false)");
}

TEST_F(CopyRecurse, ValueOfTheWholeBufferWithoutNul) {
  put("SYSTEM.full", 3, std::string(2048, 'f'));
  make("SYSTEM.copy", "", security(me.c_str(), mine.c_str()));
  open_root();
  trace_on();
  copy_recurse("SYSTEM.full", "SYSTEM.copy", 6);
  EXPECT_EQ(events().back(), "setStatus(true)");
  EXPECT_EQ(stored("SYSTEM.copy"), std::string(2048, 'f'));
  EXPECT_EQ(trace().front(), "copyRecurse: calling prkvt_open_key(SYSTEM.full)\n");
}

}  // namespace
}  // namespace kvt::testing
