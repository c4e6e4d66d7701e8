// moveKey: a key and its sub-tree under another parent, with a new name.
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

namespace {

// Opens a key by name with the move's trace lines; false after the report.
bool open_for_move(JNIEnv *env, jobject caller, prkvt_ctx registry, const char *name,
                   key_handle &key) {
  prsrvut_trace(env, caller, "moveKey: calling prkvt_open_key(%s)\n", name);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name);
  prsrvut_trace(env, caller, "moveKey: prkvt_open_key retval = %d \n", static_cast<int>(r));
  if (r == 0) return true;
  report_failure(env, caller, r, "moveKey: Failure in opening the handle to the key [%s]\n", name);
  return false;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_moveKey(
    JNIEnv *env, jclass, jstring source_name, jstring target_parent_name, jstring new_name,
    jint flags, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "moveKey", [&](const kvt::bridge::call_try &attempt) {
    prkvt_ctx registry = kvt::bridge::registry();
    if (!registry) return refuse(env, caller, 0, "moveKey: KVT context is NULL");
    kvt::bridge::call_scope scope(registry, &attempt);
    utf_chars source(env, source_name);
    if (!source) return refuse(env, caller, 0, "moveKey:NULL source key");
    utf_chars parent(env, target_parent_name);
    if (!parent) return refuse(env, caller, 0, "moveKey:NULL parent tgt key");
    utf_chars name(env, new_name);
    if (!name) return refuse(env, caller, 0, "moveKey:NULL tgt key");
    prsrvut_trace(env, caller, "moveKey: flags =%d\n", static_cast<int>(flags));
    [&] {
      // Closed in the order source, target parent, moved key (the reverse of
      // their declaration) when this block ends.
      key_handle moved(registry), target(registry), key(registry);
      if (!open_for_move(env, caller, registry, source.get(), key)) return;
      if (!open_for_move(env, caller, registry, parent.get(), target)) return;
      if (kvt::bridge::pending(env)) return;  // nothing is moved after an exception
      prkvt_rc m =
          prkvt_move_key(registry, key.get(), target.get(), name.get(), moved.out(), flags);
      if (m == 0) {
        if (prkvt_rc committed = scope.end()) {
          report_registry_error(env, caller, committed);
          return;
        }
        prsrvut_setStatus(env, caller, true);
        return;
      }
      report_failure(env, caller, m, "moveKey: Failure in prkvt_move_key[%d]\n",
                     static_cast<int>(m));
    }();
    source.release();
    parent.release();
    name.release();
  });
}
