// openKey, closeKey, keyExists, deleteKey.
#include "bridge_fixture.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

namespace kvt::testing {
namespace {

// Drives the four root-key natives through the bridge and checks what each one leaves behind. The
// helpers turn a C string, or null, into a Java argument, make the call inside call_void and drop
// the local reference. The tests then compare three records: the status events set on the caller
// object, the trace lines, and the recorded client calls. The natives share the context's
// root_key: openKey fills it and closeKey resets it to 0. Most tests call initialise first,
// because without it there is no context for the natives to work on.
class RootKey : public BridgeTest {
 protected:
  void open_key(const char *name) {
    call_void([&](JNIEnv *env) {
      jstring s = name ? env->NewStringUTF(name) : nullptr;
      Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(env, nullptr, s, caller);
      if (s) env->DeleteLocalRef(s);
    });
  }
  void close_key() {
    call_void([&](JNIEnv *env) {
      Java_kestro_tav_mgmt_nativesystem_KVTNative_closeKey(env, nullptr, caller);
    });
  }
  bool exists(const char *name) {
    // Starts as false, so a lambda that did not run could not pass for an existing key.
    jboolean result = JNI_FALSE;
    call_void([&](JNIEnv *env) {
      jstring s = name ? env->NewStringUTF(name) : nullptr;
      result = Java_kestro_tav_mgmt_nativesystem_KVTNative_keyExists(env, nullptr, s, caller);
      if (s) env->DeleteLocalRef(s);
    });
    return result == JNI_TRUE;
  }
  void remove(const char *name, jboolean recurse) {
    call_void([&](JNIEnv *env) {
      jstring s = name ? env->NewStringUTF(name) : nullptr;
      Java_kestro_tav_mgmt_nativesystem_KVTNative_deleteKey(env, nullptr, s, recurse, caller);
      if (s) env->DeleteLocalRef(s);
    });
  }
};

// The four calls give four identical pairs of events. The trace lines tell the natives apart, and
// the empty prkvt_ list shows that each stopped before reaching the client.
TEST_F(RootKey, BeforeInitialisationEveryNativeReportsCodeZero) {
  trace_on();
  open_key("SYSTEM");
  close_key();
  EXPECT_FALSE(exists("SYSTEM"));
  remove("SYSTEM", JNI_TRUE);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(0)", "setStatus(false)",
                               "setKVTErrCode(0)", "setStatus(false)", "setKVTErrCode(0)",
                               "setStatus(false)", "setKVTErrCode(0)"}));
  EXPECT_EQ(trace(),
            (strings{"openKey: NULL context", "closeKey: NULL context", "keyExists: NULL context",
                     "deleteKey: NULL context or KEY_HANDLE PASSED"}));
  EXPECT_TRUE(recorded("prkvt_").empty());
}

TEST_F(RootKey, OpenAndCloseTheRootKey) {
  initialise();
  trace_on();
  open_key("SYSTEM");
  // Kept to compare after the next open: the failed one must neither clear nor replace the handle,
  // or a later close would lose the key that is really open.
  prkvt_key first = kvt::bridge::current()->root_key;
  EXPECT_NE(first, 0u);
  open_key("SYSTEM.missing");
  EXPECT_EQ(kvt::bridge::current()->root_key, first) << "a failed open keeps the root key";
  close_key();
  EXPECT_EQ(kvt::bridge::current()->root_key, 0u);
  close_key();  // nothing open: no registry call
  // Five events for four calls: the failed open adds its message, and the second close reports
  // success although it had nothing to close.
  EXPECT_EQ(events(), (strings{"setStatus(true)", "setStatus(false)",
                               "setKVTResultString(PRKV-4: key SYSTEM.missing does not exist)",
                               "setStatus(true)", "setStatus(true)"}));
  EXPECT_EQ(trace(),
            (strings{"openKey: prkvt_open_key retval = 0\n", "openKey: prkvt_open_key retval = 4\n",
                     "openKey: prkvt_open_key failed for KVT key SYSTEM.missing\n",
                     "closeKey: prkvt_close_key retval = 0\n"}));
  EXPECT_EQ(recorded("prkvt_close_key").size(), 1u);
}

TEST_F(RootKey, CloseFailureKeepsTheRootKey) {
  initialise();
  open_key("SYSTEM");
  // Drops the events of the successful open, so that the exact comparison below sees the close
  // alone.
  clear_events();
  trace_on();
  fake().prkvt_close_key = [](prkvt_ctx, prkvt_key) { return prkvt_rc{7}; };
  // With no last error to fetch, the bridge has no message text and falls back on the bare return
  // code, here 7.
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  close_key();
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(7)"}));
  EXPECT_EQ(trace().back(), "closeKey: prkvt_close_key failed for KVT root key\n");
  EXPECT_NE(kvt::bridge::current()->root_key, 0u);
  // The handle survived the failed close, so once the override is gone a second close can still
  // release it.
  fake().prkvt_close_key = nullptr;
  close_key();
}

TEST_F(RootKey, ExistenceOfKeys) {
  put("SYSTEM.here", 3, std::string("x\0", 2));
  initialise();
  trace_on();
  EXPECT_TRUE(exists("SYSTEM.here"));
  EXPECT_FALSE(exists("SYSTEM.gone"));
  EXPECT_FALSE(exists("SYSTEM..bad"));
  // A missing key is an answer, not a failure: return code 4 gives status true with result false.
  // A malformed name, code 5, gives status false and a message, though the result is false as
  // well.
  EXPECT_EQ(events(), (strings{"setStatus(true)", "setStatus(true)", "setStatus(false)",
                               "setKVTResultString(PRKV-5: malformed key name \"SYSTEM..bad\": a "
                               "component is empty or longer than 255 bytes)"}));
  // A close line follows only the first key, since the other two opens gave no handle.
  EXPECT_EQ(trace(),
            (strings{"keyExists: calling prkvt_open_key(SYSTEM.here)\n",
                     "keyExists: prkvt_open_key retval = 0 \n",
                     "keyExists: prkvt_close_key retval = 0 \n",
                     "keyExists: calling prkvt_open_key(SYSTEM.gone)\n",
                     "keyExists: prkvt_open_key retval = 4 \n",
                     "keyExists: calling prkvt_open_key(SYSTEM..bad)\n",
                     "keyExists: prkvt_open_key retval = 5 \n",
                     "keyExists: Failure in opening the handle to the key [SYSTEM..bad]\n"}));
}

// Result and status are independent here. The open proved that the key exists, so the answer stays
// true while the failed close is reported as status false with code 7.
TEST_F(RootKey, ExistingKeyWhoseCloseFailsIsStillTrue) {
  initialise();
  fake().prkvt_close_key = [](prkvt_ctx, prkvt_key) { return prkvt_rc{7}; };
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  EXPECT_TRUE(exists("SYSTEM"));
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(7)"}));
}

// A null name is refused with code 1, unlike the code 0 given when there is no context, and the
// refusal comes before any open.
TEST_F(RootKey, NullNamesAreReportedNotTaken) {
  initialise();
  trace_on();
  open_key(nullptr);
  EXPECT_FALSE(exists(nullptr));
  remove(nullptr, JNI_FALSE);
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(1)", "setStatus(false)",
                               "setKVTErrCode(1)", "setStatus(false)", "setKVTErrCode(1)"}));
  EXPECT_TRUE(recorded("prkvt_open_key").empty());
}

// Deleting an absent key counts as success. A key with sub-keys needs the recurse flag: without it
// the client returns 10 and the tree stays, so the third call still finds it.
TEST_F(RootKey, Deletion) {
  put("SYSTEM.tree.leaf", 3, std::string("v\0", 2));
  initialise();
  trace_on();
  remove("SYSTEM.absent", JNI_FALSE);
  remove("SYSTEM.tree", JNI_FALSE);
  remove("SYSTEM.tree", JNI_TRUE);
  EXPECT_EQ(events(),
            (strings{"setStatus(true)", "setStatus(false)",
                     "setKVTResultString(PRKV-10: key SYSTEM.tree has sub-keys; only a recursive "
                     "delete removes it)",
                     "setStatus(true)"}));
  EXPECT_EQ(trace(), (strings{"deleteKey: prkvt_open_key retval = 4\n",
                              "deleteKey: key [SYSTEM.absent] does not exist\n",
                              "deleteKey: prkvt_open_key retval = 0\n", "deleteKey: recurse is 0\n",
                              "deleteKey: prkvt_delete_key retval = 10\n",
                              "deleteKey: Failure in deleting the  key [SYSTEM.tree]\n",
                              "deleteKey: prkvt_open_key retval = 0\n", "deleteKey: recurse is 1\n",
                              "deleteKey: prkvt_delete_key retval = 0\n"}));
  // Two deletes for three calls, because the absent key ends at its failed open.
  EXPECT_EQ(recorded("prkvt_delete_key"), (strings{"prkvt_delete_key(0)", "prkvt_delete_key(1)"}));
  EXPECT_EQ(recorded("prkvt_close_key").size(), 1u) << "closed only after the failed delete";
  prkvt_key k;
  // Asks the store through the test's own context, so the check does not depend on the bridge's
  // view.
  EXPECT_EQ(prkvt_open_key(store.ctx(), &k, "SYSTEM.tree"), PRKVT_E_NO_KEY);
}

// The flag is compared with JNI_TRUE, which is 1, and not tested for nonzero: 2 reaches the client
// as 0, while the trace shows the raw 2.
TEST_F(RootKey, RecurseFlagIsOneOnlyForTrue) {
  put("SYSTEM.a", 3, std::string("v\0", 2));
  initialise();
  trace_on();
  remove("SYSTEM.a", static_cast<jboolean>(2));
  EXPECT_EQ(recorded("prkvt_delete_key"), strings{"prkvt_delete_key(0)"});
  EXPECT_EQ(trace().at(1), "deleteKey: recurse is 2\n");
}

}  // namespace
}  // namespace kvt::testing
