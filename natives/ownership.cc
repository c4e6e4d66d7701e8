// getUserName and getGroupName: the owners in a key's security record.
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/jtext.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::utf_chars;

namespace {

// What differs between the twins: the field and the words of their lines.
struct owner_query {
  bool user;  // user_name, else group_name
  const char *no_context, *no_name, *after_open, *open_failed, *after_read, *read_failed, *found,
      *after_close;
};

const owner_query kUser = {true,
                           "getUserName: NULL context",
                           "getUserName: KEY PASSED is NULL",
                           "getUseName: prkvt_open_key retval = %d\n",
                           "getUserName: prkvt_open_key faild for the key [%s] \n",
                           "getUserName: prkvt_get_key_security retval = %d\n",
                           "getUserName: prkvt_get_key_security failed for the key [%s]\n",
                           "getUserName: username = [%s]\n",
                           "getUseName: prkvt_close_key retval = %d\n"};

const owner_query kGroup = {false,
                            "getGroupName: NULL context",
                            "getGroupName: KEY PASSED is NULL",
                            "getGroupName: prkvt_open_key retval = %d\n",
                            "getGroupName: prkvt_open_key faild for the key [%s] \n",
                            "getGroupName: prkvt_get_key_security retval = %d\n",
                            "getGroupName: prkvt_get_key_security failed for the key [%s]\n",
                            "getGroupName: groupname = [%s]\n",
                            "getGroupName: prkvt_close_key retval = %d\n"};

jstring owner(JNIEnv *env, jstring key_name, jobject caller, const owner_query &q) {
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "%s", q.no_context);
    return nullptr;
  }
  utf_chars name(env, key_name);
  if (!name) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "%s", q.no_name);
    return nullptr;
  }
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, q.after_open, static_cast<int>(r));
  if (r != 0) {
    report_registry_error(env, caller, r);
    prsrvut_trace(env, caller, q.open_failed, name.get());
    return nullptr;
  }
  sec_attr record;
  std::memset(&record, 0, sizeof record);
  r = prkvt_get_key_security(registry, key.get(), &record);
  prsrvut_trace(env, caller, q.after_read, static_cast<int>(r));
  if (r != 0) {
    report_registry_error(env, caller, r);
    prsrvut_trace(env, caller, q.read_failed, name.get());
    return nullptr;
  }
  char field[65] = {};
  std::memcpy(field, q.user ? record.user_name : record.group_name, 64);
  jstring result = nullptr;
  if (field[0] != '\0') {
    prsrvut_trace(env, caller, q.found, field);
    if (!env->ExceptionCheck()) result = kvt::bridge::new_string_utf(env, field);
  }
  r = key.close();
  prsrvut_trace(env, caller, q.after_close, static_cast<int>(r));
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
