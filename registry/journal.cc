// The journal's settings, the writer of the calling thread, and the timer a store without a signal
// of its own wakes its watchers with.
#include "registry/journal.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "registry/store.h"

namespace kvt::registry {

namespace {
// Per thread, so concurrent calls keep their writers apart; empty outside any guard.
thread_local std::string writer;

class timer_signal final : public change_signal {
 public:
  timer_signal() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (fd_ < 0) throw store_error{PRKVT_E_STORE, std::string("timerfd: ") + strerror(errno)};
    // A zero first value would leave the timer disarmed, so both are 250 ms.
    itimerspec every{{0, 250'000'000}, {0, 250'000'000}};
    timerfd_settime(fd_, 0, &every, nullptr);
  }
  ~timer_signal() override { close(fd_); }
  int fd() const override { return fd_; }
  void drain() override {
    uint64_t ticks;
    // A read clears the tick count; the next one, non-blocking, fails at once and ends the loop.
    while (read(fd_, &ticks, sizeof ticks) > 0) {
    }
  }

 private:
  int fd_;
};
}  // namespace

int64_t journal_setting(const char *name, int64_t otherwise, int64_t most) {
  const char *v = std::getenv(name);
  if (!v || !*v) return otherwise;
  char *end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  // With most 30, "30" passes while "0", "31" and "7d" fail; errno catches a number too large for
  // long long.
  if (errno || *end || n < 1 || n > most)
    throw store_error{PRKVT_E_OPEN, std::string(name) + " must be a whole number from 1 to " +
                                        std::to_string(most)};
  return n;
}

const std::string &current_writer() { return writer; }

// Guards nest: with B made inside A, B's end puts A back, so they must end in reverse order on the
// same thread.
writer_guard::writer_guard(std::string user) : previous_(std::exchange(writer, std::move(user))) {}
writer_guard::~writer_guard() { writer = std::move(previous_); }

std::unique_ptr<change_signal> store::watch_changes() { return std::make_unique<timer_signal>(); }

}  // namespace kvt::registry
