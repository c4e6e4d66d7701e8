// The N-th open, read, write or sync of the store's files fails, for every
// N over the I/O of one client operation: the operation completes, or fails
// with the store's code and a text, and leaves the store as it was; with the
// fault gone the same process goes on working.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "faults/fault_vfs.h"
#include "faults/scenarios.h"
#include "faults/workload.h"
#include "support/temp_store.h"

namespace {

using namespace kvt::faults;
using kvt::testing::last_error;
using kvt::testing::security;

struct fault {
  io kind;
  fault_error error;
  bool persistent;
  const char *label;
};

const fault kFaults[] = {
    {io::write, fault_error::eio, false, "write EIO once"},
    {io::write, fault_error::eio, true, "write EIO from then on"},
    {io::write, fault_error::enospc, false, "write ENOSPC once"},
    {io::write, fault_error::enospc, true, "write ENOSPC from then on"},
    {io::sync, fault_error::eio, false, "sync EIO once"},
    {io::sync, fault_error::eio, true, "sync EIO from then on"},
    {io::read, fault_error::eio, false, "read EIO once"},
    {io::read, fault_error::eio, true, "read EIO from then on"},
    {io::open, fault_error::eio, false, "open fails once"},
    {io::open, fault_error::eio, true, "open fails from then on"},
};

class IoFaults : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override { install(); }
};

TEST_P(IoFaults, EveryFailingCallLeavesTheStoreAsItWas) {
  const scenario &s = GetParam();
  if (s.in_scope && !scope_available()) GTEST_SKIP() << "the client has no call scopes";
  tree after;
  {
    kvt::testing::temp_store store;
    s.setup(store.ctx());
    ASSERT_EQ(s.operation(store.ctx()), 0u) << last_error(store.ctx());
    after = read_tree(store.ctx());
  }
  int failures = 0;
  for (const fault &f : kFaults) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(s.label) + ", " + f.label + " at call " + std::to_string(n));
      kvt::testing::temp_dir dir;
      std::string file = dir.path() + "/registry.db";
      setenv("KVT_REGISTRY", file.c_str(), 1);
      prkvt_ctx ctx;
      {
        // Set up in one context, run in a second whose caches are cold.
        ASSERT_EQ(open_store(&ctx), 0u);
        s.setup(ctx);
        prkvt_terminate(ctx);
        ASSERT_EQ(open_store(&ctx), 0u);
      }
      tree before = read_tree(ctx);
      fail_at(f.kind, n, f.error, f.persistent);
      g_failure_text.clear();
      prkvt_rc rc = s.operation(ctx);
      std::string text = g_failure_text;
      bool hit = fault_hit();
      clear();
      if (rc == 0) {
        EXPECT_EQ(read_tree(ctx), after);
        EXPECT_EQ(fresh_read(), after);
      } else {
        ++failures;
        // Opening the store: it could not be opened.
        if (s.opens_a_context)
          EXPECT_EQ(rc, static_cast<prkvt_rc>(PRKVT_E_OPEN)) << text;
        else
          EXPECT_TRUE(rc == PRKVT_E_STORE || rc == PRKVT_E_OPEN) << rc << " " << text;
        if (s.opens_a_context)
          EXPECT_NE(text, "");
        else
          EXPECT_EQ(text.rfind("PRKV-" + std::to_string(rc) + ": ", 0), 0u) << text;
        if (s.in_scope) {
          EXPECT_TRUE(between(before, fresh_read(), after)) << describe(fresh_read());
          EXPECT_TRUE(between(before, read_tree(ctx), after)) << describe(read_tree(ctx));
          s.undo(ctx);
        } else {
          EXPECT_EQ(fresh_read(), before) << "a failed operation changed the store";
          EXPECT_EQ(read_tree(ctx), before) << "the failing context sees a change";
        }
        // The fault gone, the same context goes on.
        ASSERT_EQ(s.operation(ctx), 0u) << last_error(ctx);
        EXPECT_EQ(read_tree(ctx), after);
        EXPECT_EQ(fresh_read(), after);
      }
      EXPECT_EQ(set(ctx, "SYSTEM.later", "x"), 0u) << last_error(ctx);
      prkvt_terminate(ctx);
      EXPECT_EQ(integrity(file), "ok");
      unsetenv("KVT_REGISTRY");
      if (!hit || HasFatalFailure()) break;  // past the operation's last call of that kind
      ASSERT_LT(n, 2000u) << "the operation does not end";
    }
  }
  std::cout << s.label << ": " << failures << " failures injected and survived\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, IoFaults, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<scenario> &p) {
                           std::string name;
                           for (const char *c = p.param.label; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// An I/O error while a sound store is opened is the store's failure, never
// "not a registry store".
TEST(IoFaultsOpen, AnIoErrorOnOpeningIsNotCalledAForeignFile) {
  install();
  kvt::testing::temp_store store;
  ASSERT_EQ(set(store.ctx(), "SYSTEM.k", "v"), 0u);
  for (const fault &f : kFaults) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.label) + " at call " + std::to_string(n));
      fail_at(f.kind, n, f.error, f.persistent);
      prkvt_ctx ctx;
      char text[PRKVT_ERROR_TEXT] = {};
      uint64_t len = sizeof text;
      prkvt_rc rc = prkvt_init_ext(&ctx, 0, text, &len, 0);
      bool hit = fault_hit();
      clear();
      if (rc == 0) prkvt_terminate(ctx);
      EXPECT_TRUE(rc == 0 || rc == PRKVT_E_OPEN) << rc << " " << text;
      EXPECT_EQ(std::string(text).find("not a registry store"), std::string::npos) << text;
      if (!hit) break;
    }
  }
}

// A store that cannot be created is created by the next try.
TEST(IoFaultsCreate, CreatingTheStoreFailsAtEveryCallThenSucceeds) {
  install();
  for (const fault &f : kFaults) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.label) + " at call " + std::to_string(n));
      kvt::testing::temp_dir dir;
      std::string file = dir.path() + "/sub/registry.db";
      setenv("KVT_REGISTRY", file.c_str(), 1);
      fail_at(f.kind, n, f.error, f.persistent);
      prkvt_ctx ctx;
      prkvt_rc rc = open_store(&ctx);
      bool hit = fault_hit();
      clear();
      if (rc == 0)
        prkvt_terminate(ctx);
      else
        EXPECT_EQ(rc, static_cast<prkvt_rc>(PRKVT_E_OPEN));
      ASSERT_EQ(open_store(&ctx), 0u) << "after a failure at call " << n;
      EXPECT_EQ(read_tree(ctx), (tree{{"SYSTEM", std::nullopt}}));
      prkvt_terminate(ctx);
      EXPECT_EQ(integrity(file), "ok");
      unsetenv("KVT_REGISTRY");
      if (!hit || HasFatalFailure()) break;
      ASSERT_LT(n, 2000u);
    }
  }
}

// Reads under I/O faults, in a context whose cache is cold: a failing read
// names SQLite's own cause (never the text of a cleanup after it, never
// "(null)"), and the same context reads again once the fault is gone.
TEST(IoFaultsRead, AFailingReadNamesItsCauseAndTheContextRecovers) {
  install();
  const fault read_faults[] = {
      {io::read, fault_error::eio, false, "read EIO once"},
      {io::read, fault_error::eio, true, "read EIO from then on"},
      {io::open, fault_error::eio, false, "open fails once"},
      {io::open, fault_error::eio, true, "open fails from then on"},
  };
  // Opens SYSTEM.k and reads its value, its record and its sub-keys; the
  // first failure's code and text.
  auto read_all = [](prkvt_ctx ctx, std::string *text) -> prkvt_rc {
    prkvt_key k = 0;
    prkvt_rc rc = prkvt_open_key(ctx, &k, "SYSTEM.k");
    char buf[64] = {};
    if (rc == 0) {
      int32_t type = 0;
      uint32_t size = sizeof buf;
      rc = prkvt_get_value(ctx, k, &type, buf, &size);
      if (rc == 0 && std::string(buf) != "v") rc = 1000;
    }
    sec_attr s{};
    if (rc == 0) rc = prkvt_get_key_security(ctx, k, &s);
    if (rc == 0) {
      uint32_t len = sizeof buf;
      int32_t remaining = 0;
      rc = prkvt_enum_subkey(ctx, k, buf, &len, &remaining);
      if (rc == 0 && std::string(buf) != "sub") rc = 1001;
    }
    if (rc != 0) *text = last_error(ctx);
    if (k) prkvt_close_key(ctx, k);
    return rc;
  };
  for (const fault &f : read_faults) {
    int failures = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(f.label) + " at call " + std::to_string(n));
      kvt::testing::temp_dir dir;
      std::string file = dir.path() + "/registry.db";
      setenv("KVT_REGISTRY", file.c_str(), 1);
      prkvt_ctx ctx;
      ASSERT_EQ(open_store(&ctx), 0u);
      ASSERT_EQ(set(ctx, "SYSTEM.k", "v"), 0u);
      ASSERT_EQ(set(ctx, "SYSTEM.k.sub", "w"), 0u);
      prkvt_terminate(ctx);
      ASSERT_EQ(open_store(&ctx), 0u);
      fail_at(f.kind, n, f.error, f.persistent);
      std::string text;
      prkvt_rc rc = read_all(ctx, &text);
      bool hit = fault_hit();
      clear();
      if (rc != 0) {
        ++failures;
        EXPECT_TRUE(rc == PRKVT_E_STORE || rc == PRKVT_E_OPEN) << text;
        EXPECT_EQ(text.find("(null)"), std::string::npos) << text;
        EXPECT_EQ(text.find("no transaction is active"), std::string::npos) << text;
        bool named = text.find("disk I/O error") != std::string::npos ||
                     (f.kind == io::open && text.find("unable to open") != std::string::npos);
        EXPECT_TRUE(named) << text;
        if (rc == PRKVT_E_OPEN) {
          EXPECT_NE(text.find(file + ": "), std::string::npos) << text;
        }
      }
      std::string again;
      EXPECT_EQ(read_all(ctx, &again), 0u) << "with the fault gone: " << again;
      prkvt_terminate(ctx);
      unsetenv("KVT_REGISTRY");
      if (!hit || HasFatalFailure()) break;
      ASSERT_LT(n, 2000u);
    }
    std::cout << f.label << ": " << failures << " failing reads\n";
    EXPECT_GT(failures, 0) << "the fault never reached a read";
  }
}

}  // namespace
