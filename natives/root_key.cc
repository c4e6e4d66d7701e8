// openKey, closeKey, keyExists, deleteKey.
#include "bridge/call_scope.h"
#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::refuse;
using kvt::bridge::report_failure;
using kvt::bridge::report_registry_error;
using kvt::bridge::utf_chars;

extern "C" {

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(JNIEnv *env, jclass,
                                                                           jstring key_name,
                                                                           jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->registry_ctx) return refuse(env, caller, 0, "openKey: NULL context");
  utf_chars name(env, key_name);
  if (!name) return refuse(env, caller, 1, "openKey: NULL key name passed");
  prkvt_key key = 0;
  prkvt_rc r = prkvt_open_key(ctx->registry_ctx, &key, name.get());
  prsrvut_trace(env, caller, "openKey: prkvt_open_key retval = %d\n", static_cast<int>(r));
  if (r == 0 && kvt::bridge::pending(env)) {
    prkvt_close_key(ctx->registry_ctx, key);  // the root key stays as it was
    return;
  }
  if (r == 0) {
    ctx->root_key = key;  // an earlier root key is left open
    prsrvut_setStatus(env, caller, true);
    return;
  }
  report_failure(env, caller, r, "openKey: prkvt_open_key failed for KVT key %s\n", name.get());
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_closeKey(JNIEnv *env, jclass,
                                                                            jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->registry_ctx) return refuse(env, caller, 0, "closeKey: NULL context");
  if (!ctx->root_key) {
    prsrvut_setStatus(env, caller, true);
    return;
  }
  prkvt_rc r = prkvt_close_key(ctx->registry_ctx, ctx->root_key);
  prsrvut_trace(env, caller, "closeKey: prkvt_close_key retval = %d\n", static_cast<int>(r));
  if (r == 0) {
    ctx->root_key = 0;
    prsrvut_setStatus(env, caller, true);
    return;
  }
  report_failure(env, caller, r, "closeKey: prkvt_close_key failed for KVT root key\n");
}

JNIEXPORT jboolean JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_keyExists(JNIEnv *env,
                                                                                 jclass,
                                                                                 jstring key_name,
                                                                                 jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return JNI_FALSE;
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    refuse(env, caller, 0, "keyExists: NULL context");
    return JNI_FALSE;
  }
  utf_chars name(env, key_name);
  if (!name) {
    refuse(env, caller, 1, "keyExists: NULL key name passed");
    return JNI_FALSE;
  }
  prsrvut_trace(env, caller, "keyExists: calling prkvt_open_key(%s)\n", name.get());
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, "keyExists: prkvt_open_key retval = %d \n", static_cast<int>(r));
  bool exists = false;
  prkvt_rc code = 0;
  if (r == 0) {
    code = key.close();
    prsrvut_trace(env, caller, "keyExists: prkvt_close_key retval = %d \n", static_cast<int>(code));
    exists = true;
  } else if (r != PRKVT_E_NO_KEY) {
    prsrvut_trace(env, caller, "keyExists: Failure in opening the handle to the key [%s]\n",
                  name.get());
    code = r;
  }
  name.release();
  if (code == 0)
    prsrvut_setStatus(env, caller, true);
  else
    report_registry_error(env, caller, code);
  return exists ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_deleteKey(JNIEnv *env, jclass,
                                                                             jstring key_name,
                                                                             jboolean recurse,
                                                                             jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "deleteKey", [&](const kvt::bridge::call_try &attempt) {
    prkvt_ctx registry = kvt::bridge::registry();
    if (!registry) return refuse(env, caller, 0, "deleteKey: NULL context or KEY_HANDLE PASSED");
    kvt::bridge::call_scope scope(registry, &attempt);
    utf_chars name(env, key_name);
    if (!name) return refuse(env, caller, 1, "deleteKey: NULL key name passed");
    key_handle key(registry);
    prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
    prsrvut_trace(env, caller, "deleteKey: prkvt_open_key retval = %d\n", static_cast<int>(r));
    if (r == PRKVT_E_NO_KEY) {
      prsrvut_trace(env, caller, "deleteKey: key [%s] does not exist\n", name.get());
      prsrvut_setStatus(env, caller, true);
      return;
    }
    if (r != 0)
      return report_failure(env, caller, r,
                            "deleteKey: Failure in getting handle to  the key [%s]\n", name.get());
    prsrvut_trace(env, caller, "deleteKey: recurse is %d\n", static_cast<int>(recurse));
    if (kvt::bridge::pending(env)) return;  // nothing is deleted after an exception
    prkvt_rc d = prkvt_delete_key(registry, key.get(), recurse == 1 ? 1 : 0);
    prsrvut_trace(env, caller, "deleteKey: prkvt_delete_key retval = %d\n", static_cast<int>(d));
    if (d == 0) {
      key.forget();  // the client released the handle with the key
      if (prkvt_rc committed = scope.end()) {
        report_registry_error(env, caller, committed);
        return;
      }
      prsrvut_setStatus(env, caller, true);
      return;
    }
    report_failure(env, caller, d, "deleteKey: Failure in deleting the  key [%s]\n", name.get());
    key.close();
  });
}
}
