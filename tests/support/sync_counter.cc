/*
 * Stands in for fdatasync and sqlite3_step, counting each call before passing it to the next
 * definition that dlsym finds. The counters are atomic because calls may come from several
 * threads.
 */
#include "support/sync_counter.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<long> g_syncs{0};
std::atomic<int> g_failing{0};
std::atomic<long> g_steps{0};

}  // namespace

namespace kvt::testing {

long syncs() { return g_syncs.load(); }
void fail_syncs(int count) { g_failing.store(count); }
long sqlite_steps() { return g_steps.load(); }

}  // namespace kvt::testing

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  using sync_fn = int (*)(int);
  static const sync_fn real = reinterpret_cast<sync_fn>(dlsym(RTLD_NEXT, "fdatasync"));
  ++g_syncs;
  // The exchange takes one failure only while some are left, so two threads cannot share the last.
  // After fail_syncs(1) one call goes from 1 to 0 and fails, and the next reaches the real
  // function; both are counted.
  for (int left = g_failing.load(); left > 0;)
    if (g_failing.compare_exchange_weak(left, left - 1)) {
      errno = EIO;
      return -1;
    }
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int sqlite3_step(sqlite3_stmt *statement) {
  using step_fn = int (*)(sqlite3_stmt *);
  static const step_fn real = reinterpret_cast<step_fn>(dlsym(RTLD_NEXT, "sqlite3_step"));
  ++g_steps;
  return real(statement);
}
