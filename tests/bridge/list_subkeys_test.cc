// listSubKeys.
#include <cstring>

#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using ListSubKeys = NativesTest;

TEST_F(ListSubKeys, TheFirstCountSizesTheArray) {
  put("SYSTEM.one.only", 3, std::string("v\0", 2));
  put("SYSTEM.three.c", 3, std::string("v\0", 2));
  put("SYSTEM.three.a", 3, std::string("v\0", 2));
  put("SYSTEM.three.b", 3, std::string("v\0", 2));
  put("SYSTEM.leaf", 3, std::string("v\0", 2));
  open_root();
  EXPECT_EQ(list_subkeys("SYSTEM.one"), strings{"only"});
  EXPECT_EQ(recorded("prkvt_enum_subkey"), strings{"prkvt_enum_subkey(265, -1)"});
  reset_recording();
  trace_on();
  EXPECT_EQ(list_subkeys("SYSTEM.three"), (strings{"a", "b", "c"}));
  EXPECT_EQ(recorded("prkvt_enum_subkey").size(), 3u);
  EXPECT_EQ(
      trace(),
      (strings{"listSubKeys: key_name=[SYSTEM.three]\n", "listSubKeys: open key retval = 0\n",
               "listSubKeys: setting num_remaining_subkey to -1\n",
               "listSubKeys: prkvt_enum_subkey retval = 0\n",
               "listSubKeys: num of remaining subkeys is 2\n", "listSubKeys: subkey[1] = [b]\n",
               "listSubKeys: after setobjectarrayelement\n", "listSubKeys: subkey[2] = [c]\n",
               "listSubKeys: after setobjectarrayelement\n"}));
  EXPECT_EQ(list_subkeys("SYSTEM.leaf"), std::nullopt);
  EXPECT_EQ(list_subkeys("SYSTEM.absent"), std::nullopt);
  EXPECT_EQ(events(), strings(4, "setStatus(true)"));
  EXPECT_EQ(closed_keys(), (strings{"SYSTEM.three", "SYSTEM.leaf"}));
}

TEST_F(ListSubKeys, ThousandsOfSubKeysHoldOneElementReferenceAtATime) {
  prkvt_key parent;
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &system, "SYSTEM"), 0u);
  sec_attr s = own_security();
  ASSERT_EQ(prkvt_create_key(store.ctx(), system, "wide", s, &parent, nullptr), 0u);
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04d", i);
    prkvt_key k;
    ASSERT_EQ(prkvt_create_key(store.ctx(), parent, name, s, &k, nullptr), 0u);
    prkvt_close_key(store.ctx(), k);
  }
  prkvt_close_key(store.ctx(), parent);
  prkvt_close_key(store.ctx(), system);
  open_root();
  auto names = list_subkeys("SYSTEM.wide");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 2500u);
  EXPECT_EQ(names->front(), "k0000");
  EXPECT_EQ(names->back(), "k2499");
}

TEST_F(ListSubKeys, FailuresOfTheEnumeration) {
  put("SYSTEM.p.a", 3, std::string("v\0", 2));
  put("SYSTEM.p.b", 3, std::string("v\0", 2));
  open_root();
  int calls = 0;
  fake().prkvt_enum_subkey = [&calls](prkvt_ctx, prkvt_key, char *name, uint32_t *, int32_t *r) {
    ++calls;
    if (calls == 1) {
      std::strcpy(name, "a");
      *r = 1;
      return prkvt_rc{0};
    }
    return prkvt_rc{7};
  };
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  EXPECT_EQ(list_subkeys("SYSTEM.p"), std::nullopt);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(7)"}));
  EXPECT_EQ(closed_keys(), strings{"SYSTEM.p"});

  clear_events();
  fake().prkvt_enum_subkey = [](prkvt_ctx, prkvt_key, char *name, uint32_t *, int32_t *) {
    std::strcpy(name, "a");
    return prkvt_rc{0};  // the count left at -1
  };
  EXPECT_EQ(list_subkeys("SYSTEM.p"), std::nullopt);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"}));
}

TEST_F(ListSubKeys, NoContextAndNullName) {
  EXPECT_EQ(list_subkeys("SYSTEM"), std::nullopt);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"}));
}

}  // namespace
}  // namespace kvt::testing
