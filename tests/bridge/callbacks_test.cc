// Reports to the caller object.
#include "bridge/callbacks.h"

#include <cstring>

#include "bridge_fixture.h"

namespace kvt::testing {
namespace {
using kvt::bridge::report_registry_error, kvt::bridge::report_registry_text;

using Callbacks = BridgeTest;

TEST_F(Callbacks, RegistryErrorSendsTheClientTextAndNoCode) {
  bridge_ctx ctx{};
  ctx.registry_ctx = 99;
  kvt::bridge::make_current(&ctx);
  fake().prkvt_get_last_error = [](prkvt_ctx c, int32_t *code, char *text, uint32_t *len) {
    EXPECT_EQ(c, 99u);
    EXPECT_EQ(*len, 1024u);
    *code = 8;
    std::strcpy(text, "PRKV-8: key SYSTEM.a exists already");
    return prkvt_rc{0};
  };
  call_void([&](JNIEnv *env) { report_registry_error(env, caller, 7); });
  EXPECT_EQ(events(), (strings{"setStatus(false)",
                               "setKVTResultString(PRKV-8: key SYSTEM.a exists already)"}));
}

TEST_F(Callbacks, RegistryErrorSendsTheCodeWhenThereIsNoText) {
  call_void([&](JNIEnv *env) { report_registry_error(env, caller, 7); });  // no context
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(7)"}));
  EXPECT_TRUE(recorded("prkvt_get_last_error").empty());

  bridge_ctx ctx{};
  ctx.registry_ctx = 99;
  kvt::bridge::make_current(&ctx);
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  clear_events();
  call_void([&](JNIEnv *env) { report_registry_error(env, caller, 9); });
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(9)"}));
}

TEST_F(Callbacks, MissingMethodIsPrintedAndItsExceptionLeftPending) {
  jobject no_status = new_object("kvttest/NoStatusCaller");
  fd_capture err(2);
  call_void([&](JNIEnv *env) {
    prsrvut_setStatus(env, no_status, true);
    prsrvut_setStatus(env, no_status, true);  // silenced by the pending exception
  });
  EXPECT_EQ(err.text(), "prsrvut_setStatus:Error getting methodID for setStatus(Z)V\n");
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
  real_env()->DeleteGlobalRef(no_status);
}

TEST_F(Callbacks, MissingErrorMembersArePrinted) {
  jobject silent = new_object("kvttest/SilentCaller");
  bridge_ctx ctx{};
  ctx.registry_ctx = 99;
  kvt::bridge::make_current(&ctx);
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *text, uint32_t *) {
    std::strcpy(text, "PRKV-4: key x does not exist");
    return prkvt_rc{0};
  };
  fd_capture err(2);
  call_void([&](JNIEnv *env) { report_registry_error(env, silent, 4); });
  EXPECT_EQ(err.text(),
            "prsrvut_callMethod:Error getting methodID for "
            "setKVTResultString(Ljava/lang/String;)V\n");
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
  fake().prkvt_get_last_error = nullptr;
  kvt::bridge::make_current(nullptr);
  call_void([&](JNIEnv *env) { report_registry_error(env, silent, 7); });
  EXPECT_NE(err.text().find("prsrvut_callMethod:Error getting methodID for setKVTErrCode(I)V\n"),
            std::string::npos);
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
  real_env()->DeleteGlobalRef(silent);
}

TEST_F(Callbacks, PendingExceptionSilencesEveryRoutine) {
  jobject thrower = new_object("kvttest/ThrowingCaller");
  fd_capture err(2);
  call_void([&](JNIEnv *env) {
    prsrvut_setStatus(env, thrower, true);  // throws
    prsrvut_setStatus(env, thrower, false);
    report_registry_error(env, thrower, 3);
    prsrvut_setStringResult(env, thrower, "x");
    const char *none[] = {nullptr};
    prsrvut_callArrayMethod(env, thrower, "setStrings", "([Ljava/lang/String;)V", none, 0);
  });
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException");
  EXPECT_EQ(split_records(call_string(thrower, "log")), (strings{"setStatus(true)"}));
  EXPECT_EQ(err.text(), "");
  real_env()->DeleteGlobalRef(thrower);
}

TEST_F(Callbacks, TheOtherMembers) {
  call_void([&](JNIEnv *env) {
    prsrvut_setSuccess(env, caller);
    prsrvut_setBooleanResult(env, caller, true);
    prsrvut_setStringResult(env, caller, "caf\xC3\xA9");
    prsrvut_setStringResult(env, caller, nullptr);
    prsrvut_setOSString(env, caller, "os");
    prsrvut_setError(env, caller, "denied");
    const char *texts[] = {"a", "b"};
    prsrvut_callArrayMethod(env, caller, "setStrings", "([Ljava/lang/String;)V", texts, 2);
    prsrvut_callArrayMethod(env, caller, "setStrings", "([Ljava/lang/String;)V", texts, 0);
    jvalue arg;
    arg.i = 42;
    prsrvut_callMethod(env, caller, "setKVTErrCode", "(I)V", &arg);
  });
  EXPECT_EQ(events(), (strings{"setStatus(true)", "setBooleanResult(true)",
                               "setStringResult(caf\u00e9)", "setStringResult(null)",
                               "setOSString(os)", "setStatus(false)", "setOSString(denied)",
                               "setStrings(a,b;2)", "setStrings(;0)", "setKVTErrCode(42)"}));
}

TEST_F(Callbacks, MissingArrayMethodAndCallMethodArePrinted) {
  fd_capture err(2);
  call_void([&](JNIEnv *env) {
    prsrvut_callArrayMethod(env, caller, "nothing", "([Ljava/lang/String;)V", nullptr, 0);
  });
  EXPECT_EQ(err.text(),
            "prsrvut_callArrayMethod:Error getting methodID for nothing([Ljava/lang/String;)V");
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
  call_void([&](JNIEnv *env) { prsrvut_callMethod(env, caller, "nothing", "(I)V", nullptr); });
  EXPECT_NE(err.text().find("prsrvut_callMethod:Error getting methodID for nothing(I)V\n"),
            std::string::npos);
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
}

TEST_F(Callbacks, TextsThatAreNotModifiedUtf8ReachJavaIntact) {
  call_void([&](JNIEnv *env) {
    report_registry_text(env, caller, "\xF0\x9F\x98\x80 smile");  // standard 4-byte form
    report_registry_text(env, caller, "bad \xFF byte");
  });
  EXPECT_EQ(events(), (strings{"setKVTResultString(\U0001F600 smile)",
                               "setKVTResultString(bad \uFFFD byte)"}));
}

}  // namespace
}  // namespace kvt::testing
