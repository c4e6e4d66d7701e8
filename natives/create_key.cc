// createKey: a key without a value, below the root key, with the requested
// security.
#include "bridge/call_scope.h"
#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/security.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::refuse;
using kvt::bridge::report_failure;
using kvt::bridge::report_registry_error;
using kvt::bridge::utf_chars;

// Runs in stages that each end the call on failure: check the context and name, fill the security
// record, create the key below the root, close it, end the scope. The status becomes true only
// after the last of them.
extern "C" JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_createKey(
    JNIEnv *env, jclass, jstring key_name, jint sec_type, jstring parent_key_name,
    jstring user_name, jstring group_name, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "createKey", [&](const kvt::bridge::call_try &attempt) {
    prsrvut_trace(env, caller, "createKey: inside native function for createkey\n");
    bridge_ctx *ctx = kvt::bridge::current();
    if (!ctx || !ctx->registry_ctx || !ctx->root_key)
      return refuse(env, caller, 0, "createKey: NULL context or KEY_HANDLE PASSED\n");
    kvt::bridge::call_scope scope(ctx->registry_ctx, &attempt);
    utf_chars name(env, key_name);
    if (!name || name.get()[0] == '\0')
      return refuse(env, caller, 0, "createKey: NULL or 0 length KEY NAME passed\n");
    prsrvut_trace(env, caller, "createKey: prkvt_create_key([%s], %d)\n", name.get(), 0);
    // Starts zeroed because fill_sec_attr sets a name only when one was given and relies on the
    // rest being clean.
    sec_attr requested{};
    int32_t f =
        fill_sec_attr(env, caller, sec_type, parent_key_name, user_name, group_name, &requested);
    // Compared with the one success value, since failure codes such as 2 or 4 would pass a plain
    // truth test.
    if (f != FILL_COMPLETE)
      return refuse(env, caller, 0, "failed to fill sec attr retval=%d", static_cast<int>(f));
    if (kvt::bridge::pending(env)) return;  // nothing is created after an exception
    // Declared after the scope, so on an early return the key is closed before the scope is left.
    key_handle key(ctx->registry_ctx);
    int32_t reserved = 0;
    // The null argument is the value: the key is created without one. create_rc and secure_rc are
    // kept apart because the key may exist even though securing it failed.
    kvt::security::secured made = kvt::security::create_secured(
        ctx->registry_ctx, ctx->root_key, name.get(), requested, kvt::bridge::own_identity(*ctx),
        nullptr, key.out(), &reserved);
    prkvt_rc rc = made.create_rc;
    prsrvut_trace(env, caller, "createKey: prkvt_create_key retval = %d\n", static_cast<int>(rc));
    if (rc != 0)
      return report_failure(env, caller, rc, "createKey: prkvt_create_key failed for key [%s]\n",
                            name.get());
    if (made.secured_after) {
      rc = made.secure_rc;
      prsrvut_trace(env, caller, "createKey: prkvt_set_key_security for key [%s], rc=%d\n",
                    name.get(), static_cast<int>(rc));
      if (rc != 0)  // the guard closes the new key
        return report_failure(
            env, caller, rc, "createKey: prkvt_set_key_security failed for key [%s]\n", name.get());
    }
    // Closed by hand rather than left to the guard, so that a close error is reported and the
    // handle is gone before the scope ends.
    rc = key.close();
    prsrvut_trace(env, caller, "createKey: prkvt_close_key retval = %d\n", static_cast<int>(rc));
    if (rc != 0) return report_failure(env, caller, rc, "createKey: prkvt_close_key failed \n");
    if (prkvt_rc committed = scope.end()) {
      report_registry_error(env, caller, committed);
      return;
    }
    prsrvut_setStatus(env, caller, true);
  });
}
