// The natives from Java next to sqlite-jdbc (Debian's, over the same system
// SQLite library) reading and writing the same rows of the same store file,
// in the same JVM and the same run: the reads as an autocommit SELECT by the
// primary key, the writes as a durable autocommit UPDATE (WAL,
// synchronous=FULL on both sides). Also the copy of 10,000 keys.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_jvm.h"
#include "platform/prkvt.h"

namespace {

constexpr const char *kKey = "SYSTEM.bench.group.value";

struct fixture {
  std::string dir, file;
  std::optional<kvt::bench::java_vm> jvm;
  JNIEnv *env = nullptr;
  jclass bench = nullptr;
  jmethodID get_value = nullptr, select = nullptr, set_value = nullptr, update = nullptr,
            copy = nullptr;
  jstring key = nullptr;

  fixture() {
    char name[] = "/tmp/kvt-store-bench-XXXXXX";
    dir = mkdtemp(name);
    file = dir + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    seed();
    jvm.emplace("StoreBench",
                std::vector<std::string>{std::string("-Djava.class.path=") + KVT_BENCH_CLASS_PATH,
                                         std::string("-Dkvt.native.library=") + KVT_NATIVE_LIBRARY,
                                         "-Djava.library.path=" KVT_JNI_PATH});
    env = jvm->env;
    bench = jvm->cls;
    jmethodID set_up = env->GetStaticMethodID(bench, "setUp", "(Ljava/lang/String;)Z");
    jstring path = env->NewStringUTF(file.c_str());
    if (!env->CallStaticBooleanMethod(bench, set_up, path)) fail("set-up");
    check();
    get_value = env->GetStaticMethodID(bench, "getKeyValue", "(Ljava/lang/String;I)V");
    select = env->GetStaticMethodID(bench, "jdbcSelect", "(Ljava/lang/String;I)V");
    set_value = env->GetStaticMethodID(bench, "setKeyValue", "(Ljava/lang/String;I)V");
    update = env->GetStaticMethodID(bench, "jdbcUpdate", "(Ljava/lang/String;I)V");
    copy = env->GetStaticMethodID(bench, "copyRecurse", "(Ljava/lang/String;Ljava/lang/String;)V");
    key = env->NewStringUTF(kKey);
  }
  ~fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The key read and written, and SYSTEM.wide with 10,000 sub-keys.
  void seed() {
    prkvt_ctx ctx;
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) fail(text);
    prkvt_key system, k, wide;
    prkvt_open_key(ctx, &system, "SYSTEM");
    sec_attr s{};
    prkvt_get_key_security(ctx, system, &s);
    if (prkvt_create_n_set_key(ctx, system, kKey, s, &k, nullptr, 3, "a value", 8) != 0)
      fail("seed");
    prkvt_close_key(ctx, k);
    prkvt_begin_batch(ctx);
    prkvt_create_key(ctx, system, "wide", s, &wide, nullptr);
    for (int i = 0; i < 10000; ++i) {
      std::string sub = "k" + std::to_string(i);
      if (prkvt_create_n_set_key(ctx, wide, sub.c_str(), s, &k, nullptr, 3, "v", 2) != 0)
        fail("seed the wide key");
      prkvt_close_key(ctx, k);
    }
    if (prkvt_end_batch(ctx) != 0) fail("seed commit");
    prkvt_close_key(ctx, wide);
    prkvt_close_key(ctx, system);
    prkvt_terminate(ctx);
  }

  static void fail(const char *what) { kvt::bench::fail(what); }
  void check() { jvm->check(); }
  template <class... A>
  void java(jmethodID method, A... args) {
    env->CallStaticVoidMethod(bench, method, args...);
    check();
  }
};

fixture &shared() {
  static fixture f;
  return f;
}

constexpr int kReads = 100;
constexpr int kWrites = 10;

void BM_Natives_GetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.get_value, f.key, kReads);
  state.SetItemsProcessed(state.iterations() * kReads);
}

void BM_Jdbc_Select(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.select, f.key, kReads);
  state.SetItemsProcessed(state.iterations() * kReads);
}

void BM_Natives_SetKeyValue(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.set_value, f.key, kWrites);
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_Jdbc_Update(benchmark::State &state) {
  fixture &f = shared();
  for (auto _ : state) f.java(f.update, f.key, kWrites);
  state.SetItemsProcessed(state.iterations() * kWrites);
}

void BM_Natives_CopyRecurse(benchmark::State &state) {
  fixture &f = shared();
  jstring source = f.env->NewStringUTF("SYSTEM.wide");
  jstring dest = f.env->NewStringUTF("SYSTEM.copy");
  for (auto _ : state) f.java(f.copy, source, dest);
  f.env->DeleteLocalRef(source);
  f.env->DeleteLocalRef(dest);
  state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

// Reads and writes alternate, so that a drift of the machine touches both.
BENCHMARK(BM_Natives_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jdbc_Select)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Natives_SetKeyValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jdbc_Update)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Natives_CopyRecurse)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
