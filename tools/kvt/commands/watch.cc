// kvt watch KEY [-r]: one line for each change to the key (with -r to its
// sub-tree too) as it is committed, by any process or client of the store,
// until SIGINT, SIGTERM or SIGHUP, or until standard output is closed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "kvt/cli.h"
#include "kvt/command.h"
#include "kvt/events.h"

namespace kvt {
namespace {

// The write end of the pipe the signal handler writes a byte to.
int g_signal_pipe = -1;

void on_signal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t n = write(g_signal_pipe, &byte, 1);
  (void)n;  // a full pipe already holds a byte
  errno = saved;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes all of text to standard output at once, bypassing stdio so that
// nothing waits in a buffer. False when the reader has gone (EPIPE).
bool write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (errno == EPIPE) return false;
    throw failure(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return true;
}

class watch_handle {
 public:
  watch_handle(const registry &r, const std::string &name, int flags) : r_(r) {
    r.check(prkvt_watch_open(r.ctx(), name.c_str(), flags, &w_));
  }
  ~watch_handle() { prkvt_watch_close(r_.ctx(), w_); }
  watch_handle(const watch_handle &) = delete;
  watch_handle &operator=(const watch_handle &) = delete;
  prkvt_watch get() const { return w_; }

 private:
  const registry &r_;
  prkvt_watch w_ = 0;
};

class watch_command : public command {
 public:
  void define(CLI::App &app) override {
    add_key(app, key_);
    app.add_flag("-r,--recursive", recursive_, "The key's sub-tree too");
  }

  bool reads_only() const override { return true; }

  int run(const session &s) override {
    check_name(key_);
    int signals[2];
    if (pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0)
      throw failure(std::string("cannot make a pipe: ") + std::strerror(errno));
    g_signal_pipe = signals[1];
    // The first signal ends the watch cleanly; a second one, should the
    // ending hang, ends the process at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A closed pipe ends the watch quietly with 0, as its reader wanted.
    signal(SIGPIPE, SIG_IGN);

    watch_handle w(s.r, key_, recursive_ ? PRKVT_WATCH_SUBTREE : 0);
    int fd = -1;
    s.r.check(prkvt_watch_fd(s.r.ctx(), w.get(), &fd));
    std::vector<prkvt_event> events(64);
    for (;;) {
      // Standard output with no events asked: poll tells of a reader that
      // has gone (POLLERR on a pipe) or a terminal that hung up.
      pollfd fds[3] = {{fd, POLLIN, 0}, {signals[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        throw failure(std::string("cannot wait for changes: ") + std::strerror(errno));
      }
      if (fds[1].revents) return kOk;
      if (fds[2].revents & POLLNVAL) throw failure("cannot write standard output: it is closed");
      if (fds[2].revents & (POLLERR | POLLHUP)) return kOk;
      if (!fds[0].revents) continue;
      for (;;) {
        uint32_t count = static_cast<uint32_t>(events.size());
        s.r.check(prkvt_watch_next(s.r.ctx(), w.get(), events.data(), &count, 0));
        if (count == 0) break;
        std::string text;
        int64_t now = now_ms();
        for (uint32_t i = 0; i < count; ++i)
          text += (s.as_json ? event_json(events[i], now) : event_line(events[i], now)) + "\n";
        if (!write_out(text)) return kOk;
      }
    }
  }

 private:
  std::string key_;
  bool recursive_ = false;
};

}  // namespace

std::unique_ptr<command> make_watch() { return std::make_unique<watch_command>(); }

}  // namespace kvt
