// createKey and the create-and-secure sequence.
#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using CreateKey = NativesTest;

TEST_F(CreateKey, SameGroupIsOneCreateCall) {
  open_root();
  trace_on();
  const std::string mine = process_group();
  create_key("SYSTEM.app", 1, std::nullopt, "other-user", mine);
  EXPECT_EQ(events(), strings{"setStatus(true)"}) << "one report, after the close";
  strings calls;
  for (const auto &c : recorded("prkvt_"))
    if (c.rfind("prkvt_get_last_error", 0) != 0) calls.push_back(c);
  EXPECT_EQ(calls,
            (strings{"prkvt_create_key(root, \"SYSTEM.app\", other-user:" + mine + " 63/52/3)",
                     "prkvt_close_key(key)"}));
  strings t = trace();
  EXPECT_EQ(t.front(), "createKey: inside native function for createkey\n");
  EXPECT_EQ(t[1], "createKey: prkvt_create_key([SYSTEM.app], 0)\n");
  EXPECT_EQ(t[t.size() - 2], "createKey: prkvt_create_key retval = 0\n");
  EXPECT_EQ(t.back(), "createKey: prkvt_close_key retval = 0\n");
}

TEST_F(CreateKey, OtherGroupIsCreatedAsOwnIdentityThenSecured) {
  open_root();
  trace_on();
  const std::string me = process_user(), mine = process_group();
  create_key("SYSTEM.app", 5, std::nullopt, "u5", "g5");
  EXPECT_EQ(recorded("prkvt_create_key"),
            strings{"prkvt_create_key(root, \"SYSTEM.app\", " + me + ":" + mine + " 63/63/63)"});
  EXPECT_EQ(recorded("prkvt_set_key_security"), strings{"prkvt_set_key_security(u5:g5 63/63/63)"});
  EXPECT_EQ(describe(stored_security("SYSTEM.app")), "u5:g5 63/63/63");
  strings t = trace();
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "createKey: prkvt_set_key_security for key [SYSTEM.app], rc=0\n"),
            t.end());
  EXPECT_EQ(events(), strings{"setStatus(true)"});
}

TEST_F(CreateKey, Refusals) {
  initialise();
  trace_on();
  create_key("SYSTEM.x", 3, "SYSTEM");  // no root key yet
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"}));
  EXPECT_EQ(trace().back(), "createKey: NULL context or KEY_HANDLE PASSED\n");
  open_root();
  trace_on();
  struct {
    opt name;
    int type;
    opt user;
    strings reports;
    const char *last_line;
  } cases[] = {
      {"",
       3,
       std::nullopt,
       {"setStatus(false)", "setKVTErrCode(0)"},
       "createKey: NULL or 0 length KEY NAME passed\n"},
      {std::nullopt,
       3,
       std::nullopt,
       {"setStatus(false)", "setKVTErrCode(0)"},
       "createKey: NULL or 0 length KEY NAME passed\n"},
      {"SYSTEM.t1",
       1,
       std::nullopt,
       {"setStatus(false)", "setKVTErrCode(0)", "setStatus(false)", "setKVTErrCode(0)"},
       "failed to fill sec attr retval=4"},
      {"SYSTEM..bad",
       5,
       std::nullopt,
       {"setStatus(false)",
        "setKVTResultString(PRKV-5: malformed key name \"SYSTEM..bad\": a component is empty or "
        "longer than 255 bytes)"},
       "createKey: prkvt_create_key failed for key [SYSTEM..bad]\n"},
  };
  for (const auto &c : cases) {
    clear_events();
    trace_on();
    reset_recording();
    create_key(c.name, c.type, std::nullopt, c.user);
    EXPECT_EQ(events(), c.reports) << (c.name ? *c.name : "null");
    EXPECT_EQ(trace().back(), c.last_line);
    EXPECT_TRUE(recorded("prkvt_set_key_security").empty());
  }
  clear_events();
  create_key("SYSTEM.t1", 1);
  strings t = trace();
  EXPECT_NE(std::find(t.begin(), t.end(), "fill_sec_attr: kestro user name found was null"),
            t.end());
}

TEST_F(CreateKey, SecurityOrCloseFailureLeavesTheKey) {
  open_root();
  fake().prkvt_set_key_security = [](prkvt_ctx, prkvt_key, sec_attr) { return prkvt_rc{13}; };
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  trace_on();
  create_key("SYSTEM.half", 5, std::nullopt, "u", "g");
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(13)"}));
  EXPECT_EQ(trace().back(), "createKey: prkvt_set_key_security failed for key [SYSTEM.half]\n");
  EXPECT_EQ(recorded("prkvt_close_key").size(), 1u);
  EXPECT_EQ(describe(stored_security("SYSTEM.half")),
            process_user() + ":" + process_group() + " 63/63/63");
}

}  // namespace
}  // namespace kvt::testing
