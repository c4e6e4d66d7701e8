/*
 * Runs test bodies in child processes and brings their findings back through a pipe and the exit
 * status. A subprocess owns the child and the pipe's read end: wait drains the pipe and then
 * reaps, and the destructor kills whatever was not reaped. child_failures runs a body in a plain
 * fork. fresh_child instead executes the test program again with the body's name, argument and
 * descriptor in the environment, where a test environment added during static initialization finds
 * the body, runs it and ends the process.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kvt::testing {

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  // End of file comes only once every copy of the write end is closed; a read error ends the loop
  // too.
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
  // On failure pid_ stays -1, which child_failures and fresh_child_failures check.
  if (with_pipe && pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (with_pipe) close(fds[0]);
    // _exit skips the exit handlers and stdio buffers that the child copied from the parent, which
    // would otherwise run or be flushed twice.
    _exit(body(fds[1]));
  }
  if (with_pipe) {
    // Were the parent to keep its write end open, its own read_to_end would never see the end.
    close(fds[1]);
    if (pid_ < 0)
      close(fds[0]);
    else
      out_ = fds[0];
  }
}

subprocess::subprocess(subprocess &&other) noexcept
    : pid_(other.pid_), out_(other.out_), reaped_(other.reaped_) {
  // Leaves the source with nothing to close, kill or reap in its destructor.
  other.pid_ = -1;
  other.out_ = -1;
}

subprocess::~subprocess() {
  if (out_ >= 0) close(out_);
  // Once reaped, the process id may belong to another process, so it must not be signalled.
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
  // Draining comes before waitpid because a child that writes more than the pipe holds blocks
  // until someone reads, and would never end.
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
  // With WNOHANG a child still running gives 0, so reaped_ stays false and a later call can ask
  // again.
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
  // Any ordinary exit is accepted here, whatever its code; death by a signal adds the text.
  if (!WIFEXITED(status)) failures += died;
  return failures;
}

namespace {

constexpr const char *kChildName = "KVT_TEST_FRESH_CHILD";
constexpr const char *kChildArg = "KVT_TEST_FRESH_CHILD_ARG";
constexpr const char *kChildOut = "KVT_TEST_FRESH_CHILD_FD";

using fresh_body = std::string (*)(const std::string &, int);

// A static inside a function exists from its first use, so registrations in other source files can
// run in any order during static initialization.
std::map<std::string, fresh_body> &fresh_bodies() {
  static std::map<std::string, fresh_body> bodies;
  return bodies;
}

// In a program started as a fresh child, runs its body before any test
// (every static registration is done by then) and ends the process.
class fresh_child_runner final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *name = std::getenv(kChildName), *arg = std::getenv(kChildArg),
               *fd = std::getenv(kChildOut);
    if (!name || !fd) return;
    auto it = fresh_bodies().find(name);
    const int out = std::atoi(fd);
    // A name nobody registered is reported as a failure instead of ending quietly with success.
    std::string failures = it == fresh_bodies().end() ? std::string("no child body ") + name + "\n"
                                                      : it->second(arg ? arg : "", out);
    // One write may take only part of the text, so the rest is sent in further rounds.
    for (size_t done = 0; done < failures.size();) {
      ssize_t n = write(out, failures.data() + done, failures.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
};

}  // namespace

bool register_fresh_child(const char *name, fresh_body body) {
  // Runs once however many bodies are registered, and adds the runner only in a process started as
  // a fresh child.
  static const bool runner_added = [] {
    if (std::getenv(kChildName)) ::testing::AddGlobalTestEnvironment(new fresh_child_runner);
    return true;
  }();
  (void)runner_added;
  // False when the name is taken; the first body then stays.
  return fresh_bodies().emplace(name, body).second;
}

subprocess fresh_child(const char *name, const std::string &arg) {
  // Everything the exec needs is made before the fork: between the two the
  // child calls only async-signal-safe functions.
  constexpr int kOut = 3;
  std::vector<std::string> env_text = {std::string(kChildName) + "=" + name,
                                       std::string(kChildArg) + "=" + arg,
                                       std::string(kChildOut) + "=" + std::to_string(kOut)};
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // A fresh child may start another: its own three variables are dropped so that they cannot
    // stand beside the new ones.
    if (entry.rfind("KVT_TEST_FRESH_CHILD", 0) != 0) env_text.push_back(entry);
  }
  std::vector<char *> envp;
  // These pointers lead into env_text, which must not change from here until execve.
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // GoogleTest sets up environments only when some test is selected, so the explicit filter
  // overrides an inherited one that might match none.
  char program[] = "/proc/self/exe", filter[] = "--gtest_filter=*";
  char *argv[] = {program, filter, nullptr};
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If out is already 3, dup2 onto itself would leave close-on-exec set, so fcntl clears the flag
  // instead.
  subprocess child = subprocess::piped([&](int out) {
    // The pipe's write end moves to kOut without close-on-exec; standard
    // output (the test program's progress) goes to /dev/null.
    if (out == kOut ? fcntl(out, F_SETFD, 0) != 0 : dup2(out, kOut) != kOut) return 126;
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execve(program, argv, envp.data());
    return 127;
  });
  if (null >= 0) close(null);
  return child;
}

std::string fresh_child_failures(const char *name, const std::string &arg, const char *died) {
  subprocess child = fresh_child(name, arg);
  if (child.pid() < 0) return "pipe failed";
  std::string failures;
  int status = 0;
  child.wait(&status, &failures);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failures += died;
    // Codes 126 and 127 are what the child returns when moving the descriptor or execve fails.
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 126)
      failures += "cannot run the test program\n";
  }
  return failures;
}

}  // namespace kvt::testing
