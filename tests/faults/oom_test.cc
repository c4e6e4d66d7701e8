// Allocation fails at each point of a client operation, SQLite's (through
// SQLITE_CONFIG_MALLOC) or the tagged allocator's (mem_heap_calloc of the
// platform, interposed in this binary): the operation completes or fails
// with a code, nothing crashes or leaks (the sanitizer build checks leaks at
// exit), the store is unchanged, and the next try succeeds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "faults/scenarios.h"
#include "faults/workload.h"
#include "platform/memory.h"
#include "support/temp_store.h"

namespace {

using namespace kvt::faults;

enum class allocator { sqlite, tagged };

// One armed failure: the n-th allocation from now, and every one after it
// when persistent.
struct allocation_fault {
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> count{0};
  uint64_t at = 0;
  bool persistent = false;
  std::atomic<bool> hit{false};

  void arm(uint64_t n, bool all_after) {
    at = count.load() + n;
    persistent = all_after;
    hit = false;
    armed = true;
  }
  bool fails() {
    uint64_t n = ++count;
    if (!armed || (n != at && !(persistent && n > at))) return false;
    hit = true;
    return true;
  }
};

allocation_fault g_sqlite, g_tagged;
sqlite3_mem_methods g_default;

void *failing_malloc(int n) { return g_sqlite.fails() ? nullptr : g_default.xMalloc(n); }
void *failing_realloc(void *p, int n) {
  return g_sqlite.fails() ? nullptr : g_default.xRealloc(p, n);
}

allocation_fault &fault_of(allocator a) { return a == allocator::sqlite ? g_sqlite : g_tagged; }

struct oom_case {
  allocator which;
  bool persistent;
  const char *label;
};

const oom_case kCases[] = {
    {allocator::sqlite, false, "SQLite allocation fails once"},
    {allocator::sqlite, true, "SQLite allocation fails from then on"},
    {allocator::tagged, false, "tagged allocation fails once"},
    {allocator::tagged, true, "tagged allocation fails from then on"},
};

// A directory on a memory file system where there is one: each of the
// thousands of stores made here then costs no disk synchronisation.
class scratch_dir {
 public:
  scratch_dir() {
    char name[] = "/dev/shm/kvt-oom-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~scratch_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  const std::string &path() const { return path_.empty() ? fallback_.path() : path_; }

 private:
  std::string path_;
  kvt::testing::temp_dir fallback_;
};

// Runs the scenario with every allocation of the case failing in turn;
// check_code judges each failure's code and text.
void fail_every_allocation(const scenario &s, const oom_case &c,
                           const std::function<void(prkvt_rc, const std::string &)> &check_code) {
  tree after;
  {
    kvt::testing::temp_store store;
    s.setup(store.ctx());
    ASSERT_EQ(s.operation(store.ctx()), 0u);
    after = read_tree(store.ctx());
  }
  // The store the operation starts from, made once and copied for each try.
  scratch_dir start;
  {
    setenv("KVT_REGISTRY", (start.path() + "/registry.db").c_str(), 1);
    prkvt_ctx ctx;
    ASSERT_EQ(open_store(&ctx), 0u);
    s.setup(ctx);
    prkvt_terminate(ctx);
  }
  allocation_fault &f = fault_of(c.which);
  int failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(s.label) + ", " + c.label + " at allocation " + std::to_string(n));
    scratch_dir dir;
    std::filesystem::copy(start.path(), dir.path(), std::filesystem::copy_options::recursive);
    std::string file = dir.path() + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    prkvt_ctx ctx;
    ASSERT_EQ(open_store(&ctx), 0u);
    tree before = read_tree(ctx);
    g_failure_text.clear();
    f.arm(n, c.persistent);
    prkvt_rc rc = s.operation(ctx);
    f.armed = false;
    bool hit = f.hit;
    if (rc == 0) {
      EXPECT_EQ(fresh_read(), after);
    } else {
      ++failures;
      check_code(rc, g_failure_text);
      if (s.in_scope) {
        EXPECT_TRUE(between(before, fresh_read(), after)) << describe(fresh_read());
        s.undo(ctx);
      } else {
        EXPECT_EQ(fresh_read(), before) << "a failed operation changed the store";
      }
      ASSERT_EQ(s.operation(ctx), 0u) << "the next try";
      EXPECT_EQ(read_tree(ctx), after);
    }
    prkvt_terminate(ctx);
    EXPECT_EQ(integrity(file), "ok");
    unsetenv("KVT_REGISTRY");
    if (!hit || ::testing::Test::HasFatalFailure()) break;
    ASSERT_LT(n, 20000u) << "the operation does not end";
  }
  std::cout << s.label << ", " << c.label << ": " << failures << " failures survived\n";
}

class OutOfMemory : public ::testing::TestWithParam<scenario> {};

// Every failure for want of memory is PRKVT_E_NO_MEMORY with its text.
void expect_memory(prkvt_rc rc, const std::string &text) {
  EXPECT_EQ(rc, static_cast<prkvt_rc>(PRKVT_E_NO_MEMORY)) << text;
  EXPECT_NE(text.find("out of memory"), std::string::npos) << rc << " " << text;
}

TEST_P(OutOfMemory, EveryFailingAllocationLeavesTheStoreAsItWas) {
  if (GetParam().in_scope && !scope_available()) GTEST_SKIP() << "the client has no call scopes";
  for (const oom_case &c : kCases) {
    if (c.which != allocator::sqlite) continue;  // the tagged allocator: below
    fail_every_allocation(GetParam(), c, expect_memory);
    if (HasFatalFailure()) return;
  }
}

// The tagged allocator failing (in a context's error record; the name
// checks take none) is memory too, never a name's fault.
TEST_P(OutOfMemory, ATaggedAllocationFailureIsReportedAsMemory) {
  if (GetParam().in_scope && !scope_available()) GTEST_SKIP() << "the client has no call scopes";
  for (const oom_case &c : kCases) {
    if (c.which != allocator::tagged) continue;
    fail_every_allocation(GetParam(), c, expect_memory);
    if (HasFatalFailure()) return;
  }
}

// A context whose making fails for want of tagged memory releases what it
// made before (the sanitizer build checks for leaks at exit).
TEST(OutOfMemoryOpening, ATaggedAllocationFailureLeaksNothing) {
  for (const scenario &s : scenarios()) {
    if (!s.opens_a_context) continue;
    for (const oom_case &c : kCases)
      if (c.which == allocator::tagged)
        fail_every_allocation(s, c, [](prkvt_rc, const std::string &) {});
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, OutOfMemory, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<scenario> &p) {
                           std::string name;
                           for (const char *c = p.param.label; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace

// The platform's allocation, seen by the registry client's tagged
// allocator before the real one.
extern "C" void *mem_heap_calloc(mem_ctx *memory, mem_heap *heap, size_t size, size_t count,
                                 int flags, const char *label, int line) {
  using real_fn = void *(*)(mem_ctx *, mem_heap *, size_t, size_t, int, const char *, int);
  static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "mem_heap_calloc"));
  if (g_tagged.fails()) return nullptr;
  return real(memory, heap, size, count, flags, label, line);
}

int main(int argc, char **argv) {
  // Before SQLite initialises: every allocation of SQLite passes here.
  sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default);
  sqlite3_mem_methods methods = g_default;
  methods.xMalloc = failing_malloc;
  methods.xRealloc = failing_realloc;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
