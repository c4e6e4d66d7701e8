#include "natives_fixture.h"

#include <cstdlib>

#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

namespace kvt::testing {

jstring utf8_string(JNIEnv *env, const opt &text) {
  if (!text) return nullptr;
  // Through new String(bytes, "UTF-8") on the real environment, so that any
  // text (NUL and supplementary characters included) becomes its Java string.
  JNIEnv *real = real_env();
  jbyteArray bytes = real->NewByteArray(static_cast<jsize>(text->size()));
  real->SetByteArrayRegion(bytes, 0, static_cast<jsize>(text->size()),
                           reinterpret_cast<const jbyte *>(text->data()));
  jclass string_class = real->FindClass("java/lang/String");
  jmethodID init = real->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  jstring charset = real->NewStringUTF("UTF-8");
  auto s = static_cast<jstring>(real->NewObject(string_class, init, bytes, charset));
  if (real->ExceptionCheck()) std::abort();
  real->DeleteLocalRef(charset);
  real->DeleteLocalRef(string_class);
  real->DeleteLocalRef(bytes);
  (void)env;
  return s;
}

namespace {
// The Java strings of one call, made on the real environment before the
// native runs and deleted after it.
struct java_args {
  std::vector<jstring> strings;
  jstring add(const opt &text) {
    jstring s = utf8_string(nullptr, text);
    strings.push_back(s);
    return s;
  }
  ~java_args() {
    for (jstring s : strings)
      if (s) real_env()->DeleteLocalRef(s);
  }
};
}  // namespace

void NativesTest::open_root() {
  initialise();
  java_args a;
  jstring system = a.add("SYSTEM");
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(env, nullptr, system, caller);
  });
  ASSERT_NE(kvt::bridge::current()->root_key, 0u);
  clear_events();
  reset_recording();
}

void NativesTest::set_type_key_value(const std::string &key, opt value, int type, int sec_type,
                                     opt parent, opt user, opt group) {
  java_args a;
  jstring k = a.add(key), v = a.add(value), p = a.add(parent), u = a.add(user), g = a.add(group);
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_setTypeKeyValue(env, nullptr, k, v, type, sec_type,
                                                                p, u, g, caller);
  });
}

void NativesTest::set_key_value(const std::string &key, opt value, int sec_type, opt parent,
                                opt user, opt group) {
  java_args a;
  jstring k = a.add(key), v = a.add(value), p = a.add(parent), u = a.add(user), g = a.add(group);
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValue(env, nullptr, k, v, sec_type, p, u, g,
                                                            caller);
  });
}

void NativesTest::set_key_values(const std::string &key,
                                 const std::optional<std::vector<opt>> &values, int sec_type,
                                 opt parent, opt user, opt group) {
  java_args a;
  jstring k = a.add(key), p = a.add(parent), u = a.add(user), g = a.add(group);
  JNIEnv *real = real_env();
  jobjectArray array = nullptr;
  if (values) {
    // Room for one reference per element besides the frame's own.
    if (real->EnsureLocalCapacity(static_cast<jint>(values->size()) + 32) != 0) std::abort();
    jclass string_class = real->FindClass("java/lang/String");
    array = real->NewObjectArray(static_cast<jsize>(values->size()), string_class, nullptr);
    real->DeleteLocalRef(string_class);
    for (size_t i = 0; i < values->size(); ++i)
      real->SetObjectArrayElement(array, static_cast<jsize>(i), a.add((*values)[i]));
    if (real->ExceptionCheck()) std::abort();
  }
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValues(env, nullptr, k, array, sec_type, p, u,
                                                             g, caller);
  });
  if (array) real->DeleteLocalRef(array);
}

void NativesTest::create_key(opt key, int sec_type, opt parent, opt user, opt group) {
  java_args a;
  jstring k = a.add(key), p = a.add(parent), u = a.add(user), g = a.add(group);
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_createKey(env, nullptr, k, sec_type, p, u, g,
                                                          caller);
  });
}

// A native that takes a key name and returns a String, as an opt.
template <class Native>
opt string_of(NativesTest &t, const std::string &key, Native native) {
  java_args a;
  jstring k = a.add(key);
  jstring s = t.call_string_native([&](JNIEnv *env) { return native(env, k); });
  if (!s) return std::nullopt;
  std::string out = to_utf8(s);
  real_env()->DeleteLocalRef(s);
  return out;
}

opt NativesTest::user_name(const std::string &key) {
  return string_of(*this, key, [&](JNIEnv *env, jstring k) {
    return Java_kestro_tav_mgmt_nativesystem_KVTNative_getUserName(env, nullptr, k, caller);
  });
}

opt NativesTest::group_name(const std::string &key) {
  return string_of(*this, key, [&](JNIEnv *env, jstring k) {
    return Java_kestro_tav_mgmt_nativesystem_KVTNative_getGroupName(env, nullptr, k, caller);
  });
}

opt NativesTest::get_value(const std::string &key) {
  return string_of(*this, key, [&](JNIEnv *env, jstring k) {
    return Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValue(env, nullptr, k, caller);
  });
}

std::optional<std::vector<std::string>> NativesTest::get_values(const std::string &key) {
  java_args a;
  jstring k = a.add(key);
  jobjectArray array = call([&](JNIEnv *env) {
    return Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValues(env, nullptr, k, caller);
  });
  if (!array) return std::nullopt;
  JNIEnv *real = real_env();
  std::vector<std::string> out;
  for (jsize i = 0; i < real->GetArrayLength(array); ++i) {
    auto s = static_cast<jstring>(real->GetObjectArrayElement(array, i));
    if (!s) break;
    out.push_back(to_utf8(s));
    real->DeleteLocalRef(s);
  }
  real->DeleteLocalRef(array);
  return out;
}

std::optional<std::vector<std::string>> NativesTest::list_subkeys(const std::string &key) {
  java_args a;
  jstring k = a.add(key);
  jobjectArray array = call([&](JNIEnv *env) {
    return Java_kestro_tav_mgmt_nativesystem_KVTNative_listSubKeys(env, nullptr, k, caller);
  });
  if (!array) return std::nullopt;
  JNIEnv *real = real_env();
  std::vector<std::string> out;
  for (jsize i = 0; i < real->GetArrayLength(array); ++i) {
    auto s = static_cast<jstring>(real->GetObjectArrayElement(array, i));
    out.push_back(to_utf8(s));
    if (s) real->DeleteLocalRef(s);
  }
  real->DeleteLocalRef(array);
  return out;
}

void NativesTest::copy_recurse(opt source, opt dest, int sec_type) {
  java_args a;
  jstring s = a.add(source), d = a.add(dest);
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_copyRecurse(env, nullptr, s, d, sec_type, caller);
  });
}

void NativesTest::move_key(opt source, opt parent, opt name, int flags) {
  java_args a;
  jstring s = a.add(source), p = a.add(parent), n = a.add(name);
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_moveKey(env, nullptr, s, p, n, flags, caller);
  });
}

std::string NativesTest::stored(const std::string &key, int32_t *type) {
  prkvt_key k;
  if (prkvt_open_key(store.ctx(), &k, key.c_str()) != 0) return "<missing>";
  std::string buf(PRKVT_MAX_VALUE, '\0');
  int32_t t = 0;
  uint32_t size = static_cast<uint32_t>(buf.size());
  prkvt_rc rc = prkvt_get_value(store.ctx(), k, &t, buf.data(), &size);
  prkvt_close_key(store.ctx(), k);
  if (type) *type = t;
  return rc ? "<error>" : buf.substr(0, size);
}

sec_attr NativesTest::stored_security(const std::string &key) {
  sec_attr s{};
  prkvt_key k;
  if (prkvt_open_key(store.ctx(), &k, key.c_str()) == 0) {
    prkvt_get_key_security(store.ctx(), k, &s);
    prkvt_close_key(store.ctx(), k);
  }
  return s;
}

}  // namespace kvt::testing
