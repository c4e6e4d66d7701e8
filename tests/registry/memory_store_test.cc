// The in-memory store beyond what every backend does (conformance_test.cc):
// its locations, and its writer lock across threads, contexts and scopes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::own_security;
using kvt::testing::security;

// Upper bound for waits that are expected to succeed. wait_for returns as soon as the future is
// ready, so a passing run doesn't spend this time.
constexpr auto kPatience = std::chrono::seconds(20);

// A context on location (flags: prkvt_open_ctx's); 0 and the text on failure.
prkvt_ctx open_ctx(const std::string &location, int flags = 0, std::string *text_out = nullptr,
                   prkvt_rc *rc_out = nullptr) {
  prkvt_ctx c = 0;
  char text[1024] = {};
  uint64_t len = sizeof text;
  prkvt_rc rc = prkvt_open_ctx(&c, location.c_str(), -1, text, &len, flags);
  // On success the caller's string is emptied, so text left from an earlier call can't be taken
  // for this one's.
  if (text_out) *text_out = rc ? text : "";
  if (rc_out) *rc_out = rc;
  return rc ? 0 : c;
}

// A fresh name for each use.
std::string fresh_name() {
  // The counter is shared by the whole process because a named store outlives its contexts: a
  // reused name would bring back an earlier test's keys.
  static std::atomic<int> n{0};
  return "mem:memory-test-" + std::to_string(n++);
}

// Creates name below SYSTEM, with its missing parents: "only.in.a" also makes SYSTEM.only. Returns
// the first failing code and leaves no handle open.
prkvt_rc make(prkvt_ctx c, const std::string &name) {
  prkvt_key system, k;
  prkvt_rc rc = prkvt_open_key(c, &system, "SYSTEM");
  if (rc) return rc;
  rc = prkvt_create_key(c, system, name.c_str(), own_security(), &k, nullptr);
  if (rc == 0) prkvt_close_key(c, k);
  prkvt_close_key(c, system);
  return rc;
}

// Takes the full name, SYSTEM included, unlike make. Any failure to open counts as absent.
bool exists(prkvt_ctx c, const std::string &name) {
  prkvt_key k;
  if (prkvt_open_key(c, &k, name.c_str()) != 0) return false;
  prkvt_close_key(c, k);
  return true;
}

TEST(MemoryStore, LocationsArePrivateOrSharedByName) {
  prkvt_ctx a = open_ctx("mem:"), b = open_ctx("mem:");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(make(a, "only.in.a"), 0u) << last_error(a);
  // Looks for the topmost key that make created in a, so even a part of that path showing up in b
  // would fail here.
  EXPECT_FALSE(exists(b, "SYSTEM.only")) << "mem: alone is a store of its own";
  prkvt_key system;
  ASSERT_EQ(prkvt_open_key(b, &system, "SYSTEM"), 0u);
  sec_attr s{}, want = security(kvt::testing::process_user().c_str(),
                                kvt::testing::process_group().c_str(), 63, 63, 3);
  ASSERT_EQ(prkvt_get_key_security(b, system, &s), 0u);
  // Compares every byte of the structure, including what follows the names, not just the fields.
  EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0) << "SYSTEM is the opener's";
  prkvt_close_key(b, system);
  prkvt_terminate(a);
  prkvt_terminate(b);

  const std::string name = fresh_name();
  // The order matters: first creates the store that second, opened with PRKVT_OPEN_EXISTING,
  // requires.
  prkvt_ctx first = open_ctx(name), second = open_ctx(name, PRKVT_OPEN_EXISTING);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(make(first, "shared"), 0u);
  EXPECT_TRUE(exists(second, "SYSTEM.shared"));
  prkvt_terminate(first);
  prkvt_terminate(second);
  // Both earlier contexts are released by now, so the key can only come from the store itself.
  prkvt_ctx later = open_ctx(name, PRKVT_OPEN_EXISTING);
  ASSERT_NE(later, 0u);
  EXPECT_TRUE(exists(later, "SYSTEM.shared")) << "a named store stays with the process";
  prkvt_terminate(later);

  const std::string none = fresh_name();
  for (const std::string &location : {none, std::string("mem:")}) {
    std::string text;
    prkvt_rc rc = 0;
    EXPECT_EQ(open_ctx(location, PRKVT_OPEN_EXISTING, &text, &rc), 0u) << location;
    EXPECT_EQ(rc, PRKVT_E_OPEN) << location;
    EXPECT_EQ(text, "no registry store at " + location);
  }
  // Repeats the refused open: had the first try created the store, this one would succeed.
  EXPECT_EQ(open_ctx(none, PRKVT_OPEN_EXISTING), 0u) << "the refused open made nothing";
  prkvt_ctx made = open_ctx(none);
  ASSERT_NE(made, 0u);
  prkvt_terminate(made);
  made = open_ctx(none, PRKVT_OPEN_EXISTING);
  EXPECT_NE(made, 0u) << "once made, it exists";
  prkvt_terminate(made);
}

// A scope holds the writer lock: other threads read the last commit without
// waiting, their writes wait for its end.
TEST(MemoryStore, OtherThreadsReadAroundAScopeAndWriteAfterIt) {
  prkvt_ctx c = open_ctx(fresh_name());
  ASSERT_NE(c, 0u);
  ASSERT_EQ(make(c, "before"), 0u);
  ASSERT_EQ(prkvt_begin_batch(c), 0u);
  ASSERT_EQ(make(c, "inside"), 0u);
  // launch::async forces a second thread. A deferred call would run in this one, which owns the
  // scope, and wait_for would never report ready.
  auto read = std::async(std::launch::async, [&] {
    return std::make_pair(exists(c, "SYSTEM.before"), exists(c, "SYSTEM.inside"));
  });
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready) << "a reader waited";
  EXPECT_EQ(read.get(), std::make_pair(true, false));
  std::atomic<bool> ended{false};
  auto write = std::async(std::launch::async, [&] {
    prkvt_rc rc = make(c, "after");
    return std::make_pair(rc, ended.load());
  });
  // The timeout is the passing result, so each good run spends the full 50 ms here.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Set before the scope ends: set afterwards, the writer could finish in between and report false
  // although it had waited.
  ended = true;
  ASSERT_EQ(prkvt_end_batch(c), 0u);
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(write.get(), std::make_pair(prkvt_rc{0}, true)) << "the writer waited for the end";
  EXPECT_TRUE(exists(c, "SYSTEM.inside"));
  prkvt_terminate(c);
}

// A scope that can no longer end (its thread ended, its context was
// released) commits nothing and lets the next writer in.
TEST(MemoryStore, ScopesThatCannotEndFreeTheWriterLock) {
  const std::string name = fresh_name();
  prkvt_ctx c = open_ctx(name);
  ASSERT_NE(c, 0u);
  std::thread([&] {
    ASSERT_EQ(prkvt_begin_batch(c), 0u);
    ASSERT_EQ(make(c, "lost.by.thread"), 0u);
  }).join();
  auto write = std::async(std::launch::async, [&] { return make(c, "next"); });
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_FALSE(exists(c, "SYSTEM.lost"));

  prkvt_ctx other = open_ctx(name);
  ASSERT_NE(other, 0u);
  // holding reports that the scope is open; released keeps the holder thread alive until the
  // checks are done, so that releasing the context, not the thread's end, is what frees the lock.
  std::promise<void> holding, released;
  std::thread holder([&] {
    // EXPECT, not ASSERT: an early return would skip set_value and leave the main thread waiting
    // forever.
    EXPECT_EQ(prkvt_begin_batch(other), 0u);
    EXPECT_EQ(make(other, "lost.by.context"), 0u);
    holding.set_value();
    released.get_future().wait();
  });
  holding.get_future().wait();
  prkvt_terminate(other);
  write = std::async(std::launch::async, [&] { return make(c, "after.release"); });
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_FALSE(exists(c, "SYSTEM.lost"));
  // Must come before the join, since the holder is still blocked on this promise.
  released.set_value();
  holder.join();
  prkvt_terminate(c);
}

// A thread's scope on one context and a write of the same thread on another
// context of the store: the write fails rather than wait for itself.
TEST(MemoryStore, AThreadDoesNotWaitForItsOwnScope) {
  const std::string name = fresh_name();
  prkvt_ctx a = open_ctx(name), b = open_ctx(name);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(prkvt_begin_batch(a), 0u);
  ASSERT_EQ(make(a, "scoped"), 0u);
  EXPECT_FALSE(exists(b, "SYSTEM.scoped")) << "the other context reads the last commit";
  prkvt_key system, k;
  ASSERT_EQ(prkvt_open_key(b, &system, "SYSTEM"), 0u);
  // Called on the test's own thread, which holds the lock through a, so waiting here could never
  // end.
  EXPECT_EQ(prkvt_create_key(b, system, "elsewhere", own_security(), &k, nullptr), PRKVT_E_STORE);
  // The text tells this refusal from other failures that give PRKVT_E_STORE.
  EXPECT_NE(last_error(b).find("this thread's call scope"), std::string::npos) << last_error(b);
  prkvt_close_key(b, system);
  ASSERT_EQ(prkvt_end_batch(a), 0u);
  EXPECT_TRUE(exists(b, "SYSTEM.scoped"));
  // The name refused during the scope now succeeds, so the failure left b usable.
  EXPECT_EQ(make(b, "elsewhere"), 0u);
  prkvt_terminate(a);
  prkvt_terminate(b);
}

}  // namespace
