// getUserName and getGroupName: the owners in a key's security record.
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/jtext.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::refuse;
using kvt::bridge::report_failure;
using kvt::bridge::utf_chars;

namespace {

// What differs between the twins: the field and the words of their lines
// (the user's open and close lines have long said "getUseName").
struct owner_query {
  bool user;               // user_name, else group_name
  const char *native;      // "getUserName" or "getGroupName"
  const char *short_name;  // the name of the open and close lines
  const char *field;       // "username" or "groupname"
};

const owner_query kUser = {true, "getUserName", "getUseName", "username"};
const owner_query kGroup = {false, "getGroupName", "getGroupName", "groupname"};

jstring owner(JNIEnv *env, jstring key_name, jobject caller, const owner_query &q) {
  if (!kvt::bridge::caller_ready(env, caller)) return nullptr;
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    refuse(env, caller, 1, "%s: NULL context", q.native);
    return nullptr;
  }
  utf_chars name(env, key_name);
  if (!name) {
    refuse(env, caller, 1, "%s: KEY PASSED is NULL", q.native);
    return nullptr;
  }
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, "%s: prkvt_open_key retval = %d\n", q.short_name, static_cast<int>(r));
  if (r != 0) {
    report_failure(env, caller, r, "%s: prkvt_open_key faild for the key [%s] \n", q.native,
                   name.get());
    return nullptr;
  }
  sec_attr record;
  std::memset(&record, 0, sizeof record);
  r = prkvt_get_key_security(registry, key.get(), &record);
  prsrvut_trace(env, caller, "%s: prkvt_get_key_security retval = %d\n", q.native,
                static_cast<int>(r));
  if (r != 0) {
    report_failure(env, caller, r, "%s: prkvt_get_key_security failed for the key [%s]\n", q.native,
                   name.get());
    return nullptr;
  }
  char field[65] = {};
  std::memcpy(field, q.user ? record.user_name : record.group_name, 64);
  jstring result = nullptr;
  if (field[0] != '\0') {
    prsrvut_trace(env, caller, "%s: %s = [%s]\n", q.native, q.field, field);
    result = kvt::bridge::new_string_utf(env, field);
  }
  r = key.close();
  prsrvut_trace(env, caller, "%s: prkvt_close_key retval = %d\n", q.short_name,
                static_cast<int>(r));
  name.release();
  prsrvut_setStatus(env, caller, true);
  return result;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_getUserName(JNIEnv *env,
                                                                                  jclass,
                                                                                  jstring key_name,
                                                                                  jobject caller) {
  return owner(env, key_name, caller, kUser);
}

JNIEXPORT jstring JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_getGroupName(JNIEnv *env,
                                                                                   jclass,
                                                                                   jstring key_name,
                                                                                   jobject caller) {
  return owner(env, key_name, caller, kGroup);
}
}
