// The writing natives in a real JVM on the ZooKeeper store of the test run.
// A call is one request, its scope's end multi, when the store's cache knows
// what the call needs; and a key that another client makes between a
// native's registry calls and its scope's end makes the native run its call
// again, which then gives the true outcome (one creates, the other opens).
// At the link seam: prkvt_end_batch wrapped (the other client's create runs
// there), and the C client's request functions interposed (each one the
// client library sends from the test's thread is counted).
#include <dlfcn.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "natives_fixture.h"

namespace {

// Run once, by the next prkvt_end_batch, before the end itself.
std::function<void()> g_before_end;

std::mutex g_mutex;  // guards g_counted and g_requests
std::thread::id g_counted;
std::vector<std::string> g_requests;

void note(const char *name) {
  std::lock_guard lock(g_mutex);
  if (std::this_thread::get_id() == g_counted) g_requests.push_back(name);
}

template <class F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

prkvt_rc __real_prkvt_end_batch(prkvt_ctx ctx);
prkvt_rc __wrap_prkvt_end_batch(prkvt_ctx ctx) {
  if (auto f = std::exchange(g_before_end, nullptr)) f();
  return __real_prkvt_end_batch(ctx);
}

// The C client's requests, interposed: this executable's definitions come
// before the library's for the client library's calls.
#define KVT_COUNTED(name, params, args)                    \
  __attribute__((visibility("default"))) int name params { \
    note(#name);                                           \
    static auto forward = real<int(*) params>(#name);      \
    return forward args;                                   \
  }
KVT_COUNTED(zoo_get, (zhandle_t * zh, const char *path, int watch, char *buf, int *len, Stat *st),
            (zh, path, watch, buf, len, st))
KVT_COUNTED(zoo_exists, (zhandle_t * zh, const char *path, int watch, Stat *st),
            (zh, path, watch, st))
KVT_COUNTED(zoo_get_children2,
            (zhandle_t * zh, const char *path, int watch, String_vector *v, Stat *st),
            (zh, path, watch, v, st))
KVT_COUNTED(zoo_aget,
            (zhandle_t * zh, const char *path, int watch, data_completion_t done, const void *data),
            (zh, path, watch, done, data))
KVT_COUNTED(zoo_aexists,
            (zhandle_t * zh, const char *path, int watch, stat_completion_t done, const void *data),
            (zh, path, watch, done, data))
KVT_COUNTED(zoo_aget_children2,
            (zhandle_t * zh, const char *path, int watch, strings_stat_completion_t done,
             const void *data),
            (zh, path, watch, done, data))
KVT_COUNTED(zoo_async,
            (zhandle_t * zh, const char *path, string_completion_t done, const void *data),
            (zh, path, done, data))
KVT_COUNTED(zoo_amulti,
            (zhandle_t * zh, int count, const zoo_op_t *ops, zoo_op_result_t *results,
             void_completion_t done, const void *data),
            (zh, count, ops, results, done, data))
KVT_COUNTED(zoo_multi, (zhandle_t * zh, int count, const zoo_op_t *ops, zoo_op_result_t *results),
            (zh, count, ops, results))
#undef KVT_COUNTED
}

namespace kvt::testing {
namespace {

constexpr const char *kRerun = ": another client changed what the call used, running it again\n";

class ZkNatives : public NativesTest {
 protected:
  void SetUp() override {
    NativesTest::SetUp();
    if (store.file().rfind("zk://", 0) != 0) GTEST_SKIP() << "no ZooKeeper server for this run";
    open_root();
  }
  void TearDown() override {
    g_before_end = nullptr;
    NativesTest::TearDown();
  }
  // The value as a client that has cached nothing reads it.
  std::string fresh_value(const std::string &key) {
    setenv("KVT_REGISTRY", store.file().c_str(), 1);
    prkvt_ctx ctx = 0;
    char text[512] = {};
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0) return std::string("<no context: ") + text;
    std::string v = value_of(ctx, key);
    prkvt_terminate(ctx);
    return v;
  }
  // What the other client makes: the key, with the value "theirs".
  void other_makes(const std::string &key) {
    prkvt_ctx other = store.ctx();
    prkvt_key system = 0, k = 0;
    ASSERT_EQ(prkvt_open_key(other, &system, "SYSTEM"), 0u);
    ASSERT_EQ(prkvt_create_n_set_key(other, system, key.c_str(), own_security(), &k, nullptr, 3,
                                     "theirs", 7),
              0u)
        << last_error(other);
    prkvt_close_key(other, k);
    prkvt_close_key(other, system);
  }
  // The requests that the client library sends from this thread while f runs.
  strings requests(const std::function<void()> &f) {
    {
      std::lock_guard lock(g_mutex);
      g_requests.clear();
      g_counted = std::this_thread::get_id();
    }
    f();
    std::lock_guard lock(g_mutex);
    g_counted = {};
    return g_requests;
  }
};

// Each native's call, another client making its key before the call's scope
// ends: the call runs again (one trace line says so) and gives what it gives
// on the key the other client made; nothing of its first run is in the store.
TEST_F(ZkNatives, AKeyMadeByAnotherClientBeforeTheEndRunsTheCallAgain) {
  put("SYSTEM.from", 3, std::string("mine\0", 5));
  struct round {
    const char *label;
    const char *native;  // its name in the trace
    const char *key;     // made by the other client
    std::function<void()> call;
    const char *first_report;  // "setStatus(true)", or the code's text begins so
    std::string key_value;     // its stored bytes afterwards
    const char *also;          // another key and its bytes afterwards, or null
    std::string also_value;
  };
  const std::string theirs("theirs\0", 7), mine("mine\0", 5);
  const round rounds[] = {
      {"createKey", "createKey", "SYSTEM.c1", [&] { create_key("SYSTEM.c1", 3, "SYSTEM"); },
       "setKVTResultString(PRKV-8: ", theirs, nullptr, ""},
      {"createKey with an intermediate", "createKey", "SYSTEM.c2",
       [&] { create_key("SYSTEM.c2.deep", 3, "SYSTEM"); }, "setStatus(true)", theirs,
       "SYSTEM.c2.deep", ""},
      {"setKeyValue", "setKeyValue", "SYSTEM.s1",
       [&] { set_key_value("SYSTEM.s1", "mine", 3, "SYSTEM"); }, "setStatus(true)", mine, nullptr,
       ""},
      {"setTypeKeyValue", "setTypeKeyValue", "SYSTEM.s2",
       [&] { set_type_key_value("SYSTEM.s2", "mine", 3, 3, "SYSTEM"); }, "setStatus(true)", mine,
       nullptr, ""},
      {"setKeyValues", "setKeyValues", "SYSTEM.s3",
       [&] {
         set_key_values("SYSTEM.s3", std::vector<opt>{"a", "b"}, 3, "SYSTEM");
       },
       "setStatus(true)", std::string("a\0b\0\0", 5), nullptr, ""},
      {"moveKey", "moveKey", "SYSTEM.to", [&] { move_key("SYSTEM.from", "SYSTEM", "to", 0); },
       "setKVTResultString(PRKV-8: ", theirs, "SYSTEM.from", mine},
  };
  for (const round &r : rounds) {
    SCOPED_TRACE(r.label);
    clear_events();
    trace_on();
    std::string key = r.key;
    g_before_end = [this, key] { other_makes(key); };
    r.call();
    EXPECT_FALSE(g_before_end) << "the other client's create ran";
    strings e = events();
    std::string first = r.first_report;
    bool succeeded = first == "setStatus(true)";
    ASSERT_EQ(e.size(), succeeded ? 1u : 2u) << ::testing::PrintToString(e);
    if (succeeded) {
      EXPECT_EQ(e[0], first);
    } else {
      EXPECT_EQ(e[0], "setStatus(false)");
      EXPECT_EQ(e[1].rfind(first, 0), 0u) << e[1];
    }
    strings t = trace();
    std::string again = std::string(r.native) + ": prkvt_end_batch retval = 31" + kRerun;
    EXPECT_EQ(std::count(t.begin(), t.end(), again), 1) << ::testing::PrintToString(t);
    EXPECT_EQ(fresh_value(r.key), r.key_value);
    if (r.also) {
      EXPECT_EQ(fresh_value(r.also), r.also_value);
    }
  }
}

// The requests of each call from this thread: none before its one multi
// when the cache knows what the call needs (the parent, the name's absence,
// the key); the absent name of a setKeyValue that the cache does not know
// is looked up first by a get and an exists, sent together.
TEST_F(ZkNatives, ACallIsItsScopesMultiWhenTheCacheKnowsWhatItNeeds) {
  create_key("SYSTEM.warm", 3, "SYSTEM");  // the parent read, the first ids
  set_key_value("SYSTEM.warm", "w", 3, "SYSTEM");
  ASSERT_EQ(events().back(), "setStatus(true)");
  struct round {
    const char *label;
    std::function<void()> before;  // not counted
    std::function<void()> call;
    strings sent;  // the requests up to and with the first multi
  };
  const round rounds[] = {
      {"createKey", nullptr, [&] { create_key("SYSTEM.n1", 3, "SYSTEM"); }, {"zoo_amulti"}},
      {"createKey below a new key",
       nullptr,
       [&] { create_key("SYSTEM.n1.n2.n3", 3, "SYSTEM"); },
       {"zoo_amulti"}},
      {"setKeyValue of an unknown name",
       nullptr,
       [&] { set_key_value("SYSTEM.n4", "v", 3, "SYSTEM"); },
       {"zoo_aget", "zoo_aexists", "zoo_amulti"}},
      {"setKeyValue of a name known absent",
       [&] { EXPECT_FALSE(get_value("SYSTEM.n5")); },
       [&] { set_key_value("SYSTEM.n5", "v", 3, "SYSTEM"); },
       {"zoo_amulti"}},
      {"setKeyValue of an existing key",
       nullptr,
       [&] { set_key_value("SYSTEM.warm", "v2", 3, "SYSTEM"); },
       {"zoo_amulti"}},
      {"moveKey of a copied tree",
       [&] {
         create_key("SYSTEM.src", 3, "SYSTEM");
         // More keys than a write tells the cache of (its multi forgets them).
         for (const char *k : {"a", "b", "c", "d", "e", "f"})
           set_key_value(std::string("SYSTEM.src.") + k, "v", 3, "SYSTEM.src");
         create_key("SYSTEM.dst", 3, "SYSTEM");
         copy_recurse("SYSTEM.src", "SYSTEM.dst", 3);
       },
       [&] { move_key("SYSTEM.dst", "SYSTEM", "mv", 0); },
       {"zoo_amulti"}},
  };
  for (const round &r : rounds) {
    SCOPED_TRACE(r.label);
    if (r.before) r.before();
    clear_events();
    strings sent = requests(r.call);
    EXPECT_EQ(events(), strings{"setStatus(true)"});
    auto multi = std::find(sent.begin(), sent.end(), "zoo_amulti");
    ASSERT_NE(multi, sent.end()) << ::testing::PrintToString(sent);
    EXPECT_EQ(strings(sent.begin(), multi + 1), r.sent) << ::testing::PrintToString(sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "zoo_amulti"), 1);
  }
}

}  // namespace
}  // namespace kvt::testing
