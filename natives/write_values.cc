// setTypeKeyValue, setKeyValue and setKeyValues: write the value of a key,
// creating the key with the requested security when it cannot be opened.
#include <cstring>

#include "bridge/call_scope.h"
#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/security.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::local_ref;
using kvt::bridge::utf_chars;

namespace {

constexpr size_t kListBuffer = 8192;

// What a write passes to the client.
struct value_data {
  int32_t type;
  const void *bytes;
  int32_t size;
};

// The security arguments of a creating native, handed to fill_sec_attr.
struct security_args {
  jint type;
  jstring parent, user, group;
};

// The trace texts of one native's creation step.
struct creation_texts {
  const char *create_failed;  // with the key name, and for setKeyValues the code
  const char *security;       // with the key name and the code
  bool failure_has_code;
};

// Creation: fill the requested record, then the create-and-secure sequence
// with the value. Returns false when the write failed (reported).
bool create_with_value(JNIEnv *env, jobject caller, const bridge_ctx &ctx, const char *name,
                       const security_args &sec, const value_data &value, key_handle &key,
                       const creation_texts &texts) {
  sec_attr requested{};
  int32_t f = fill_sec_attr(env, caller, sec.type, sec.parent, sec.user, sec.group, &requested);
  if (f != FILL_COMPLETE) {
    report_bridge_error(env, caller, 0);
    prsrvut_trace(env, caller, "failed to fill sec attr retval=%d", static_cast<int>(f));
    return false;
  }
  kvt::bridge::create_plan plan = kvt::bridge::plan_creation(ctx, requested);
  int32_t reserved = 0;
  prkvt_rc r = prkvt_create_n_set_key(ctx.registry_ctx, ctx.root_key, name, plan.create_record,
                                      key.out(), &reserved, value.type, value.bytes, value.size);
  if (r != 0) {
    report_registry_error(env, caller, r);
    if (texts.failure_has_code)
      prsrvut_trace(env, caller, texts.create_failed, name, static_cast<int>(r));
    else
      prsrvut_trace(env, caller, texts.create_failed, name);
    return false;
  }
  if (!plan.apply_after) return true;
  r = prkvt_set_key_security(ctx.registry_ctx, key.get(), requested);
  prsrvut_trace(env, caller, texts.security, name, static_cast<int>(r));
  if (r != 0) {
    report_registry_error(env, caller, r);
    return false;
  }
  return true;
}

// Opens the key and replaces its value, or creates it. Returns false when
// the write failed (reported).
bool write(JNIEnv *env, jobject caller, const bridge_ctx &ctx, const char *name,
           const security_args &sec, const value_data &value, key_handle &key,
           const char *open_line, const creation_texts &texts) {
  prkvt_rc r = prkvt_open_key(ctx.registry_ctx, key.out(), name);
  prsrvut_trace(env, caller, open_line, static_cast<int>(r));
  if (r != 0) return create_with_value(env, caller, ctx, name, sec, value, key, texts);
  r = prkvt_set_value(ctx.registry_ctx, key.get(), value.type, value.bytes, value.size);
  if (r != 0) {
    report_registry_error(env, caller, r);
    prsrvut_trace(env, caller, "setKeyValue: prkvt_set_value retval = %d\n", static_cast<int>(r));
    return false;
  }
  return true;
}

// The end of a write: the close's result when everything else succeeded,
// then the commit's.
void settle(JNIEnv *env, jobject caller, bool written, prkvt_rc close_rc,
            kvt::bridge::call_scope &scope) {
  if (!written) return;
  if (close_rc == 0) close_rc = scope.end();
  if (close_rc != 0)
    report_registry_error(env, caller, close_rc);
  else
    prsrvut_setStatus(env, caller, true);
}

void set_type_key_value(JNIEnv *env, jstring key_name, jstring value, jint type,
                        const security_args &sec, jobject caller) {
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->registry_ctx || !ctx->root_key) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setTypeKeyValue: NULL context detected");
    return;
  }
  kvt::bridge::call_scope scope(ctx->registry_ctx);
  utf_chars name(env, key_name);
  if (!name) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setTypeKeyValue: NULL KEY NAME PASSED");
    return;
  }
  utf_chars text(env, value);
  if (!text) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setTypeKeyValue: NULL value passed for key [%s]\n", name.get());
    return;
  }
  prsrvut_trace(env, caller, "setTypeKeyValue: ([%s], %d)\n", name.get(), 0);
  // Types 1 and 2 take 4 or 8 bytes: a shorter text is followed by zeros.
  unsigned char fixed[8] = {};
  value_data data{3, text.get(), 0};
  size_t length = std::strlen(text.get());
  switch (type) {
    case 1:
    case 2: {
      size_t width = type == 1 ? 4 : 8;
      std::memcpy(fixed, text.get(), length + 1 < width ? length + 1 : width);
      data = {type, fixed, static_cast<int32_t>(width)};
      break;
    }
    case 3:
      data.size = static_cast<int32_t>(length + 1);
      break;
    case 5:
      data.type = 5;
      break;
    default:
      break;
  }
  prsrvut_trace(env, caller, "setTypeKeyValue: (%d, %s, %d)\n", static_cast<int>(data.type),
                text.get(), static_cast<int>(data.size));
  prsrvut_trace(env, caller, "setTypeKeyValue: key_name = %s\n", name.get());
  bool written;
  prkvt_rc close_rc;
  {
    key_handle key(ctx->registry_ctx);
    written = write(env, caller, *ctx, name.get(), sec, data, key,
                    "setTypeKeyValue: prkvt_open_key retval= %d\n",
                    {"setTypeKeyValue: Failure in creating the key [%s] \n",
                     "setTypeKeyValue: prkvt_set_key_security for key [%s], rc=%d\n", false});
    close_rc = key.close();
  }
  name.release();
  text.release();
  settle(env, caller, written, close_rc, scope);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_setTypeKeyValue(
    JNIEnv *env, jclass, jstring key_name, jstring value, jint type, jint sec_type,
    jstring parent_key_name, jstring user_name, jstring group_name, jobject caller) {
  set_type_key_value(env, key_name, value, type, {sec_type, parent_key_name, user_name, group_name},
                     caller);
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValue(
    JNIEnv *env, jclass, jstring key_name, jstring value, jint sec_type, jstring parent_key_name,
    jstring user_name, jstring group_name, jobject caller) {
  set_type_key_value(env, key_name, value, 3, {sec_type, parent_key_name, user_name, group_name},
                     caller);
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValues(
    JNIEnv *env, jclass, jstring key_name, jobjectArray values, jint sec_type,
    jstring parent_key_name, jstring user_name, jstring group_name, jobject caller) {
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->registry_ctx) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setKeyValues: NULL context");
    return;
  }
  kvt::bridge::call_scope scope(ctx->registry_ctx);
  char list[kListBuffer];
  std::memset(list, 0, sizeof list);
  utf_chars name(env, key_name);
  if (!name) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setKeyValues: NULL key name passed");
    return;
  }
  if (!values) {
    report_bridge_error(env, caller, 1);
    prsrvut_trace(env, caller, "setKeyValues: NULL values passed for key [%s]\n", name.get());
    return;
  }
  jsize count = env->GetArrayLength(values);
  prsrvut_trace(env, caller, "setKeyValues: input number of values = %d\n",
                static_cast<int>(count));
  prsrvut_trace(env, caller, "setKeyValues: value_list = [%s]\n", list);
  prsrvut_trace(env, caller, "setKeyValues: tmp = [%s]\n", list);
  size_t size = 0;
  for (jsize i = 0; i < count; ++i) {
    if (env->ExceptionCheck()) return;  // a trace or callback exception, left pending
    local_ref<jstring> element(env, static_cast<jstring>(env->GetObjectArrayElement(values, i)));
    if (env->ExceptionCheck()) return;
    utf_chars text(env, element.get());
    if (!text) {
      if (env->ExceptionCheck()) return;  // the JVM could not give the text
      report_bridge_error(env, caller, 1);
      prsrvut_trace(env, caller, "setKeyValues: NULL value at index %d for key [%s]\n",
                    static_cast<int>(i), name.get());
      return;
    }
    size_t length = std::strlen(text.get());
    prsrvut_trace(env, caller, "setKeyValues: input key_value[%d] = [%s],  length = %d\n",
                  static_cast<int>(i), text.get(), static_cast<int>(length));
    // This element, its NUL and the list's final NUL must fit the buffer.
    if (size + length + 2 > sizeof list) {
      report_bridge_error(env, caller, PRKVT_E_VALUE_SIZE);
      prsrvut_trace(env, caller,
                    "setKeyValues: values for key [%s] need more than the %d bytes of the list\n",
                    name.get(), static_cast<int>(sizeof list));
      return;
    }
    std::memcpy(list + size, text.get(), length);
    list[size + length] = '\0';
    size += length + 1;
  }
  if (count > 0) list[size++] = '\0';
  prsrvut_trace(env, caller, "setKeyValues: prkvt_set_values(%d, %d)\n", 5, static_cast<int>(size));
  prsrvut_trace(env, caller, "setKeyValues: prkvt_create_n_set_key(%s, %d)\n", name.get(), 0);
  prsrvut_trace(env, caller, "setKeyValues: key_name = %s\n", name.get());
  bool written;
  prkvt_rc close_rc = 0;
  {
    key_handle key(ctx->registry_ctx);
    written = write(
        env, caller, *ctx, name.get(), {sec_type, parent_key_name, user_name, group_name},
        {5, list, static_cast<int32_t>(size)}, key, "setTypeKeyValues: prkvt_open_key retval= %d\n",
        {"setKeyValues: prkvt_create_n_set_key failed in creating the key [%s], retval=%d\n",
         "setKeyValues: prkvt_set_key_security for key [%s], rc=%d\n", true});
    if (key) {
      close_rc = key.close();
      prsrvut_trace(env, caller, "setKeyValues: prkvt_close_key retval = %d\n",
                    static_cast<int>(close_rc));
    }
  }
  name.release();
  settle(env, caller, written, close_rc, scope);
}
}
