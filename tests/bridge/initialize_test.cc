// initializeKVTLevel.
#include <cstring>

#include "bridge_fixture.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

namespace kvt::testing {
namespace {

using Initialise = BridgeTest;

void init(JNIEnv *env, jobject caller, int level) {
  Java_kestro_tav_mgmt_nativesystem_KVTNative_initializeKVTLevel(env, nullptr, level, caller);
}

TEST_F(Initialise, BuildsTheContextInOrder) {
  trace_on();
  call_void([&](JNIEnv *env) { init(env, caller, -5); });
  EXPECT_EQ(events(), strings{"setStatus(true)"});
  std::vector<std::string> calls;
  for (const auto &c : recorded())
    if (c.rfind("mem_heap_calloc", 0) != 0) calls.push_back(c);
  EXPECT_EQ(calls, (strings{"sysid_meta_init(0)", "sysid_user_name(64, 64)",
                            "sysid_primary_group_name(64, 64)", "prkvt_init_ext(-5, 1024, 0)",
                            "nls_global_init(0, 1)", "nls_lang_env(0)"}));
  EXPECT_EQ(trace(), (strings{"\n initializeKVTLevel: NEW level = -5\n",
                              "\n initializeKVTLevel: NEW prkvt_init retval = 0\n"}));
  bridge_ctx *ctx = kvt::bridge::current();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->registry_ctx, 0u);
  EXPECT_EQ(ctx->root_key, 0u);
  EXPECT_EQ(std::string(ctx->user_name), process_user());
  EXPECT_EQ(std::string(ctx->group_name), process_group());
  EXPECT_EQ(ctx->lang_ctx, static_cast<void *>(ctx->lang_ctx_area));
  EXPECT_NE(ctx->lang_handle, nullptr);
}

TEST_F(Initialise, WithoutPrimaryGroupItStillSucceeds) {
  trace_on();
  fake().sysid_primary_group_name = [](void *, sysid_error *, int, char *, uint32_t, uint32_t *) {
    return 3;
  };
  call_void([&](JNIEnv *env) { init(env, caller, 0); });
  EXPECT_EQ(events(), strings{"setStatus(true)"});
  EXPECT_EQ(trace().at(0), "\n initializeKVTLevel:OS does not support primary group");
  ASSERT_NE(kvt::bridge::registry(), 0u);
  EXPECT_STREQ(kvt::bridge::current()->group_name, "");
}

TEST_F(Initialise, FailuresReportThenTrace) {
  using sysid_fn = std::function<int(void *, sysid_error *, int, char *, uint32_t, uint32_t *)>;
  const sysid_fn failing = [](void *, sysid_error *, int, char *, uint32_t, uint32_t *) {
    return 4;
  };
  struct {
    const char *what;
    std::function<void()> script;
    const char *line;
  } cases[] = {
      {"no memory for the record",
       [] {
         fake().mem_heap_calloc = [](mem_ctx *, mem_heap *, size_t, size_t, int, const char *,
                                     int) { return static_cast<void *>(nullptr); };
       },
       "\n initializeKVTLevel: NOT ENOUGH MEMORY"},
      {"identity service fails",
       [] { fake().sysid_meta_init = [](void *, sysid_error *, int) { return 2; }; },
       "\n initializeKVTLevel:failed to initialize SYSID context"},
      {"no user name", [&] { fake().sysid_user_name = failing; },
       "\n initializeKVTLevel:failed to initialize SYSID context"},
      {"group lookup fails", [&] { fake().sysid_primary_group_name = failing; },
       "\n initializeKVTLevel:failed to initialize SYSID context"},
      {"no language data",
       [] {
         fake().nls_global_init = [](int, int, nls_error *) -> nls_global * { return nullptr; };
       },
       "\n initializeKVTLevel::nls_global_init failed\n"},
      {"no language handle",
       [] { fake().nls_lang_env = [](void *, int, void *) -> nls_lang * { return nullptr; }; },
       "\n initializeKVTLevel::nls_current_lang_id failed\n"},
  };
  for (const auto &c : cases) {
    reset_recording();
    clear_events();
    trace_on();
    c.script();
    call_void([&](JNIEnv *env) { init(env, caller, 0); });
    EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"})) << c.what;
    ASSERT_FALSE(trace().empty()) << c.what;
    EXPECT_EQ(trace().back(), c.line) << c.what;
    EXPECT_EQ(kvt::bridge::registry(), 0u) << c.what;
  }
  // Without a language handle the client was initialised, yet nothing is kept.
  ASSERT_NE(kvt::bridge::current(), nullptr);
  EXPECT_EQ(kvt::bridge::current()->lang_ctx, nullptr);
}

TEST_F(Initialise, ClientFailureSendsCodeThenText) {
  trace_on();
  fake().prkvt_init_ext = [](prkvt_ctx *, int, char *text, uint64_t *, int) {
    std::strcpy(text, "cannot open the registry store /x: denied");
    return prkvt_rc{20};
  };
  call_void([&](JNIEnv *env) { init(env, caller, 0); });
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(20)",
                               "setKVTResultString(cannot open the registry store /x: denied)"}));
  EXPECT_EQ(trace().back(), "\n initializeKVTLevel::prkvt_init failed\n");
  EXPECT_EQ(kvt::bridge::registry(), 0u);
}

TEST_F(Initialise, FlagOffReportsWithoutTrace) {
  fake().sysid_meta_init = [](void *, sysid_error *, int) { return 2; };
  call_void([&](JNIEnv *env) { init(env, caller, 0); });
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)"}));
  EXPECT_TRUE(trace().empty());
}

TEST_F(Initialise, SecondRunStartsWithoutRootKey) {
  initialise();
  call_void([&](JNIEnv *env) {
    jstring name = env->NewStringUTF("SYSTEM");
    Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(env, nullptr, name, caller);
    env->DeleteLocalRef(name);
  });
  bridge_ctx *first = kvt::bridge::current();
  ASSERT_NE(first->root_key, 0u);
  initialise();
  EXPECT_NE(kvt::bridge::current(), first);
  EXPECT_EQ(kvt::bridge::current()->root_key, 0u);
}

}  // namespace
}  // namespace kvt::testing
