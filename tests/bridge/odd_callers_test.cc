// Callers that a careless or hostile Java side may pass: a null caller
// object, and caller objects whose debug flag, log file name or trace class
// raise an exception. Once an exception is pending a native makes no JNI call
// but the releases, changes nothing and returns; the JVM (-Xcheck:jni) must
// not warn.
#include <functional>

#include "kestro_tav_mgmt_nativesystem_KVTNative.h"
#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using OddCallers = NativesTest;
using native_call = std::function<void(JNIEnv *, jobject)>;

// The Java strings and string arrays the calls below take, made on the real
// environment.
struct names {
  jstring make(const char *utf) {
    jstring s = real_env()->NewStringUTF(utf);
    made.push_back(s);
    return s;
  }
  // A String[] holding only s.
  jobjectArray array_of(jstring s) {
    JNIEnv *real = real_env();
    jclass string_class = real->FindClass("java/lang/String");
    jobjectArray array = real->NewObjectArray(1, string_class, s);
    real->DeleteLocalRef(string_class);
    arrays.push_back(array);
    return array;
  }
  ~names() {
    for (jobjectArray a : arrays) real_env()->DeleteLocalRef(a);
    for (jstring s : made) real_env()->DeleteLocalRef(s);
  }
  std::vector<jstring> made;
  std::vector<jobjectArray> arrays;
};

// The registry calls that change something.
strings changes() {
  strings out;
  for (const std::string &call : recorded("prkvt_"))
    for (const char *prefix : {"prkvt_create", "prkvt_set", "prkvt_delete", "prkvt_move"})
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

// What the natives below are called on.
struct call_args {
  jstring key;     // a key that exists: read, set, deleted
  jstring fresh;   // a key that does not: set and created
  jstring system;  // the parent of fresh and of new keys
  jstring value;
  jobjectArray list;
  jstring source, copy_to;     // copyRecurse
  jstring move_to, move_name;  // moveKey of source
};

struct native_row {
  const char *what;
  bool writes;  // changes the store when the caller is sound
  native_call call;
};

// Every native once, and setKeyValue both of a new key and of a key, each
// called with the caller object it is given.
std::vector<native_row> every_native(const call_args &a) {
  return {
      {"initializeKVTLevel", false,
       [](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_initializeKVTLevel(e, nullptr, 0, c);
       }},
      {"openKey", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(e, nullptr, a.system, c);
       }},
      {"closeKey", false,
       [](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_closeKey(e, nullptr, c);
       }},
      {"keyExists", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_keyExists(e, nullptr, a.key, c);
       }},
      {"deleteKey", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_deleteKey(e, nullptr, a.key, JNI_TRUE, c);
       }},
      {"getKeyValue", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValue(e, nullptr, a.key, c);
       }},
      {"getKeyValues", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValues(e, nullptr, a.key, c);
       }},
      {"setTypeKeyValue of a new key", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_setTypeKeyValue(
             e, nullptr, a.fresh, a.value, 3, 3, a.system, nullptr, nullptr, c);
       }},
      {"setKeyValue of a new key", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValue(e, nullptr, a.fresh, a.value, 2,
                                                                 a.system, nullptr, nullptr, c);
       }},
      {"setKeyValue of a key", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValue(e, nullptr, a.key, a.value, 3,
                                                                 a.system, nullptr, nullptr, c);
       }},
      {"setKeyValues of a new key", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_setKeyValues(e, nullptr, a.fresh, a.list, 3,
                                                                  a.system, nullptr, nullptr, c);
       }},
      {"listSubKeys", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_listSubKeys(e, nullptr, a.system, c);
       }},
      {"createKey", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_createKey(e, nullptr, a.fresh, 2, a.system,
                                                               nullptr, nullptr, c);
       }},
      {"getUserName", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_getUserName(e, nullptr, a.key, c);
       }},
      {"getGroupName", false,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_getGroupName(e, nullptr, a.key, c);
       }},
      {"copyRecurse", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_copyRecurse(e, nullptr, a.source, a.copy_to, 3,
                                                                 c);
       }},
      {"moveKey", true,
       [a](JNIEnv *e, jobject c) {
         Java_kestro_tav_mgmt_nativesystem_KVTNative_moveKey(e, nullptr, a.source, a.move_to,
                                                             a.move_name, 0, c);
       }},
  };
}

TEST_F(OddCallers, ANullCallerObjectRaisesNullPointerExceptionInEveryNative) {
  put("SYSTEM.odd.key", 3, std::string("v\0", 2));
  open_root();
  bridge_ctx *context = kvt::bridge::current();
  names n;
  jstring key = n.make("SYSTEM.odd.key"), fresh = n.make("SYSTEM.odd.fresh"),
          system = n.make("SYSTEM"), value = n.make("v");
  const call_args args{key, fresh, system, value, n.array_of(value), key, fresh, system, value};
  for (const native_row &native : every_native(args)) {
    reset_recording();
    call_void([&](JNIEnv *env) { native.call(env, nullptr); });
    EXPECT_EQ(take_exception(), "java.lang.NullPointerException") << native.what;
    EXPECT_EQ(recorded("prkvt_"), strings{}) << native.what << ": no registry call";
    EXPECT_EQ(kvt::bridge::current(), context) << native.what;
  }
  EXPECT_EQ(stored("SYSTEM.odd.key"), std::string("v\0", 2));
  EXPECT_EQ(stored("SYSTEM.odd.fresh"), "<missing>");
  EXPECT_NE(context->root_key, 0u) << "the root key stays open";
}

TEST_F(OddCallers, NothingIsWrittenOnceAnExceptionIsPending) {
  put("SYSTEM.odd.keep", 3, std::string("keep\0", 5));
  put("SYSTEM.odd.src", 3, std::string("src\0", 4));
  put("SYSTEM.odd.src.sub", 3, std::string("sub\0", 4));
  put("SYSTEM.odd.dst", 3, std::string("dst\0", 4));
  open_root();
  struct odd {
    const char *what, *class_name, *exception;
    bool trace_refuses;
  } callers[] = {
      {"no debug flag", "kvttest/BareCaller", "java.lang.NoSuchFieldError", false},
      {"an int debug flag", "kvttest/IntFlagCaller", "java.lang.NoSuchFieldError", false},
      {"a static debug flag", "kvttest/StaticFlagCaller", "java.lang.NoSuchFieldError", false},
      {"a trace class that throws", "kvttest/RecordingCaller", "java.lang.IllegalStateException",
       true},
  };
  names n;
  jstring fresh = n.make("SYSTEM.odd.fresh"), keep = n.make("SYSTEM.odd.keep"),
          src = n.make("SYSTEM.odd.src"), dst = n.make("SYSTEM.odd.dst"), system = n.make("SYSTEM"),
          value = n.make("v"), moved = n.make("moved");
  const call_args args{keep, fresh, system, value, n.array_of(value), src, dst, dst, moved};
  for (const odd &o : callers) {
    jobject odd_caller = new_object(o.class_name);
    if (o.trace_refuses) kvt::testing::call_void(odd_caller, "traceOn");
    for (const native_row &write : every_native(args)) {
      if (!write.writes) continue;
      reset_recording();
      if (o.trace_refuses) static_void("kestro/tav/mgmt/trace/Trace", "refuse");
      call_void([&](JNIEnv *env) { write.call(env, odd_caller); });
      EXPECT_EQ(take_exception(), o.exception) << o.what << ", " << write.what;
      EXPECT_EQ(changes(), strings{}) << o.what << ", " << write.what;
      static_void("kestro/tav/mgmt/trace/Trace", "clear");
    }
    real_env()->DeleteGlobalRef(odd_caller);
  }
  EXPECT_EQ(stored("SYSTEM.odd.fresh"), "<missing>");
  EXPECT_EQ(stored("SYSTEM.odd.keep"), std::string("keep\0", 5));
  EXPECT_EQ(stored("SYSTEM.odd.dst.sub"), "<missing>");
  EXPECT_EQ(stored("SYSTEM.odd.dst.moved"), "<missing>");
  EXPECT_EQ(stored("SYSTEM.odd.src.sub"), std::string("sub\0", 4));
}

TEST_F(OddCallers, ACopyStopsWhereSetStatusThrows) {
  put("SYSTEM.odd.src", 3, std::string("src\0", 4));
  put("SYSTEM.odd.src.a", 3, std::string("a\0", 2));
  put("SYSTEM.odd.src.b", 3, std::string("b\0", 2));
  put("SYSTEM.odd.dst", 3, std::string("dst\0", 4));
  open_root();
  jobject throwing = new_object("kvttest/ThrowingCaller");
  names n;
  jstring src = n.make("SYSTEM.odd.src"), dst = n.make("SYSTEM.odd.dst");
  reset_recording();
  call_void([&](JNIEnv *env) {
    // The walk reports status true at the leaf a, where setStatus throws.
    Java_kestro_tav_mgmt_nativesystem_KVTNative_copyRecurse(env, nullptr, src, dst, 3, throwing);
  });
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException");
  EXPECT_EQ(changes().size(), 2u) << ::testing::PrintToString(changes())
                                  << ": the destination's value and the sub-key a, no more";
  EXPECT_EQ(stored("SYSTEM.odd.dst.a"), std::string("a\0", 2));
  EXPECT_EQ(stored("SYSTEM.odd.dst.b"), "<missing>");
  real_env()->DeleteGlobalRef(throwing);
}

TEST_F(OddCallers, NeitherInitialisationNorTheRootKeyIsSetAfterAnException) {
  open_root();
  bridge_ctx *before = kvt::bridge::current();
  prkvt_key root = before->root_key;
  jobject bare = new_object("kvttest/BareCaller");
  names n;
  jstring system = n.make("SYSTEM");
  reset_recording();
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(env, nullptr, system, bare);
  });
  EXPECT_EQ(take_exception(), "java.lang.NoSuchFieldError");
  EXPECT_EQ(kvt::bridge::current()->root_key, root);
  EXPECT_EQ(closed_keys(), strings{"SYSTEM"}) << "the handle just opened is closed again";
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_initializeKVTLevel(env, nullptr, 0, bare);
  });
  EXPECT_EQ(take_exception(), "java.lang.NoSuchFieldError");
  EXPECT_EQ(recorded("prkvt_init_ext"), strings{}) << "the client is not initialised";
  EXPECT_EQ(kvt::bridge::registry(), 0u) << "the new context is not usable";
  real_env()->DeleteGlobalRef(bare);
}

}  // namespace
}  // namespace kvt::testing
