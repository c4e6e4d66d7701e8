// The natives called from Java (a JVM started by this program) next to the
// client's C API making the same registry calls, in the same run, on the same
// store. The single-key benchmarks make 100 calls an iteration.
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

constexpr int kBatch = 100;
constexpr const char *kKey = "SYSTEM.bench.group.value";

// The client's context and the JVM live in one process and are meant for one store. JNIEnv and
// local references such as key belong to the thread that made them, so the benchmarks that use
// Java must run on that thread.
struct fixture {
  std::string dir;
  prkvt_ctx ctx = 0;
  std::optional<kvt::bench::java_vm> jvm;
  JNIEnv *env = nullptr;
  jclass bench = nullptr;
  jmethodID get_value = nullptr, key_exists = nullptr, list = nullptr, copy = nullptr;
  jstring key = nullptr;

  fixture() {
    char name[] = "/tmp/kvt-native-bench-XXXXXX";
    dir = mkdtemp(name);
    // Set before the context and the JVM are created, so that it is in place for both.
    setenv("KVT_REGISTRY", (dir + "/registry.db").c_str(), 1);
    char text[1024];
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, -1, text, &len, 0) != 0) fail(text);
    prkvt_key system, k;
    prkvt_open_key(ctx, &system, "SYSTEM");
    sec_attr s{};
    prkvt_get_key_security(ctx, system, &s);
    // kKey is given here as a full name, while the wide keys below get names relative to their
    // parent; the benchmarks open both by full name. The length 8 counts the terminator.
    if (prkvt_create_n_set_key(ctx, system, kKey, s, &k, nullptr, 3, "a value", 8) != 0)
      fail("seed");
    prkvt_close_key(ctx, k);
    // These sizes must match the arguments registered for the ListSubKeys and CopyRecurse
    // benchmarks, which look for SYSTEM.wide1000 and SYSTEM.wide10000.
    for (int n : {1000, 10000}) {
      prkvt_key wide;
      std::string wide_name = "wide" + std::to_string(n);
      prkvt_create_key(ctx, system, wide_name.c_str(), s, &wide, nullptr);
      for (int i = 0; i < n; ++i) {
        std::string sub = "k" + std::to_string(i);
        if (prkvt_create_n_set_key(ctx, wide, sub.c_str(), s, &k, nullptr, 3, "v", 2) != 0)
          fail("seed the wide keys");
        prkvt_close_key(ctx, k);
      }
      prkvt_close_key(ctx, wide);
    }
    prkvt_close_key(ctx, system);

    jvm.emplace("NativeBench", std::vector<std::string>{
                                   std::string("-Djava.class.path=") + KVT_BENCH_CLASS_PATH,
                                   std::string("-Dkvt.native.library=") + KVT_NATIVE_LIBRARY});
    env = jvm->env;
    bench = jvm->cls;
    jmethodID set_up = env->GetStaticMethodID(bench, "setUp", "()Z");
    if (!env->CallStaticBooleanMethod(bench, set_up)) fail("natives not initialised");
    get_value = env->GetStaticMethodID(bench, "getKeyValue", "(Ljava/lang/String;I)V");
    key_exists = env->GetStaticMethodID(bench, "keyExists", "(Ljava/lang/String;I)V");
    list = env->GetStaticMethodID(bench, "listSubKeys", "(Ljava/lang/String;I)V");
    copy = env->GetStaticMethodID(bench, "copyRecurse", "(Ljava/lang/String;Ljava/lang/String;)V");
    key = env->NewStringUTF(kKey);
  }
  static void fail(const char *what) { kvt::bench::fail(what); }
  // Crosses into Java once per iteration and hands over the count of 100, so the cost of the
  // crossing is spread over the batch.
  void java(jmethodID method) {
    env->CallStaticVoidMethod(bench, method, key, kBatch);
    check();
  }
  void check() { jvm->check(); }
  // Calls a static void method with String arguments and an optional int.
  template <class... A>
  void java_call(jmethodID method, A... args) {
    // The arguments go through C varargs unchecked, so their number and types must fit the
    // method's signature: a string and an int for list, two strings for copy.
    env->CallStaticVoidMethod(bench, method, args...);
    check();
  }
};

// Built on the first call, before that benchmark's timed loop, and then kept to the end, so that
// seeding and starting the JVM happen once per process.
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
      // Type and size are passed by pointer and may come back changed, so they are set again for
      // each call.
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

std::string wide(int n) { return "SYSTEM.wide" + std::to_string(n); }

void BM_Java_ListSubKeys(benchmark::State &state) {
  fixture &f = shared();
  jstring name = f.env->NewStringUTF(wide(static_cast<int>(state.range(0))).c_str());
  for (auto _ : state) f.java_call(f.list, name, 1);
  // The library may call this function more than once, and a local reference made outside a native
  // method is not released by itself, so without this they would pile up.
  f.env->DeleteLocalRef(name);
  // An item is one sub-key, so the rates can be compared across sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CApi_ListSubKeys(benchmark::State &state) {
  fixture &f = shared();
  std::string name = wide(static_cast<int>(state.range(0)));
  char sub[265];
  for (auto _ : state) {
    prkvt_key k;
    prkvt_open_key(f.ctx, &k, name.c_str());
    uint32_t len = sizeof sub;
    int32_t remaining = -1;
    int count = 0;
    // len is the buffer's capacity going in and is restored after each name, because the call may
    // change it. The loop ends on any nonzero code, so the count below is what tells a full
    // listing from one cut short.
    while (prkvt_enum_subkey(f.ctx, k, sub, &len, &remaining) == 0) {
      ++count;
      len = sizeof sub;
    }
    prkvt_close_key(f.ctx, k);
    if (count != state.range(0)) state.SkipWithError("count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The walk of the natives' copy, through the C API: value, security and
// create for every sub-key, depth first.
bool copy_walk(prkvt_ctx ctx, const std::string &source, const std::string &dest) {
  prkvt_key s, d;
  if (prkvt_open_key(ctx, &s, source.c_str()) || prkvt_open_key(ctx, &d, dest.c_str()))
    return false;
  char sub[265], value[2049];
  uint32_t len = sizeof sub;
  int32_t remaining = -1;
  bool ok = true;
  // ok stops the walk at the first failure, and each level hands the false up to its caller.
  while (ok && prkvt_enum_subkey(ctx, s, sub, &len, &remaining) == 0) {
    std::string child = source + "." + sub;
    prkvt_key c, n;
    sec_attr sec{};
    int32_t type = 0;
    uint32_t size = 2048;
    // The order matters: each step uses a handle or value from an earlier one, and the child is
    // created before the walk goes below it, so a parent always exists first. For SYSTEM.wide1000
    // and sub k7 the child is SYSTEM.wide1000.k7 and its copy is SYSTEM.copy.k7.
    ok = prkvt_open_key(ctx, &c, child.c_str()) == 0 && prkvt_get_key_security(ctx, c, &sec) == 0 &&
         prkvt_get_value(ctx, c, &type, value, &size) == 0 &&
         prkvt_create_n_set_key(ctx, d, sub, sec, &n, nullptr, type, value,
                                static_cast<int32_t>(size)) == 0 &&
         copy_walk(ctx, child, dest + "." + sub);
    prkvt_close_key(ctx, n);
    prkvt_close_key(ctx, c);
    len = sizeof sub;
  }
  prkvt_close_key(ctx, s);
  prkvt_close_key(ctx, d);
  return ok;
}

void BM_Java_CopyRecurse(benchmark::State &state) {
  fixture &f = shared();
  jstring source = f.env->NewStringUTF(wide(static_cast<int>(state.range(0))).c_str());
  jstring dest = f.env->NewStringUTF("SYSTEM.copy");
  for (auto _ : state) f.java_call(f.copy, source, dest);
  f.env->DeleteLocalRef(source);
  f.env->DeleteLocalRef(dest);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CApi_CopyRecurse(benchmark::State &state) {
  fixture &f = shared();
  std::string source = wide(static_cast<int>(state.range(0)));
  prkvt_key system, dest;
  prkvt_open_key(f.ctx, &system, "SYSTEM");
  sec_attr s{};
  prkvt_get_key_security(f.ctx, system, &s);
  for (auto _ : state) {
    // The target must exist before copy_walk, which opens it by name.
    prkvt_create_key(f.ctx, system, "copy", s, &dest, nullptr);
    prkvt_close_key(f.ctx, dest);
    if (!copy_walk(f.ctx, source, "SYSTEM.copy")) state.SkipWithError("copy");
    // Deleting the copy inside the loop lets the next iteration start again without a target; the
    // cost is part of the measured time.
    prkvt_open_key(f.ctx, &dest, "SYSTEM.copy");
    prkvt_delete_key(f.ctx, dest, 1);
  }
  prkvt_close_key(f.ctx, system);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Java_ListSubKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CApi_ListSubKeys)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// Fixed at 3 iterations, as each one copies 1,000 or 10,000 keys; the library would otherwise
// choose the count from the elapsed time.
BENCHMARK(BM_Java_CopyRecurse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CApi_CopyRecurse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Java_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApi_GetKeyValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Java_KeyExists)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApi_KeyExists)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
