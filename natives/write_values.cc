// setTypeKeyValue, setKeyValue and setKeyValues: write the value of a key,
// creating the key with the requested security when it cannot be opened.
#include <cstring>
#include <optional>

#include "bridge/call_scope.h"
#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/security.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::local_ref;
using kvt::bridge::refuse;
using kvt::bridge::report_failure;
using kvt::bridge::report_registry_error;
using kvt::bridge::utf_chars;

namespace {

constexpr size_t kListBuffer = 8192;
constexpr int kListMost = 127;  // the strings getKeyValues returns at most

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

// Which native writes: the trace lines of setTypeKeyValue (and setKeyValue)
// and of setKeyValues differ.
enum class writer { type_key_value, key_values };

enum class creation { done, failed, exists };

// Creation: fill the requested record, then the create-and-secure sequence
// with the value. A key that another caller made since the failed open is
// left to the caller (exists, nothing reported); any other failure has been
// reported.
creation create_with_value(JNIEnv *env, jobject caller, const bridge_ctx &ctx, const char *name,
                           const security_args &sec, const value_data &value, key_handle &key,
                           writer w) {
  sec_attr requested{};
  int32_t f = fill_sec_attr(env, caller, sec.type, sec.parent, sec.user, sec.group, &requested);
  if (f != FILL_COMPLETE) {
    refuse(env, caller, 0, "failed to fill sec attr retval=%d", static_cast<int>(f));
    return creation::failed;
  }
  if (kvt::bridge::pending(env)) return creation::failed;
  int32_t reserved = 0;
  kvt::security::value_bytes v{value.type, value.bytes, value.size};
  kvt::security::secured made =
      kvt::security::create_secured(ctx.registry_ctx, ctx.root_key, name, requested,
                                    kvt::bridge::own_identity(ctx), &v, key.out(), &reserved);
  prkvt_rc r = made.create_rc;
  if (r == PRKVT_E_EXISTS) return creation::exists;
  if (r != 0) {
    if (w == writer::key_values)
      report_failure(env, caller, r,
                     "setKeyValues: prkvt_create_n_set_key failed in creating the key [%s], "
                     "retval=%d\n",
                     name, static_cast<int>(r));
    else
      report_failure(env, caller, r, "setTypeKeyValue: Failure in creating the key [%s] \n", name);
    return creation::failed;
  }
  if (!made.secured_after) return creation::done;
  r = made.secure_rc;
  if (w == writer::key_values)
    prsrvut_trace(env, caller, "setKeyValues: prkvt_set_key_security for key [%s], rc=%d\n", name,
                  static_cast<int>(r));
  else
    prsrvut_trace(env, caller, "setTypeKeyValue: prkvt_set_key_security for key [%s], rc=%d\n",
                  name, static_cast<int>(r));
  if (r != 0) {
    report_registry_error(env, caller, r);
    return creation::failed;
  }
  return creation::done;
}

prkvt_rc open_for_write(JNIEnv *env, jobject caller, const bridge_ctx &ctx, const char *name,
                        key_handle &key, writer w) {
  prkvt_rc r = prkvt_open_key(ctx.registry_ctx, key.out(), name);
  if (w == writer::key_values)
    prsrvut_trace(env, caller, "setTypeKeyValues: prkvt_open_key retval= %d\n",
                  static_cast<int>(r));
  else
    prsrvut_trace(env, caller, "setTypeKeyValue: prkvt_open_key retval= %d\n", static_cast<int>(r));
  return r;
}

// Opens the key and replaces its value, or creates it. A key that another
// caller creates between the failed open and the creation is opened again
// and written. Returns false when the write failed (reported) or an
// exception is pending.
// failed_open: the failure of an open already made (its trace written).
bool write(JNIEnv *env, jobject caller, const bridge_ctx &ctx, const char *name,
           const security_args &sec, const value_data &value, key_handle &key, writer w,
           std::optional<prkvt_rc> failed_open = std::nullopt) {
  if (kvt::bridge::pending(env)) return false;  // nothing is written after an exception
  prkvt_rc r = failed_open ? *failed_open : open_for_write(env, caller, ctx, name, key, w);
  if (kvt::bridge::pending(env)) return false;
  if (r != 0) {
    creation c = create_with_value(env, caller, ctx, name, sec, value, key, w);
    if (c != creation::exists) return c == creation::done;
    prsrvut_trace(env, caller, "%s: key [%s] was created meanwhile, opening it again\n",
                  w == writer::key_values ? "setKeyValues" : "setTypeKeyValue", name);
    r = open_for_write(env, caller, ctx, name, key, w);
    if (kvt::bridge::pending(env)) return false;
    if (r != 0) {
      report_failure(env, caller, r, "%s: Failure in opening the key [%s] again\n",
                     w == writer::key_values ? "setKeyValues" : "setTypeKeyValue", name);
      return false;
    }
  }
  r = prkvt_set_value(ctx.registry_ctx, key.get(), value.type, value.bytes, value.size);
  if (r != 0) {
    report_failure(env, caller, r, "setKeyValue: prkvt_set_value retval = %d\n",
                   static_cast<int>(r));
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
                        const security_args &sec, jobject caller,
                        const kvt::bridge::call_try &attempt) {
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->registry_ctx || !ctx->root_key)
    return refuse(env, caller, 1, "setTypeKeyValue: NULL context detected");
  utf_chars name(env, key_name);
  if (!name) return refuse(env, caller, 1, "setTypeKeyValue: NULL KEY NAME PASSED");
  utf_chars text(env, value);
  if (!text)
    return refuse(env, caller, 1, "setTypeKeyValue: NULL value passed for key [%s]\n", name.get());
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
  // The value of a key that exists is one write, made outside a call scope:
  // the writes of several threads then share commits (group commit). A key
  // to create, or one gone between the open and the write, is written in a
  // call scope, its creation and value committed together.
  if (kvt::bridge::pending(env)) return;  // nothing is written after an exception
  prkvt_rc opened;
  {
    key_handle key(ctx->registry_ctx);
    opened = open_for_write(env, caller, *ctx, name.get(), key, writer::type_key_value);
    if (kvt::bridge::pending(env)) return;
    if (opened == 0) {
      prkvt_rc r = prkvt_set_value(ctx->registry_ctx, key.get(), data.type, data.bytes, data.size);
      if (r != PRKVT_E_NO_KEY) {
        if (r != 0) {
          report_failure(env, caller, r, "setKeyValue: prkvt_set_value retval = %d\n",
                         static_cast<int>(r));
          return;
        }
        prkvt_rc close_rc = key.close();
        name.release();
        text.release();
        if (close_rc != 0)
          report_registry_error(env, caller, close_rc);
        else
          prsrvut_setStatus(env, caller, true);
        return;
      }
    }
  }
  kvt::bridge::call_scope scope(ctx->registry_ctx, &attempt);
  bool written;
  prkvt_rc close_rc;
  {
    key_handle key(ctx->registry_ctx);
    written = write(env, caller, *ctx, name.get(), sec, data, key, writer::type_key_value,
                    opened == 0 ? std::nullopt : std::optional<prkvt_rc>(opened));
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
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "setTypeKeyValue", [&](const kvt::bridge::call_try &attempt) {
    set_type_key_value(env, key_name, value, type,
                       {sec_type, parent_key_name, user_name, group_name}, caller, attempt);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValue(
    JNIEnv *env, jclass, jstring key_name, jstring value, jint sec_type, jstring parent_key_name,
    jstring user_name, jstring group_name, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "setKeyValue", [&](const kvt::bridge::call_try &attempt) {
    set_type_key_value(env, key_name, value, 3, {sec_type, parent_key_name, user_name, group_name},
                       caller, attempt);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValues(
    JNIEnv *env, jclass, jstring key_name, jobjectArray values, jint sec_type,
    jstring parent_key_name, jstring user_name, jstring group_name, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "setKeyValues", [&](const kvt::bridge::call_try &attempt) {
    bridge_ctx *ctx = kvt::bridge::current();
    if (!ctx || !ctx->registry_ctx) return refuse(env, caller, 1, "setKeyValues: NULL context");
    kvt::bridge::call_scope scope(ctx->registry_ctx, &attempt);
    char list[kListBuffer];
    std::memset(list, 0, sizeof list);
    utf_chars name(env, key_name);
    if (!name) return refuse(env, caller, 1, "setKeyValues: NULL key name passed");
    if (!values)
      return refuse(env, caller, 1, "setKeyValues: NULL values passed for key [%s]\n", name.get());
    jsize count = env->GetArrayLength(values);
    prsrvut_trace(env, caller, "setKeyValues: input number of values = %d\n",
                  static_cast<int>(count));
    // getKeyValues returns at most 127 strings: a longer list would not come
    // back whole.
    if (count > kListMost)
      return refuse(env, caller, PRKVT_E_ARGUMENT,
                    "setKeyValues: %d values for key [%s], a list holds at most %d\n",
                    static_cast<int>(count), name.get(), kListMost);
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
        return refuse(env, caller, 1, "setKeyValues: NULL value at index %d for key [%s]\n",
                      static_cast<int>(i), name.get());
      }
      size_t length = std::strlen(text.get());
      prsrvut_trace(env, caller, "setKeyValues: input key_value[%d] = [%s],  length = %d\n",
                    static_cast<int>(i), text.get(), static_cast<int>(length));
      // An empty string ends a packed list: what follows would not come back.
      if (length == 0)
        return refuse(env, caller, PRKVT_E_ARGUMENT,
                      "setKeyValues: value %d for key [%s] is empty, which would end the list\n",
                      static_cast<int>(i), name.get());
      // This element, its NUL and the list's final NUL must fit the buffer.
      if (size + length + 2 > sizeof list)
        return refuse(env, caller, PRKVT_E_VALUE_SIZE,
                      "setKeyValues: values for key [%s] need more than the %d bytes of the list\n",
                      name.get(), static_cast<int>(sizeof list));
      std::memcpy(list + size, text.get(), length);
      list[size + length] = '\0';
      size += length + 1;
    }
    if (count > 0) list[size++] = '\0';
    prsrvut_trace(env, caller, "setKeyValues: prkvt_set_values(%d, %d)\n", 5,
                  static_cast<int>(size));
    prsrvut_trace(env, caller, "setKeyValues: prkvt_create_n_set_key(%s, %d)\n", name.get(), 0);
    prsrvut_trace(env, caller, "setKeyValues: key_name = %s\n", name.get());
    bool written;
    prkvt_rc close_rc = 0;
    {
      key_handle key(ctx->registry_ctx);
      written =
          write(env, caller, *ctx, name.get(), {sec_type, parent_key_name, user_name, group_name},
                {5, list, static_cast<int32_t>(size)}, key, writer::key_values);
      if (key) {
        close_rc = key.close();
        prsrvut_trace(env, caller, "setKeyValues: prkvt_close_key retval = %d\n",
                      static_cast<int>(close_rc));
      }
    }
    name.release();
    settle(env, caller, written, close_rc, scope);
  });
}
}
