#include "jvm.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace kvt::testing {

namespace {

JavaVM *g_vm = nullptr;
JNIEnv *g_env = nullptr;
std::mutex g_output_mutex;
std::string g_output;
jni_counts g_counts;
JNINativeInterface_ g_table;
JNIEnv_ g_counting{};

jint JNICALL capture(FILE *stream, const char *format, va_list args) {
  char buffer[4096];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  {
    std::lock_guard lock(g_output_mutex);
    g_output += buffer;
  }
  return std::vfprintf(stream, format, args) >= 0 ? n : -1;
}

void start() {
  if (g_vm) return;
  std::string class_path = std::string("-Djava.class.path=") + KVT_TEST_CLASS_PATH;
  JavaVMOption options[] = {
      {const_cast<char *>("-Xcheck:jni"), nullptr},
      {const_cast<char *>(class_path.c_str()), nullptr},
      {const_cast<char *>("vfprintf"), reinterpret_cast<void *>(capture)},
      {const_cast<char *>("-Xrs"), nullptr},  // leave the test's signals alone
  };
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_10;
  args.nOptions = sizeof options / sizeof options[0];
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  void *env = nullptr;
  if (JNI_CreateJavaVM(&g_vm, &env, &args) != JNI_OK) {
    std::fprintf(stderr, "cannot start the JVM\n");
    std::abort();
  }
  g_env = static_cast<JNIEnv *>(env);
}

const JNINativeInterface_ *real() { return g_env->functions; }

void note(const char *name) { g_counts.calls.emplace_back(name); }
jobject made(jobject ref) {
  if (ref) ++g_counts.local_refs_made;
  return ref;
}

// Forwarders, each with the real environment.
jboolean JNICALL ExceptionCheck(JNIEnv *) { return real()->ExceptionCheck(g_env); }
void JNICALL ExceptionClear(JNIEnv *) {
  note("ExceptionClear");
  real()->ExceptionClear(g_env);
}
jthrowable JNICALL ExceptionOccurred(JNIEnv *) {
  return static_cast<jthrowable>(made(real()->ExceptionOccurred(g_env)));
}
jclass JNICALL GetObjectClass(JNIEnv *, jobject o) {
  return static_cast<jclass>(made(real()->GetObjectClass(g_env, o)));
}
jclass JNICALL FindClass(JNIEnv *, const char *name) {
  note("FindClass");
  return static_cast<jclass>(made(real()->FindClass(g_env, name)));
}
jmethodID JNICALL GetMethodID(JNIEnv *, jclass c, const char *n, const char *s) {
  return real()->GetMethodID(g_env, c, n, s);
}
jmethodID JNICALL GetStaticMethodID(JNIEnv *, jclass c, const char *n, const char *s) {
  return real()->GetStaticMethodID(g_env, c, n, s);
}
jfieldID JNICALL GetFieldID(JNIEnv *, jclass c, const char *n, const char *s) {
  return real()->GetFieldID(g_env, c, n, s);
}
jboolean JNICALL GetBooleanField(JNIEnv *, jobject o, jfieldID f) {
  return real()->GetBooleanField(g_env, o, f);
}
void JNICALL CallVoidMethodV(JNIEnv *, jobject o, jmethodID m, va_list a) {
  note("CallVoidMethod");
  real()->CallVoidMethodV(g_env, o, m, a);
}
void JNICALL CallVoidMethodA(JNIEnv *, jobject o, jmethodID m, const jvalue *a) {
  note("CallVoidMethod");
  real()->CallVoidMethodA(g_env, o, m, a);
}
jobject JNICALL CallObjectMethodV(JNIEnv *, jobject o, jmethodID m, va_list a) {
  return made(real()->CallObjectMethodV(g_env, o, m, a));
}
void JNICALL CallStaticVoidMethodV(JNIEnv *, jclass c, jmethodID m, va_list a) {
  note("CallStaticVoidMethod");
  real()->CallStaticVoidMethodV(g_env, c, m, a);
}
jobject JNICALL CallStaticObjectMethodV(JNIEnv *, jclass c, jmethodID m, va_list a) {
  return made(real()->CallStaticObjectMethodV(g_env, c, m, a));
}
jobject JNICALL NewObjectV(JNIEnv *, jclass c, jmethodID m, va_list a) {
  return made(real()->NewObjectV(g_env, c, m, a));
}
// The ... forms, each through its V form.
template <class R, class T, R (*V)(JNIEnv *, T, jmethodID, va_list)>
R JNICALL through_v(JNIEnv *, T x, jmethodID m, ...) {
  va_list a;
  va_start(a, m);
  if constexpr (std::is_void_v<R>) {
    V(nullptr, x, m, a);
    va_end(a);
  } else {
    R r = V(nullptr, x, m, a);
    va_end(a);
    return r;
  }
}
jstring JNICALL NewStringUTF(JNIEnv *, const char *s) {
  return static_cast<jstring>(made(real()->NewStringUTF(g_env, s)));
}
jstring JNICALL NewString(JNIEnv *, const jchar *u, jsize n) {
  return static_cast<jstring>(made(real()->NewString(g_env, u, n)));
}
void JNICALL DeleteLocalRef(JNIEnv *, jobject o) {
  if (o) ++g_counts.local_refs_deleted;
  real()->DeleteLocalRef(g_env, o);
}
const char *JNICALL GetStringUTFChars(JNIEnv *, jstring s, jboolean *copy) {
  note("GetStringUTFChars");
  const char *c = real()->GetStringUTFChars(g_env, s, copy);
  if (c) ++g_counts.utf_chars_taken;
  return c;
}
void JNICALL ReleaseStringUTFChars(JNIEnv *, jstring s, const char *c) {
  note("ReleaseStringUTFChars");
  ++g_counts.utf_chars_released;
  real()->ReleaseStringUTFChars(g_env, s, c);
}
jobjectArray JNICALL NewObjectArray(JNIEnv *, jsize n, jclass c, jobject init) {
  return static_cast<jobjectArray>(made(real()->NewObjectArray(g_env, n, c, init)));
}
void JNICALL SetObjectArrayElement(JNIEnv *, jobjectArray a, jsize i, jobject v) {
  real()->SetObjectArrayElement(g_env, a, i, v);
}
jobject JNICALL GetObjectArrayElement(JNIEnv *, jobjectArray a, jsize i) {
  return made(real()->GetObjectArrayElement(g_env, a, i));
}
jsize JNICALL GetArrayLength(JNIEnv *, jarray a) { return real()->GetArrayLength(g_env, a); }
jbyteArray JNICALL NewByteArray(JNIEnv *, jsize n) {
  return static_cast<jbyteArray>(made(real()->NewByteArray(g_env, n)));
}
void JNICALL GetByteArrayRegion(JNIEnv *, jbyteArray a, jsize s, jsize n, jbyte *b) {
  real()->GetByteArrayRegion(g_env, a, s, n, b);
}
void JNICALL SetByteArrayRegion(JNIEnv *, jbyteArray a, jsize s, jsize n, const jbyte *b) {
  real()->SetByteArrayRegion(g_env, a, s, n, b);
}
jint JNICALL EnsureLocalCapacity(JNIEnv *, jint n) { return real()->EnsureLocalCapacity(g_env, n); }
jint JNICALL ThrowNew(JNIEnv *, jclass c, const char *message) {
  note("ThrowNew");
  return real()->ThrowNew(g_env, c, message);
}

void build_table() {
  std::memset(&g_table, 0, sizeof g_table);
#define KVT_SLOT(name) g_table.name = name
  KVT_SLOT(ExceptionCheck);
  KVT_SLOT(ExceptionClear);
  KVT_SLOT(ExceptionOccurred);
  KVT_SLOT(GetObjectClass);
  KVT_SLOT(FindClass);
  KVT_SLOT(GetMethodID);
  KVT_SLOT(GetStaticMethodID);
  KVT_SLOT(GetFieldID);
  KVT_SLOT(GetBooleanField);
  g_table.CallVoidMethod = through_v<void, jobject, CallVoidMethodV>;
  KVT_SLOT(CallVoidMethodV);
  KVT_SLOT(CallVoidMethodA);
  g_table.CallObjectMethod = through_v<jobject, jobject, CallObjectMethodV>;
  KVT_SLOT(CallObjectMethodV);
  g_table.CallStaticVoidMethod = through_v<void, jclass, CallStaticVoidMethodV>;
  KVT_SLOT(CallStaticVoidMethodV);
  g_table.CallStaticObjectMethod = through_v<jobject, jclass, CallStaticObjectMethodV>;
  KVT_SLOT(CallStaticObjectMethodV);
  g_table.NewObject = through_v<jobject, jclass, NewObjectV>;
  KVT_SLOT(NewObjectV);
  KVT_SLOT(NewStringUTF);
  KVT_SLOT(NewString);
  KVT_SLOT(DeleteLocalRef);
  KVT_SLOT(GetStringUTFChars);
  KVT_SLOT(ReleaseStringUTFChars);
  KVT_SLOT(NewObjectArray);
  KVT_SLOT(SetObjectArrayElement);
  KVT_SLOT(GetObjectArrayElement);
  KVT_SLOT(GetArrayLength);
  KVT_SLOT(NewByteArray);
  KVT_SLOT(GetByteArrayRegion);
  KVT_SLOT(SetByteArrayRegion);
  KVT_SLOT(EnsureLocalCapacity);
  KVT_SLOT(ThrowNew);
#undef KVT_SLOT
  g_counting.functions = &g_table;
}

// Fails the run when the JVM warned about a native method.
class jvm_environment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::string out = jvm_output();
    EXPECT_EQ(out.find("WARNING in native method"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING: JNI local refs"), std::string::npos) << out;
  }
};
const auto *g_registered = ::testing::AddGlobalTestEnvironment(new jvm_environment);

// The helpers' own calls into Java must not throw.
void check(JNIEnv *env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    std::abort();
  }
}

}  // namespace

JNIEnv *real_env() {
  start();
  return g_env;
}

std::string jvm_output() {
  std::lock_guard lock(g_output_mutex);
  return g_output;
}

JNIEnv *counting_env() {
  start();
  if (!g_counting.functions) build_table();
  return &g_counting;
}

jni_counts &counts() { return g_counts; }
void reset_counts() { g_counts = jni_counts{}; }

jobject new_object(const char *class_name) {
  JNIEnv *env = real_env();
  jclass c = env->FindClass(class_name);
  if (!c) {
    env->ExceptionDescribe();
    std::abort();
  }
  jobject o = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
  check(env);
  jobject g = env->NewGlobalRef(o);
  env->DeleteLocalRef(o);
  env->DeleteLocalRef(c);
  return g;
}

std::string to_utf8(jstring s) {
  if (!s) return "<null>";
  JNIEnv *env = real_env();
  jclass string_class = env->FindClass("java/lang/String");
  jmethodID get_bytes = env->GetMethodID(string_class, "getBytes", "(Ljava/lang/String;)[B");
  jstring charset = env->NewStringUTF("UTF-8");
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(s, get_bytes, charset));
  check(env);
  jsize n = env->GetArrayLength(bytes);
  std::string out(static_cast<size_t>(n), '\0');
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(out.data()));
  for (jobject r : {static_cast<jobject>(bytes), static_cast<jobject>(charset),
                    static_cast<jobject>(string_class)})
    env->DeleteLocalRef(r);
  return out;
}

namespace {

// The text of a String a call returned, the call's class let go with it.
std::string returned_string(JNIEnv *env, jobject returned, jclass c) {
  check(env);
  auto s = static_cast<jstring>(returned);
  std::string out = to_utf8(s);
  env->DeleteLocalRef(s);
  env->DeleteLocalRef(c);
  return out;
}

}  // namespace

std::string call_string(jobject object, const char *method) {
  JNIEnv *env = real_env();
  jclass c = env->GetObjectClass(object);
  return returned_string(
      env, env->CallObjectMethod(object, env->GetMethodID(c, method, "()Ljava/lang/String;")), c);
}

std::string static_string(const char *class_name, const char *method) {
  JNIEnv *env = real_env();
  jclass c = env->FindClass(class_name);
  return returned_string(
      env,
      env->CallStaticObjectMethod(c, env->GetStaticMethodID(c, method, "()Ljava/lang/String;")), c);
}

void call_void(jobject object, const char *method) {
  JNIEnv *env = real_env();
  jclass c = env->GetObjectClass(object);
  env->CallVoidMethod(object, env->GetMethodID(c, method, "()V"));
  check(env);
  env->DeleteLocalRef(c);
}

void static_void(const char *class_name, const char *method) {
  JNIEnv *env = real_env();
  jclass c = env->FindClass(class_name);
  env->CallStaticVoidMethod(c, env->GetStaticMethodID(c, method, "()V"));
  check(env);
  env->DeleteLocalRef(c);
}

jstring java_string(const char *utf) { return real_env()->NewStringUTF(utf); }

std::string take_exception() {
  JNIEnv *env = real_env();
  jthrowable t = env->ExceptionOccurred();
  if (!t) return "";
  env->ExceptionClear();
  jclass c = env->GetObjectClass(t);
  jclass class_class = env->FindClass("java/lang/Class");
  auto name = static_cast<jstring>(
      env->CallObjectMethod(c, env->GetMethodID(class_class, "getName", "()Ljava/lang/String;")));
  check(env);
  std::string out = to_utf8(name);
  for (jobject r : {static_cast<jobject>(name), static_cast<jobject>(class_class),
                    static_cast<jobject>(c), static_cast<jobject>(t)})
    env->DeleteLocalRef(r);
  return out;
}

}  // namespace kvt::testing
