// Reads served from the ZooKeeper store's cache under watches, through the
// C API on the standalone server of the test run: what another client
// changes is seen, and a read that nothing changed sends nothing. At the
// link seam: the C client's read requests, counted when the test's own
// thread sends them (the client library's objects are linked in).
#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

namespace {
std::atomic<std::thread::id> g_counted{};
std::atomic<int> g_reads{0};
void note() {
  if (std::this_thread::get_id() == g_counted.load()) ++g_reads;
}
}  // namespace

extern "C" {
int __real_zoo_aget(zhandle_t *, const char *, int, data_completion_t, const void *);
__attribute__((visibility("default"))) int __wrap_zoo_aget(zhandle_t *zh, const char *path,
                                                           int watch, data_completion_t done,
                                                           const void *data) {
  note();
  return __real_zoo_aget(zh, path, watch, done, data);
}
int __real_zoo_aexists(zhandle_t *, const char *, int, stat_completion_t, const void *);
__attribute__((visibility("default"))) int __wrap_zoo_aexists(zhandle_t *zh, const char *path,
                                                              int watch, stat_completion_t done,
                                                              const void *data) {
  note();
  return __real_zoo_aexists(zh, path, watch, done, data);
}
int __real_zoo_aget_children2(zhandle_t *, const char *, int, strings_stat_completion_t,
                              const void *);
__attribute__((visibility("default"))) int __wrap_zoo_aget_children2(zhandle_t *zh,
                                                                     const char *path, int watch,
                                                                     strings_stat_completion_t done,
                                                                     const void *data) {
  note();
  return __real_zoo_aget_children2(zh, path, watch, done, data);
}
}

namespace {

using kvt::testing::context;
using kvt::testing::fresh_chroot;
using kvt::testing::last_error;
using kvt::testing::own_security;

// The read requests that the test's thread sends while f runs.
int reads_of(const std::function<void()> &f) {
  g_reads = 0;
  g_counted = std::this_thread::get_id();
  f();
  g_counted = std::thread::id{};
  return g_reads;
}

// Whether cond() holds within 10 s (the watch event's delivery time).
bool within_a_while(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string value_of(prkvt_ctx ctx, prkvt_key k) {
  char buf[64];
  int32_t type = 0;
  uint32_t size = sizeof buf;
  if (prkvt_get_value(ctx, k, &type, buf, &size) != 0) return "<error: " + last_error(ctx) + ">";
  return std::string(buf, size);
}

// The sub-keys of SYSTEM.p, through a handle of its own (an enumeration
// lists anew).
std::vector<std::string> subkeys(prkvt_ctx ctx) {
  std::vector<std::string> names;
  char buf[265];
  uint32_t len = sizeof buf;
  int32_t remaining = 0;
  prkvt_key again;
  if (prkvt_open_key(ctx, &again, "SYSTEM.p") != 0) return {"<error>"};
  while (prkvt_enum_subkey(ctx, again, buf, &len, &remaining) == 0) {
    names.push_back(buf);
    len = sizeof buf;
  }
  prkvt_close_key(ctx, again);
  return names;
}

class Read : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    location = "zk://" + kvt::testing::zk_hosts() + fresh_chroot("read");
  }
  // The writer makes SYSTEM.p with value; the reader opens it.
  void make_key(context &writer, context &reader, const std::string &value, prkvt_key *wk,
                prkvt_key *rk) {
    prkvt_key system;
    ASSERT_EQ(prkvt_open_key(writer.ctx, &system, "SYSTEM"), 0u);
    ASSERT_EQ(prkvt_create_n_set_key(writer.ctx, system, "SYSTEM.p", own_security(), wk, nullptr, 3,
                                     value.data(), static_cast<int32_t>(value.size())),
              0u)
        << last_error(writer.ctx);
    prkvt_close_key(writer.ctx, system);
    ASSERT_EQ(prkvt_open_key(reader.ctx, rk, "SYSTEM.p"), 0u) << last_error(reader.ctx);
  }
  std::string location;
};

// Another client's new sub-key is seen, and the key's own record stays in
// the cache (its data watch is not spent by the change of its children):
// read again, it sends nothing; a change of its value is then seen too.
TEST_F(Read, AnotherClientsSubKeyAndValueAreSeenAndTheRecordIsNotReadAgain) {
  context writer(location), reader(location);
  ASSERT_EQ(writer.rc, 0u) << writer.text;
  ASSERT_EQ(reader.rc, 0u) << reader.text;
  prkvt_key wk, rk;
  make_key(writer, reader, std::string("one", 4), &wk, &rk);
  EXPECT_EQ(value_of(reader.ctx, rk), std::string("one", 4));
  EXPECT_EQ(subkeys(reader.ctx), std::vector<std::string>{});
  EXPECT_EQ(reads_of([&] { value_of(reader.ctx, rk); }), 0) << "cached";

  prkvt_key child;
  ASSERT_EQ(prkvt_create_key(writer.ctx, wk, "SYSTEM.p.c", own_security(), &child, nullptr), 0u)
      << last_error(writer.ctx);
  prkvt_close_key(writer.ctx, child);
  // Seen by its name (which reads its entry, not the record of SYSTEM.p)
  // once the event of the new child has come.
  EXPECT_TRUE(within_a_while([&] {
    prkvt_key seen_child;
    if (prkvt_open_key(reader.ctx, &seen_child, "SYSTEM.p.c") != 0) return false;
    prkvt_close_key(reader.ctx, seen_child);
    return true;
  }));
  std::string seen;
  EXPECT_EQ(reads_of([&] { seen = value_of(reader.ctx, rk); }), 0)
      << "the record is still under its watch";
  EXPECT_EQ(seen, std::string("one", 4));
  EXPECT_EQ(subkeys(reader.ctx), std::vector<std::string>{"c"});

  ASSERT_EQ(prkvt_set_value(writer.ctx, wk, 3, "two", 4), 0u) << last_error(writer.ctx);
  EXPECT_TRUE(within_a_while([&] { return value_of(reader.ctx, rk) == std::string("two", 4); }))
      << value_of(reader.ctx, rk);
  prkvt_close_key(reader.ctx, rk);
  prkvt_close_key(writer.ctx, wk);
}

// The bytes held of a key never written since its create are shared by the
// reads that find it unchanged, and another client's change of its value
// (to one of the same size) gives bytes of their own.
TEST_F(Read, HeldValueOfAKeyNeverWrittenIsSharedUntilAnotherClientChangesIt) {
  context writer(location), reader(location);
  ASSERT_EQ(writer.rc, 0u) << writer.text;
  ASSERT_EQ(reader.rc, 0u) << reader.text;
  prkvt_key wk, rk;
  make_key(writer, reader, std::string("uno", 4), &wk, &rk);
  struct held {
    int32_t type = 0;
    const void *bytes = nullptr;
    uint32_t size = 0;
    prkvt_value_ref ref = 0;
    std::string text() const { return std::string(static_cast<const char *>(bytes), size); }
  };
  auto hold = [&](held *h) {
    ASSERT_EQ(prkvt_get_value_ref(reader.ctx, rk, &h->type, &h->bytes, &h->size, &h->ref), 0u)
        << last_error(reader.ctx);
  };
  held a, b;
  hold(&a);
  EXPECT_EQ(reads_of([&] { hold(&b); }), 0);
  EXPECT_EQ(a.text(), std::string("uno", 4));
  EXPECT_EQ(a.bytes, b.bytes) << "shared";

  ASSERT_EQ(prkvt_set_value(writer.ctx, wk, 3, "dos", 4), 0u) << last_error(writer.ctx);
  std::vector<held> later;
  EXPECT_TRUE(within_a_while([&] {
    later.emplace_back();
    hold(&later.back());
    return later.back().text() == std::string("dos", 4);
  }));
  EXPECT_NE(later.back().bytes, a.bytes);
  EXPECT_EQ(a.text(), std::string("uno", 4)) << "as read until its release";
  for (const held *h : {&a, &b}) EXPECT_EQ(prkvt_release_value(h->ref), 0u);
  for (const held &h : later) EXPECT_EQ(prkvt_release_value(h.ref), 0u);
  prkvt_close_key(reader.ctx, rk);
  prkvt_close_key(writer.ctx, wk);
}

}  // namespace
