#include "bridge/callbacks.h"

#include <cstdarg>
#include <cstdio>

#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/java_strings.h"
#include "bridge/jtext.h"
#include "bridge/trace.h"

using kvt::bridge::local_ref;

namespace {

// Calls a void method of the caller object. Whatever it throws stays pending
// for the Java caller; every routine here tests for it before it goes on.
template <class... A>
void call_void(JNIEnv *env, jobject caller, jmethodID method, A... args) {
  env->CallVoidMethod(caller, method, args...);
  (void)env->ExceptionCheck();
}

// The method of the caller object's class, or null after the routine's
// message on standard error: "<routine>:Error getting [the ]caller object
// class" or "<routine>:Error getting methodID for <method_text>".
jmethodID find_method(JNIEnv *env, jobject caller, local_ref<jclass> &cls, const char *name,
                      const char *signature, const char *routine, bool the,
                      const char *method_text) {
  cls = local_ref<jclass>(env, caller ? env->GetObjectClass(caller) : nullptr);
  if (!cls) {
    prsrvut_print(stderr, "%s:Error getting %s%s object class\n", routine, the ? "the " : "",
                  "caller");
    return nullptr;
  }
  jmethodID method = env->GetMethodID(cls.get(), name, signature);
  if (!method) prsrvut_print(stderr, "%s:Error getting methodID for %s\n", routine, method_text);
  return method;
}

// setStringResult and setOSString: a void method taking one String.
void call_with_string(JNIEnv *env, jobject caller, const char *name, jstring value,
                      const char *routine, const char *method_text) {
  local_ref<jclass> cls(env, nullptr);
  jmethodID method =
      find_method(env, caller, cls, name, "(Ljava/lang/String;)V", routine, false, method_text);
  if (method) call_void(env, caller, method, value);
}

}  // namespace

void prsrvut_setStatus(JNIEnv *env, jobject caller, bool flag) {
  if (env->ExceptionCheck()) return;
  local_ref<jclass> cls(env, nullptr);
  jmethodID method = find_method(env, caller, cls, "setStatus", "(Z)V", "prsrvut_setStatus", true,
                                 "setStatus(Z)V");
  if (method) call_void(env, caller, method, flag ? JNI_TRUE : JNI_FALSE);
}

void prsrvut_setSuccess(JNIEnv *env, jobject caller) { prsrvut_setStatus(env, caller, true); }

void prsrvut_callMethod(JNIEnv *env, jobject caller, const char *name, const char *signature,
                        const jvalue *args) {
  if (env->ExceptionCheck()) return;
  local_ref<jclass> cls(env, caller ? env->GetObjectClass(caller) : nullptr);
  if (!cls) {
    prsrvut_print(stderr, "prsrvut_callMethod:Error getting %s object class\n", "caller");
    return;
  }
  jmethodID method = env->GetMethodID(cls.get(), name, signature);
  if (!method) {
    prsrvut_print(stderr, "prsrvut_callMethod:Error getting methodID for %s%s\n", name, signature);
    return;
  }
  env->CallVoidMethodA(caller, method, args);
  (void)env->ExceptionCheck();  // left pending, as in call_void
}

void prsrvut_setBooleanResult(JNIEnv *env, jobject caller, bool value) {
  if (env->ExceptionCheck()) return;
  local_ref<jclass> cls(env, nullptr);
  jmethodID method = find_method(env, caller, cls, "setBooleanResult", "(Z)V",
                                 "prsrvut_setBooleanResult", false, "setBooleanResult(Z)V");
  if (method) call_void(env, caller, method, value ? JNI_TRUE : JNI_FALSE);
}

void prsrvut_setStringResult(JNIEnv *env, jobject caller, const char *text) {
  if (env->ExceptionCheck()) return;
  local_ref<jstring> s(env, kvt::bridge::new_string_utf(env, text));
  call_with_string(env, caller, "setStringResult", s.get(), "prsrvut_setStringResult",
                   "setStringResult(Ljava/lang/String;)V");
}

void prsrvut_setOSString(JNIEnv *env, jobject caller, const char *text) {
  if (env->ExceptionCheck()) return;
  local_ref<jstring> s(env, kvt::bridge::new_string_utf(env, text));
  call_with_string(env, caller, "setOSString", s.get(), "prsrvut_setError",
                   "setOSString(Ljava/lang/String;)V");
}

void prsrvut_setError(JNIEnv *env, jobject caller, const char *text) {
  if (env->ExceptionCheck()) return;
  local_ref<jclass> cls(env, nullptr);
  jmethodID status = find_method(env, caller, cls, "setStatus", "(Z)V", "prsrvut_setError", false,
                                 "setStatus(Z)V");
  if (!status) return;
  call_void(env, caller, status, JNI_FALSE);
  if (env->ExceptionCheck()) return;
  jmethodID os = env->GetMethodID(cls.get(), "setOSString", "(Ljava/lang/String;)V");
  if (!os) {
    prsrvut_print(stderr, "prsrvut_setError:Error getting methodID for %s\n",
                  "setOSString(Ljava/lang/String;)V");
    return;
  }
  local_ref<jstring> s(env, text ? java_string_from_bytes(env, text) : nullptr);
  call_void(env, caller, os, s.get());
}

void prsrvut_callArrayMethod(JNIEnv *env, jobject caller, const char *name, const char *signature,
                             const char *const *texts, int count) {
  if (env->ExceptionCheck()) return;
  local_ref<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) {
    prsrvut_print(stderr, "prsrvut_callArrayMethod:Error getting java/lang/String class reference");
    return;
  }
  local_ref<jobjectArray> array(env, env->NewObjectArray(count, string_class.get(), nullptr));
  if (!array) {
    prsrvut_print(stderr, "prsrvut_callArrayMethod: Failed to allocate String[%d]\n", count);
    return;
  }
  for (int i = 0; i < count; ++i) {
    local_ref<jstring> s(env, kvt::bridge::new_string_utf(env, texts[i]));
    env->SetObjectArrayElement(array.get(), i, s.get());
    if (env->ExceptionCheck()) return;
  }
  local_ref<jclass> cls(env, caller ? env->GetObjectClass(caller) : nullptr);
  if (!cls) {
    prsrvut_print(stderr, "prsrvut_callArrayMethod:Error getting the object class");
    return;
  }
  jmethodID method = env->GetMethodID(cls.get(), name, signature);
  if (!method) {
    prsrvut_print(stderr, "prsrvut_callArrayMethod:Error getting methodID for %s%s", name,
                  signature);
    return;
  }
  env->ExceptionClear();
  call_void(env, caller, method, array.get());
}

namespace kvt::bridge {

void report_registry_text(JNIEnv *env, jobject caller, const char *text) {
  if (env->ExceptionCheck()) return;
  local_ref<jstring> s(env, kvt::bridge::new_string_utf(env, text));
  jvalue arg;
  arg.l = s.get();
  prsrvut_callMethod(env, caller, "setKVTResultString", "(Ljava/lang/String;)V", &arg);
}

void report_bridge_error(JNIEnv *env, jobject caller, uint32_t code) {
  prsrvut_setStatus(env, caller, false);
  jvalue arg;
  arg.i = static_cast<jint>(code);
  prsrvut_callMethod(env, caller, "setKVTErrCode", "(I)V", &arg);
}

void report_registry_error(JNIEnv *env, jobject caller, uint32_t code) {
  prsrvut_setStatus(env, caller, false);
  prkvt_ctx registry = kvt::bridge::registry();
  if (registry) {
    int32_t last = 0;
    char text[1024] = {};
    uint32_t len = sizeof text;
    if (prkvt_get_last_error(registry, &last, text, &len) == 0) {
      report_registry_text(env, caller, text);
      return;
    }
  }
  jvalue arg;
  arg.i = static_cast<jint>(code);
  prsrvut_callMethod(env, caller, "setKVTErrCode", "(I)V", &arg);
}

void refuse(JNIEnv *env, jobject caller, uint32_t code, const char *format, ...) {
  report_bridge_error(env, caller, code);
  va_list args;
  va_start(args, format);
  prsrvut_vtrace(env, caller, format, args);
  va_end(args);
}

void report_failure(JNIEnv *env, jobject caller, uint32_t code, const char *format, ...) {
  report_registry_error(env, caller, code);
  va_list args;
  va_start(args, format);
  prsrvut_vtrace(env, caller, format, args);
  va_end(args);
}

bool caller_ready(JNIEnv *env, jobject caller) {
  if (env->ExceptionCheck()) return false;
  if (caller) return true;
  local_ref<jclass> npe(env, env->FindClass("java/lang/NullPointerException"));
  if (npe) env->ThrowNew(npe.get(), "the caller object is null");
  return false;
}

}  // namespace kvt::bridge
