/*
 * Builds the security record that a new or copied key is given, starting from a numeric security
 * type. fill_sec_attr first lets the shared rules write a base record for the type, for one type
 * out of the parent key's own record, and then lays the given user and group names over it, so the
 * names must come second. recurse_fill_sec_attr instead adapts a record that already came from a
 * source key. Both take the process identity from the current bridge context and work with a null
 * identity when there is none.
 */
#include "bridge/security.h"

#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/guards.h"
#include "bridge/java_strings.h"
#include "bridge/trace.h"

using kvt::bridge::key_handle;
using kvt::bridge::refuse;
using kvt::bridge::report_bridge_error;
using kvt::bridge::report_failure;
using kvt::bridge::set_name;
using kvt::bridge::utf_chars;
namespace rules = kvt::security;

namespace {

// A user or group name in the JVM's default character set, in a zeroed
// buffer of 64 bytes.
struct converted_name {
  char text[64] = {};
  int32_t rc = 0;
};

// The size goes in as the buffer's capacity. After a failed conversion the text is wiped, so a
// negative rc never comes with half a name.
converted_name convert(JNIEnv *env, jstring s) {
  converted_name name;
  int32_t size = sizeof name.text;
  name.rc = java_string_to_bytes(env, s, name.text, &size);
  if (name.rc < 0) std::memset(name.text, 0, sizeof name.text);
  return name;
}

}  // namespace

// Only FILL_COMPLETE means success: the failures 2, 4 and 6 are nonzero too, so the result can't
// be tested as a boolean. The record may already hold the rules' output when a later name step
// fails, so use it only after FILL_COMPLETE.
int32_t fill_sec_attr(JNIEnv *env, jobject caller, int32_t type, jstring parent_key_name,
                      jstring user_name, jstring group_name, sec_attr *record) {
  prsrvut_trace(env, caller, "fill_sec_attr: secType = %d", type);
  bridge_ctx *ctx = kvt::bridge::current();
  prkvt_ctx registry = ctx ? ctx->registry_ctx : 0;
  utf_chars parent(env, nullptr);
  key_handle parent_key(registry);
  // Steps that need the parent key's name end here without one.
  auto parent_missing = [&] {
    refuse(env, caller, 0, "fill_sec_attr: parent key name null");
    return FILL_NAME_MISSING;
  };
  rules::identity own = ctx ? kvt::bridge::own_identity(*ctx) : rules::identity{nullptr, nullptr};
  switch (type) {
    case rules::kUserOwned:
    case rules::kOpen:
      rules::new_key_record(type, own, nullptr, record);
      break;
    case rules::kInherited: {
      parent = utf_chars(env, parent_key_name);
      if (!parent) return parent_missing();
      prsrvut_trace(env, caller, "fill_sec_attr: secType = %d, parent_keyname = [%s]", type,
                    parent.get());
      prkvt_rc r = prkvt_open_key(registry, parent_key.out(), parent.get());
      if (r != 0) {
        report_failure(env, caller, r, "fill_sec_attr: could not open key=[%s], rc=[%d]",
                       parent.get(), static_cast<int>(r));
        return FILL_PARENT_FAILED;
      }
      r = prkvt_get_key_security(registry, parent_key.get(), record);
      if (r != 0) {
        report_failure(env, caller, r, "fill_sec_attr: could not get security, retval=%d",
                       static_cast<int>(r));
        return FILL_PARENT_FAILED;
      }
      // The record is input and output here: it holds the parent's security, just read, and is
      // rewritten in place for the new key.
      rules::new_key_record(type, own, record, record);
      break;
    }
    case rules::kProcessOwned:
    case rules::kProcessGroupOwned:
    case rules::kPreserved:
      // These types need a parent name to be given, but the parent key is not opened and its
      // security is not read.
      parent = utf_chars(env, parent_key_name);
      if (!parent) return parent_missing();
      rules::new_key_record(type, own, nullptr, record);
      break;
    default:
      return FILL_UNKNOWN_TYPE;
  }

  converted_name user;
  if (user_name) {
    user = convert(env, user_name);
    prsrvut_trace(env, caller, "fill_sec_attr: native user name=%s rc=%d", user.text,
                  static_cast<int>(user.rc));
    if (user.rc < 0) {
      report_bridge_error(env, caller, 0);
      return FILL_CONVERSION_FAILED;
    }
  }
  // A null user name and one that converts to an empty string both arrive here as empty text. Only
  // type 1 insists on a name; the other types keep what the rules put in the record.
  if (user.text[0] == '\0') {
    if (type == 1) {
      refuse(env, caller, 0, "fill_sec_attr: kestro user name found was null");
      return FILL_NAME_MISSING;
    }
  } else {
    prsrvut_trace(env, caller, "fill_sec_attr: secType = %d, kestro_user = [%s]", type, user.text);
    set_name(record->user_name, user.text);
  }

  converted_name group;
  if (group_name) {
    group = convert(env, group_name);
    prsrvut_trace(env, caller, "fill_sec_attr: native group name=%s rc=%d", group.text,
                  static_cast<int>(group.rc));
    if (group.rc < 0) {
      report_bridge_error(env, caller, 0);
      return FILL_CONVERSION_FAILED;
    }
  }
  // An empty group is accepted for every type that gets this far, and the record's group then
  // stays as the rules left it.
  if (group.text[0] == '\0') {
    prsrvut_trace(env, caller, "fill_sec_attr: group name passed was null");
  } else {
    prsrvut_trace(env, caller, "fill_sec_attr: secType = %d, group_name = [%s]", type, group.text);
    set_name(record->group_name, group.text);
  }
  return FILL_COMPLETE;
}

int32_t recurse_fill_sec_attr(JNIEnv *env, jobject caller, int32_t type, sec_attr *record) {
  prsrvut_trace(env, caller, "recurse_fill_sec_attr: secType = %d", type);
  bridge_ctx *ctx = kvt::bridge::current();
  rules::identity own = ctx ? kvt::bridge::own_identity(*ctx) : rules::identity{nullptr, nullptr};
  return rules::adapt_copy_record(type, own, record) ? 1 : FILL_UNKNOWN_TYPE;
}
