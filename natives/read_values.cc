// getKeyValue and getKeyValues.
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/jtext.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"
#include "natives/value_text.h"
#include "platform/language.h"
#include "util/allocator.h"

using kvt::bridge::key_handle;
using kvt::bridge::local_ref;
using kvt::bridge::refuse;
using kvt::bridge::report_failure;
using kvt::bridge::utf_chars;

namespace {

constexpr uint32_t kCapacity = 1024;      // what getKeyValue offers the client
constexpr uint32_t kListCapacity = 8192;  // what getKeyValues offers: all setKeyValues writes
constexpr int kListSlots = 128;           // the array getKeyValues returns

size_t source_length(const bridge_ctx &ctx, const char *text) {
  return (ctx.lang_handle && (ctx.lang_handle->flags & NLS_FLAG_UNICODE_LEN))
             ? nls_unicode_len(text)
             : std::strlen(text);
}

}  // namespace

int32_t kvt_value_to_jstring(JNIEnv *env, const char *text, jstring *out) {
  bridge_ctx *ctx = kvt::bridge::current();
  if (!ctx || !ctx->lang_ctx) return -1;
  void *charset = nls_charset_handle(ctx->charset_id, ctx->lang_ctx);
  int length = static_cast<int>(source_length(*ctx, text));
  int m = nls_to_unicode(nullptr, 0, text, charset, length, 0, ctx->lang_ctx);
  if (m <= 0) return -1;
  auto *units = static_cast<uint16_t *>(
      u_allocm(ctx->platform_ctx, (static_cast<uint64_t>(m) + 1) * sizeof(uint16_t)));
  if (!units) return -1;
  charset = nls_charset_handle(ctx->charset_id, ctx->lang_ctx);
  length = static_cast<int>(source_length(*ctx, text));
  int k = nls_to_unicode(units, m + 1, text, charset, length, 0, ctx->lang_ctx);
  if (k >= m + 1) k = m;
  if (k > 0) {
    units[k] = 0;
    *out = env->NewString(reinterpret_cast<const jchar *>(units), k);
  }
  u_freem(ctx->platform_ctx, units);
  return k;
}

extern "C" {

JNIEXPORT jstring JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValue(JNIEnv *env,
                                                                                  jclass,
                                                                                  jstring key_name,
                                                                                  jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return nullptr;
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    refuse(env, caller, 1, "getKeyValue: NULL context PASSED");
    return nullptr;
  }
  // One byte more than the capacity, so that a value filling all of it
  // still ends inside the buffer.
  char value[kCapacity + 1];
  std::memset(value, 0, sizeof value);
  utf_chars name(env, key_name);
  if (!name) {
    refuse(env, caller, 1, "getKeyValue: NULL key name passed");
    return nullptr;
  }
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, "getKeyValue: prkvt_open_key retval = %d\n", static_cast<int>(r));
  if (r == PRKVT_E_NO_KEY) {
    prsrvut_setStatus(env, caller, true);
    return nullptr;
  }
  if (r != 0) {
    report_failure(env, caller, r, "getKeyValue: prkvt_open_key faild for key [%s]\n", name.get());
    return nullptr;
  }
  int32_t type = 3;
  uint32_t size = kCapacity;
  r = prkvt_get_value(registry, key.get(), &type, value, &size);
  prsrvut_trace(env, caller, "getKeyValue: prkvt_get_value retval = %d, size = %d\n",
                static_cast<int>(r), static_cast<int>(size));
  if (r != 0) {
    report_failure(env, caller, r, "getKeyValue: prkvt_get_value failed for the key [%s]\n",
                   name.get());
    return nullptr;
  }
  jstring result = nullptr;
  if (size > 1 && !env->ExceptionCheck()) {
    value[size] = '\0';
    prsrvut_trace(env, caller, "getKeyValue: value is [%s] dtype = %d\n", value,
                  static_cast<int>(type));
    result = kvt::bridge::new_string_utf(env, value);
  }
  key.close();
  name.release();
  prsrvut_setStatus(env, caller, true);
  return result;
}

JNIEXPORT jobjectArray JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValues(
    JNIEnv *env, jclass, jstring key_name, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return nullptr;
  prkvt_ctx registry = kvt::bridge::registry();
  if (!registry) {
    refuse(env, caller, 1, "getKeyValues: NULL context PASSED");
    return nullptr;
  }
  // One byte beyond the capacity each: a value or an element that fills all
  // of it still ends inside.
  char value[kListCapacity + 1];
  char element[kListCapacity + 1];
  std::memset(value, 0, sizeof value);
  std::memset(element, 0, sizeof element);
  utf_chars name(env, key_name);
  if (!name) {
    refuse(env, caller, 1, "getKeyValues: NULL key name passed");
    return nullptr;
  }
  key_handle key(registry);
  prkvt_rc r = prkvt_open_key(registry, key.out(), name.get());
  prsrvut_trace(env, caller, "getKeyValues: open_key retval = %d\n", static_cast<int>(r));
  if (r == PRKVT_E_NO_KEY) {
    prsrvut_trace(env, caller, "getKeyValues: key [%s] does not exist\n", name.get());
    prsrvut_setStatus(env, caller, true);
    return nullptr;
  }
  if (r != 0) {
    report_failure(env, caller, r, "getKeyValues: Failure in getting handle to the  key [%s] \n",
                   name.get());
    return nullptr;
  }
  int32_t type = 3;
  uint32_t size = kListCapacity;
  r = prkvt_get_value(registry, key.get(), &type, value, &size);
  prsrvut_trace(env, caller, "getKeyValues: prkvt_get_value retval = %d, dtype is %d size = %d\n",
                static_cast<int>(r), static_cast<int>(type), static_cast<int>(size));
  if (r != 0) {
    report_failure(env, caller, r, "getKeyValues: Failure in getting the value for the key [%s]\n",
                   name.get());
    return nullptr;
  }
  if (size == 0) {
    prsrvut_trace(env, caller, "getKeyValues: key [%s] has NULL value\n", name.get());
    prsrvut_setStatus(env, caller, true);
    return nullptr;
  }
  prsrvut_trace(env, caller, "getKeyValues: returned dtype is %d\n", static_cast<int>(type));
  if (env->ExceptionCheck()) return nullptr;  // a trace or callback exception, left pending
  local_ref<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) return nullptr;  // the JVM's exception stays pending
  local_ref<jobjectArray> array(env, env->NewObjectArray(kListSlots, string_class.get(), nullptr));
  if (env->ExceptionCheck() || !array) return nullptr;
  uint32_t offset = 0, count = 0;
  while (size > 1) {
    const char *at = value + offset;
    if (*at == '\0') break;
    // The value buffer is zero behind the value, so every string ends
    // inside it; an element is cut at the element buffer's capacity.
    size_t length = strnlen(at, kListCapacity);
    std::memcpy(element, at, length);
    element[length] = '\0';
    prsrvut_trace(env, caller, "getKeyValues: before i=%d tmp=%s\n", static_cast<int>(offset), at);
    offset += static_cast<uint32_t>(length) + 1;
    prsrvut_trace(env, caller, "getKeyValues: after i=%d tmp=%s value[%d]=[%s] value_len=%d\n",
                  static_cast<int>(offset), value + offset, static_cast<int>(count), element,
                  static_cast<int>(length));
    if (env->ExceptionCheck()) return nullptr;
    jstring converted = nullptr;
    if (kvt_value_to_jstring(env, element, &converted) <= 0) {
      prsrvut_trace(env, caller,
                    "getKeyValues: failure during java string conversion for value[%d]=[%s]\n",
                    static_cast<int>(count), element);
      prsrvut_setStatus(env, caller, true);
      return nullptr;
    }
    local_ref<jstring> item(env, converted);
    if (env->ExceptionCheck()) return nullptr;
    env->SetObjectArrayElement(array.get(), static_cast<jsize>(count), item.get());
    ++count;
    if (count == kListSlots - 1 || offset >= size - 1) break;
  }
  prsrvut_trace(env, caller, "getKeyValues: count=%d\n", static_cast<int>(count));
  r = key.close();
  prsrvut_trace(env, caller, "getKeyValues: prkvt_close_key retval = %d\n", static_cast<int>(r));
  name.release();
  prsrvut_setStatus(env, caller, true);
  return array.release();
}
}
