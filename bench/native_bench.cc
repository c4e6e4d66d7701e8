// The natives called from Java (a JVM started by this program) next to the
// client's C API making the same registry calls, in the same run, on the same
// store. Each iteration is 100 calls.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/prkvt.h"

namespace {

constexpr int kBatch = 100;
constexpr const char *kKey = "SYSTEM.bench.group.value";

struct fixture {
  std::string dir;
  prkvt_ctx ctx = 0;
  JavaVM *vm = nullptr;
  JNIEnv *env = nullptr;
  jclass bench = nullptr;
  jmethodID get_value = nullptr, key_exists = nullptr;
  jstring key = nullptr;

  fixture() {
    char name[] = "/tmp/kvt-native-bench-XXXXXX";
    dir = mkdtemp(name);
    setenv("KVT_REGISTRY", (dir + "/registry.db").c_str(), 1);
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) fail(text);
    prkvt_key system, k;
    prkvt_open_key(ctx, &system, "SYSTEM");
    sec_attr s{};
    prkvt_get_key_security(ctx, system, &s);
    if (prkvt_create_n_set_key(ctx, system, kKey, s, &k, nullptr, 3, "a value", 8) != 0)
      fail("seed");
    prkvt_close_key(ctx, k);
    prkvt_close_key(ctx, system);

    std::string class_path = std::string("-Djava.class.path=") + KVT_BENCH_CLASS_PATH;
    std::string library = std::string("-Dkvt.native.library=") + KVT_NATIVE_LIBRARY;
    JavaVMOption options[] = {{const_cast<char *>(class_path.c_str()), nullptr},
                              {const_cast<char *>(library.c_str()), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    void *e = nullptr;
    if (JNI_CreateJavaVM(&vm, &e, &args) != JNI_OK) fail("JVM");
    env = static_cast<JNIEnv *>(e);
    bench = env->FindClass("NativeBench");
    if (!bench) fail("NativeBench");
    jmethodID set_up = env->GetStaticMethodID(bench, "setUp", "()Z");
    if (!env->CallStaticBooleanMethod(bench, set_up)) fail("natives not initialised");
    get_value = env->GetStaticMethodID(bench, "getKeyValue", "(Ljava/lang/String;I)V");
    key_exists = env->GetStaticMethodID(bench, "keyExists", "(Ljava/lang/String;I)V");
    key = env->NewStringUTF(kKey);
  }
  [[noreturn]] static void fail(const char *what) {
    std::fprintf(stderr, "native_bench: %s\n", what);
    std::exit(1);
  }
  void java(jmethodID method) {
    env->CallStaticVoidMethod(bench, method, key, kBatch);
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      fail("Java threw");
    }
  }
};

fixture &shared() {
  static fixture f;
  return f;
}

void BM_Java_GetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.get_value);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CApi_GetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  char value[1025];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      prkvt_key k;
      prkvt_open_key(f.ctx, &k, kKey);
      int32_t type = 3;
      uint32_t size = 1024;
      prkvt_get_value(f.ctx, k, &type, value, &size);
      prkvt_close_key(f.ctx, k);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Java_KeyExists(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.key_exists);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_CApi_KeyExists(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      prkvt_key k;
      benchmark::DoNotOptimize(prkvt_open_key(f.ctx, &k, kKey));
      prkvt_close_key(f.ctx, k);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_Java_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApi_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Java_KeyExists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApi_KeyExists)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
