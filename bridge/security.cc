#include "bridge/security.h"

#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/guards.h"
#include "bridge/java_strings.h"
#include "bridge/trace.h"

using kvt::bridge::key_handle;
using kvt::bridge::set_name;
using kvt::bridge::utf_chars;

namespace kvt::bridge {

void set_name(char (&field)[64], const char *text) {
  std::memset(field, 0, sizeof field);
  size_t n = text ? strnlen(text, sizeof field - 1) : 0;
  std::memcpy(field, text, n);
}

create_plan plan_creation(const bridge_ctx &ctx, const sec_attr &requested) {
  if (std::strncmp(requested.group_name, ctx.group_name, sizeof ctx.group_name) == 0)
    return {requested, false};
  sec_attr own{};
  own.user_perm = requested.user_perm;
  own.group_perm = requested.group_perm;
  own.other_perm = requested.other_perm;
  set_name(own.user_name, ctx.user_name);
  set_name(own.group_name, ctx.group_name);
  return {own, true};
}

}  // namespace kvt::bridge

namespace {

// A user or group name in the JVM's default character set, in a zeroed
// buffer of 64 bytes.
struct converted_name {
  char text[64] = {};
  int32_t rc = 0;
};

converted_name convert(JNIEnv *env, jstring s) {
  converted_name name;
  int32_t size = sizeof name.text;
  name.rc = java_string_to_bytes(env, s, name.text, &size);
  if (name.rc < 0) std::memset(name.text, 0, sizeof name.text);
  return name;
}

}  // namespace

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
  switch (type) {
    case 1:
      record->user_perm = 63;
      record->group_perm = 52;
      record->other_perm = 3;
      break;
    case 5:
      record->user_perm = record->group_perm = record->other_perm = 63;
      break;
    case 2: {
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
      set_name(record->user_name, ctx->user_name);
      if (record->other_perm == 63) record->other_perm = 3;
      break;
    }
    case 3:
    case 4:
    case 6:
      parent = utf_chars(env, parent_key_name);
      if (!parent) return parent_missing();
      set_name(record->user_name, ctx->user_name);
      set_name(record->group_name, ctx->group_name);
      record->user_perm = record->group_perm = 63;
      record->other_perm = 3;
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
  switch (type) {
    case 2:
      set_name(record->user_name, ctx->user_name);
      return 1;
    case 3:
    case 4:
      set_name(record->user_name, ctx->user_name);
      set_name(record->group_name, ctx->group_name);
      return 1;
    case 1:
    case 5:
    case 6:
      return 1;
    default:
      return FILL_UNKNOWN_TYPE;
  }
}
