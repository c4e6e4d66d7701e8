// fill_sec_attr and recurse_fill_sec_attr.
#include "bridge/security.h"

#include <cstring>

#include "bridge_fixture.h"

namespace kvt::testing {
namespace {

// Checks how security records are built for new keys and adapted for copied ones. SetUp makes two
// parent keys with different rights, so that a record derived from its parent can be told from one
// with fixed rights. fill runs fill_sec_attr inside call_void on a zeroed record and hands back
// its result code; the tests compare that code, the record as text, and the events and trace
// lines. The process's own user and group are looked up once, since they stand in for names that
// are not given.
class Security : public BridgeTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the puts below need its store.
    BridgeTest::SetUp();
    put("SYSTEM.open", 3, std::string("v\0", 2));
    put("SYSTEM.strict", 3, std::string("v\0", 2));
    prkvt_key k;
    ASSERT_EQ(prkvt_open_key(store.ctx(), &k, "SYSTEM.open"), 0u);
    ASSERT_EQ(prkvt_set_key_security(store.ctx(), k, security("owner", "pgroup", 63, 60, 63)), 0u);
    prkvt_close_key(store.ctx(), k);
    ASSERT_EQ(prkvt_open_key(store.ctx(), &k, "SYSTEM.strict"), 0u);
    ASSERT_EQ(prkvt_set_key_security(store.ctx(), k, security("owner", "pgroup", 61, 60, 7)), 0u);
    prkvt_close_key(store.ctx(), k);
    initialise();
    me = process_user();
    my_group = process_group();
  }
  // fill_sec_attr with null for every nullptr argument.
  int32_t fill(int32_t type, const char *parent, const char *user, const char *group,
               sec_attr *record) {
    std::memset(record, 0, sizeof *record);
    // No row expects -1, so a call that did not happen shows up as a mismatch.
    int32_t result = -1;
    call_void([&](JNIEnv *env) {
      jstring p = parent ? env->NewStringUTF(parent) : nullptr;
      jstring u = user ? env->NewStringUTF(user) : nullptr;
      jstring g = group ? env->NewStringUTF(group) : nullptr;
      result = fill_sec_attr(env, caller, type, p, u, g, record);
      for (jstring s : {p, u, g})
        if (s) env->DeleteLocalRef(s);
    });
    return result;
  }
  std::string me, my_group;
};

TEST_F(Security, EachTypeFillsItsRecord) {
  // The two sides of the length limit: 63 bytes are accepted, 64 are refused, for the user as for
  // the group.
  const std::string long63(63, 'u'), long64(64, 'u');
  struct {
    int32_t type;
    const char *parent, *user, *group;
    int32_t result;
    std::string record;  // describe() of the record, when the result is 1
  } cases[] = {
      {1, nullptr, "u1", nullptr, 1, "u1: 63/52/3"},
      {1, nullptr, "u1", "g1", 1, "u1:g1 63/52/3"},
      {5, nullptr, nullptr, nullptr, 1, ": 63/63/63"},
      {5, nullptr, "u5", "", 1, "u5: 63/63/63"},
      {2, "SYSTEM.open", nullptr, nullptr, 1, me + ":pgroup 63/60/3"},
      {2, "SYSTEM.strict", nullptr, nullptr, 1, me + ":pgroup 61/60/7"},
      {2, "SYSTEM.open", "u2", "g2", 1, "u2:g2 63/60/3"},
      {3, "SYSTEM.anything", nullptr, nullptr, 1, me + ":" + my_group + " 63/63/3"},
      {4, "SYSTEM.anything", nullptr, "g4", 1, me + ":g4 63/63/3"},
      {6, "SYSTEM.anything", "u6", nullptr, 1, "u6:" + my_group + " 63/63/3"},
      {1, nullptr, long63.c_str(), nullptr, 1, long63 + ": 63/52/3"},
      {1, nullptr, nullptr, nullptr, 4, ""},
      {1, nullptr, "", nullptr, 4, ""},
      {1, nullptr, long64.c_str(), nullptr, 0, ""},
      {3, nullptr, "u", nullptr, 4, ""},
      {4, nullptr, nullptr, nullptr, 4, ""},
      {6, nullptr, nullptr, nullptr, 4, ""},
      {2, nullptr, nullptr, nullptr, 4, ""},
      {2, "SYSTEM.missing", nullptr, nullptr, 2, ""},
      {5, nullptr, nullptr, long64.c_str(), 0, ""},
      {0, nullptr, nullptr, nullptr, 6, ""},
      {7, "SYSTEM.open", "u", "g", 6, ""},
  };
  for (const auto &c : cases) {
    sec_attr record;
    EXPECT_EQ(fill(c.type, c.parent, c.user, c.group, &record), c.result)
        << "type " << c.type << " user " << (c.user ? c.user : "null");
    // The record is compared for result 1 alone; what a refused call leaves in it is not part of
    // the contract tested here.
    if (c.result == 1) {
      EXPECT_EQ(describe(record), c.record) << "type " << c.type;
    }
  }
  // Three type 2 rows succeed and one names a missing parent, which makes one open without a
  // close. SetUp closes both of its own handles, so it does not upset the balance.
  EXPECT_EQ(recorded("prkvt_close_key").size(), recorded("prkvt_open_key").size() - 1)
      << "every parent opened is closed (the missing one was not opened)";
}

TEST_F(Security, ReportsAndTraceOfTheFailures) {
  trace_on();
  sec_attr record;
  fill(1, nullptr, nullptr, nullptr, &record);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"}));
  EXPECT_EQ(trace(), (strings{"fill_sec_attr: secType = 1",
                              "fill_sec_attr: kestro user name found was null"}));
  // Empties the trace as well as the events: the next expected trace starts afresh with its own
  // secType line.
  clear_events();
  fill(2, "SYSTEM.missing", nullptr, nullptr, &record);
  EXPECT_EQ(events(), (strings{"setStatus(false)",
                               "setKVTResultString(PRKV-4: key SYSTEM.missing does not exist)"}));
  EXPECT_EQ(trace(), (strings{"fill_sec_attr: secType = 2",
                              "fill_sec_attr: secType = 2, parent_keyname = [SYSTEM.missing]",
                              "fill_sec_attr: could not open key=[SYSTEM.missing], rc=[4]"}));
  clear_events();
  fill(7, nullptr, nullptr, nullptr, &record);
  EXPECT_EQ(events(), strings{}) << "an unknown type is the caller's to report";
  EXPECT_EQ(trace(), strings{"fill_sec_attr: secType = 7"});
  clear_events();
  fill(3, nullptr, nullptr, nullptr, &record);
  EXPECT_EQ(trace(),
            (strings{"fill_sec_attr: secType = 3", "fill_sec_attr: parent key name null"}));
  clear_events();
  fill(1, nullptr, "u1", nullptr, &record);
  // Success sends no event, so setting the status to true is left to the calling native.
  EXPECT_EQ(events(), strings{});
  EXPECT_EQ(trace(),
            (strings{"fill_sec_attr: secType = 1", "fill_sec_attr: native user name=u1 rc=0",
                     "fill_sec_attr: secType = 1, kestro_user = [u1]",
                     "fill_sec_attr: group name passed was null"}));
}

// Types 1, 5 and 6 leave both names, type 2 replaces the user and keeps the group, and types 3 and
// 4 replace both. Unknown type 9 returns 6 with the record untouched. The source has three
// different rights, so swapped fields would show.
TEST_F(Security, RecurseAdaptsOnlyTheNames) {
  const sec_attr source = security("src", "srcgroup", 61, 62, 63);
  struct {
    int32_t type, result;
    std::string record;
  } cases[] = {
      {1, 1, "src:srcgroup 61/62/63"},           {5, 1, "src:srcgroup 61/62/63"},
      {6, 1, "src:srcgroup 61/62/63"},           {2, 1, me + ":srcgroup 61/62/63"},
      {3, 1, me + ":" + my_group + " 61/62/63"}, {4, 1, me + ":" + my_group + " 61/62/63"},
      {9, 6, "src:srcgroup 61/62/63"},
  };
  for (const auto &c : cases) {
    sec_attr record = source;
    int32_t result = 0;
    call_void([&](JNIEnv *env) { result = recurse_fill_sec_attr(env, caller, c.type, &record); });
    EXPECT_EQ(result, c.result) << c.type;
    EXPECT_EQ(describe(record), c.record) << c.type;
  }
}

}  // namespace
}  // namespace kvt::testing
