#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvt::testing {

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

subprocess subprocess::piped(const std::function<int(int)> &body) {
  subprocess p;
  p.start(body, true);
  return p;
}

subprocess::subprocess(const std::function<int()> &body) {
  start([&](int) { return body(); }, false);
}

void subprocess::start(const std::function<int(int)> &body, bool with_pipe) {
  // Close-on-exec, so that a program the child runs holds only what it was
  // given (its output moved onto a standard descriptor).
  int fds[2] = {-1, -1};
  if (with_pipe && pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (with_pipe) close(fds[0]);
    _exit(body(fds[1]));
  }
  if (with_pipe) {
    close(fds[1]);
    if (pid_ < 0)
      close(fds[0]);
    else
      out_ = fds[0];
  }
}

subprocess::subprocess(subprocess &&other) noexcept
    : pid_(other.pid_), out_(other.out_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.out_ = -1;
}

subprocess::~subprocess() {
  if (out_ >= 0) close(out_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void subprocess::kill(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool subprocess::wait(int *status, std::string *output) {
  if (out_ >= 0) {
    std::string text = read_to_end(out_);
    if (output) *output += text;
    close(out_);
    out_ = -1;
  }
  *status = 0;
  if (pid_ <= 0 || reaped_) return false;
  reaped_ = waitpid(pid_, status, 0) == pid_;
  return reaped_;
}

bool subprocess::try_wait(int *status) {
  *status = 0;
  if (pid_ <= 0 || reaped_) return false;
  reaped_ = waitpid(pid_, status, WNOHANG) == pid_;
  return reaped_;
}

std::string child_failures(const std::function<std::string()> &body, const char *died) {
  subprocess child = subprocess::piped([&](int out) {
    std::string failures = body();
    ssize_t ignored = write(out, failures.data(), failures.size());
    (void)ignored;
    return 0;
  });
  if (child.pid() < 0) return "pipe failed";
  std::string failures;
  int status = 0;
  child.wait(&status, &failures);
  if (!WIFEXITED(status)) failures += died;
  return failures;
}

}  // namespace kvt::testing
