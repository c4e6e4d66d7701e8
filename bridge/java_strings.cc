#include "bridge/java_strings.h"

#include <cstring>

#include "bridge/guards.h"

using kvt::bridge::local_ref;

int32_t java_string_to_bytes(JNIEnv *env, jstring s, char *buffer, int32_t *size) {
  if (env->ExceptionCheck() || !s || !buffer || !size) return -1;
  local_ref<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) return -1;
  jmethodID get_bytes = env->GetMethodID(string_class.get(), "getBytes", "()[B");
  if (!get_bytes) return -1;
  local_ref<jbyteArray> bytes(env, static_cast<jbyteArray>(env->CallObjectMethod(s, get_bytes)));
  if (env->ExceptionCheck()) return 0;  // left pending for the Java caller
  if (!bytes) return -1;
  jsize length = env->GetArrayLength(bytes.get());
  if (length > *size - 1) {
    *size = length;
    return -10;
  }
  env->GetByteArrayRegion(bytes.get(), 0, length, reinterpret_cast<jbyte *>(buffer));
  buffer[length] = '\0';
  return 0;
}

int32_t java_file_separator(JNIEnv *env, char *buffer, int32_t *size) {
  if (env->ExceptionCheck()) return -1;
  local_ref<jclass> system(env, env->FindClass("java/lang/System"));
  if (!system) return -1;
  jmethodID get_property =
      env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  if (!get_property) return -1;
  local_ref<jstring> key(env, env->NewStringUTF("file.separator"));
  if (!key) return -1;
  local_ref<jstring> value(env, static_cast<jstring>(env->CallStaticObjectMethod(
                                    system.get(), get_property, key.get())));
  if (env->ExceptionCheck() || !value) return -1;
  return java_string_to_bytes(env, value.get(), buffer, size);
}

jstring java_string_from_bytes(JNIEnv *env, const char *text) {
  if (env->ExceptionCheck()) return nullptr;
  if (env->EnsureLocalCapacity(2) < 0) return nullptr;
  local_ref<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) return nullptr;
  jmethodID init = env->GetMethodID(string_class.get(), "<init>", "([B)V");
  if (env->ExceptionCheck() || !init) return nullptr;
  jsize length = static_cast<jsize>(std::strlen(text));
  local_ref<jbyteArray> bytes(env, env->NewByteArray(length));
  if (env->ExceptionCheck() || !bytes) return nullptr;
  env->SetByteArrayRegion(bytes.get(), 0, length, reinterpret_cast<const jbyte *>(text));
  jstring s = static_cast<jstring>(env->NewObject(string_class.get(), init, bytes.get()));
  bytes.reset();
  if (env->ExceptionCheck()) {
    if (s) env->DeleteLocalRef(s);
    return nullptr;
  }
  return s;
}
