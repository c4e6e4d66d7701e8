// getUserName and getGroupName.
#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using Ownership = NativesTest;

TEST_F(Ownership, OwnersOfKeysMadeWithEachType) {
  open_root();
  const std::string me = process_user(), mine = process_group();
  struct {
    const char *key;
    int type;
    opt user, group;
    opt want_user, want_group;
  } cases[] = {
      {"SYSTEM.t3", 3, std::nullopt, std::nullopt, me, mine},
      {"SYSTEM.t1", 1, "operator", std::nullopt, "operator", std::nullopt},
      {"SYSTEM.t5", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"SYSTEM.t6", 6, "unknown-to-the-os", "no-such-group", "unknown-to-the-os", "no-such-group"},
  };
  for (const auto &c : cases) {
    create_key(c.key, c.type, "SYSTEM", c.user, c.group);
    ASSERT_EQ(events().back(), "setStatus(true)") << c.key;
    clear_events();
    EXPECT_EQ(user_name(c.key), c.want_user) << c.key;
    EXPECT_EQ(group_name(c.key), c.want_group) << c.key;
    EXPECT_EQ(events(), (strings{"setStatus(true)", "setStatus(true)"})) << c.key;
  }
}

TEST_F(Ownership, MissingKeyIsAFailure) {
  open_root();
  trace_on();
  EXPECT_EQ(user_name("SYSTEM.none"), std::nullopt);
  EXPECT_EQ(events(), (strings{"setStatus(false)",
                               "setKVTResultString(PRKV-4: key SYSTEM.none does not exist)"}));
  EXPECT_EQ(trace(), (strings{"getUseName: prkvt_open_key retval = 4\n",
                              "getUserName: prkvt_open_key faild for the key [SYSTEM.none] \n"}));
}

TEST_F(Ownership, TraceAndAFailingClose) {
  open_root();
  create_key("SYSTEM.k", 4, "SYSTEM", std::nullopt, "grp");
  clear_events();
  trace_on();
  fake().prkvt_close_key = [](prkvt_ctx, prkvt_key) { return prkvt_rc{7}; };
  EXPECT_EQ(group_name("SYSTEM.k"), opt("grp"));
  EXPECT_EQ(events(), strings{"setStatus(true)"});
  EXPECT_EQ(trace(), (strings{"getGroupName: prkvt_open_key retval = 0\n",
                              "getGroupName: prkvt_get_key_security retval = 0\n",
                              "getGroupName: groupname = [grp]\n",
                              "getGroupName: prkvt_close_key retval = 7\n"}));
}

TEST_F(Ownership, NoContextAndNoName) {
  trace_on();
  EXPECT_EQ(group_name("SYSTEM"), std::nullopt);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(1)"}));
  EXPECT_EQ(trace(), strings{"getGroupName: NULL context"});
}

}  // namespace
}  // namespace kvt::testing
