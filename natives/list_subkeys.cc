// listSubKeys: the names of a key's direct sub-keys, in the client's order.
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/jtext.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::local_ref;
using kvt::bridge::refuse;
using kvt::bridge::report_bridge_error;
using kvt::bridge::report_failure;
using kvt::bridge::utf_chars;

namespace {
constexpr uint32_t kNameBuffer = 265;
}

// Null is returned for failures but also for a missing key and for a key without sub-keys, so the
// caller has to read the status to tell them apart. An empty array is never returned.
extern "C" JNIEXPORT jobjectArray JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_listSubKeys(
    JNIEnv *env, jclass, jstring key_name, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return nullptr;
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    report_bridge_error(env, caller, 0);
    return nullptr;
  }
  utf_chars name(env, key_name);
  if (!name) {
    prsrvut_trace(env, caller, "listSubKeys: NULL key name passed");
    prsrvut_setStatus(env, caller, false);
    return nullptr;
  }
  prsrvut_trace(env, caller, "listSubKeys: key_name=[%s]\n", name.get());
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, "listSubKeys: open key retval = %d\n", static_cast<int>(r));
  // A missing key is an answer rather than an error: status true and a null array.
  if (r == PRKVT_E_NO_KEY) {
    prsrvut_trace(env, caller, "listSubKeys: key [%s] does not exist\n", name.get());
    prsrvut_setStatus(env, caller, true);
    return nullptr;
  }
  if (r != 0) {
    report_failure(env, caller, r, "listSubKeys: Failure in opening the  handle to the  key [%s]\n",
                   name.get());
    return nullptr;
  }
  char sub[kNameBuffer] = {};
  uint32_t length = kNameBuffer;
  int32_t remaining = -1;
  prsrvut_trace(env, caller, "listSubKeys: setting num_remaining_subkey to %d\n", -1);
  r = prkvt_enum_subkey(registry, key.get(), sub, &length, &remaining);
  prsrvut_trace(env, caller, "listSubKeys: prkvt_enum_subkey retval = %d\n", static_cast<int>(r));
  prsrvut_trace(env, caller, "listSubKeys: num of remaining subkeys is %d\n",
                static_cast<int>(remaining));
  // No sub-keys at the first call is success as well, and no array is made for it.
  if (r == PRKVT_NO_MORE_SUBKEYS) {
    prsrvut_setStatus(env, caller, true);
    return nullptr;
  }
  if (r != 0) {
    report_failure(env, caller, r, "listSubKeys: Failure in opening the handle  to the key [%s]\n",
                   name.get());
    return nullptr;
  }
  if (remaining < 0) {  // no usable size for the array
    refuse(env, caller, 0, "listSubKeys: invalid count of remaining subkeys %d for key [%s]\n",
           static_cast<int>(remaining), name.get());
    return nullptr;
  }
  if (env->ExceptionCheck()) return nullptr;  // a trace or callback exception, left pending
  local_ref<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) return nullptr;  // the JVM's exception stays pending
  // The first name is already in sub and remaining counts those after it. With remaining = 2 the
  // array gets 3 slots: slot 0 from the call above, slots 1 and 2 from the loop.
  const uint32_t count = static_cast<uint32_t>(remaining) + 1;
  local_ref<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jsize>(count), string_class.get(), nullptr));
  if (env->ExceptionCheck() || !array) return nullptr;
  // Stores the name now in sub. The local reference to each string is dropped as soon as the array
  // holds it, so a key with many sub-keys doesn't fill the JVM's local reference table.
  auto store = [&](uint32_t i) {
    local_ref<jstring> element(env, kvt::bridge::new_string_utf(env, sub));
    if (env->ExceptionCheck() || !element) return false;
    env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), element.get());
    return !env->ExceptionCheck();
  };
  if (!store(0)) return nullptr;
  for (uint32_t i = 1; i < count; ++i) {
    std::memset(sub, 0, sizeof sub);
    length = kNameBuffer;
    int32_t later = 0;
    r = prkvt_enum_subkey(registry, key.get(), sub, &length, &later);
    // Running out of names early counts as a failure too, because the array would otherwise end in
    // null slots. A sub-key removed during the listing can therefore fail the call, while one
    // added beyond the count is not fetched.
    if (r != 0) {
      report_failure(env, caller, r, "listSubKeys: Failure in enum..kvt ret code = %d",
                     static_cast<int>(r));
      return nullptr;
    }
    prsrvut_trace(env, caller, "listSubKeys: subkey[%d] = [%s]\n", static_cast<int>(i), sub);
    // The trace just above can leave an exception, and a new string must not be created with one
    // pending.
    if (env->ExceptionCheck() || !store(i)) return nullptr;
    prsrvut_trace(env, caller, "listSubKeys: after setobjectarrayelement\n");
  }
  key.close();
  name.release();
  prsrvut_setStatus(env, caller, true);
  // Gives up the guard's hold; otherwise its destructor would delete the reference that is being
  // returned to Java.
  return array.release();
}
