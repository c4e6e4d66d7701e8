// A child process for tests: forked, its output on a pipe, waited for once.
#ifndef KVT_TESTS_SUBPROCESS_H
#define KVT_TESTS_SUBPROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kvt::testing {

// Reads fd to its end.
std::string read_to_end(int fd);

// A forked child. The child runs body with the write end of a pipe (or -1
// without one) and exits with what body returns; body may exec instead. The
// parent keeps the read end. A child not waited for is killed and reaped
// when the object goes.
class subprocess {
 public:
  // A child whose output comes back through the pipe.
  static subprocess piped(const std::function<int(int out)> &body);
  // A child without a pipe.
  explicit subprocess(const std::function<int()> &body);
  ~subprocess();
  subprocess(subprocess &&other) noexcept;
  subprocess(const subprocess &) = delete;
  subprocess &operator=(const subprocess &) = delete;
  subprocess &operator=(subprocess &&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the pipe (-1 without one).
  int out() const { return out_; }
  // Sends sig to the child.
  void kill(int sig) const;
  // Reads the pipe to its end (with output, into it), then waits; false
  // when the child could not be waited for. status: as waitpid gives it.
  bool wait(int *status, std::string *output = nullptr);
  // Whether the child has ended, without waiting (status: as waitpid gives
  // it); the pipe stays as it is.
  bool try_wait(int *status);

 private:
  subprocess() = default;
  void start(const std::function<int(int)> &body, bool with_pipe);
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Runs body in a child process; body returns the failures it found, which
// come back through a pipe. died is added when the child did not exit.
std::string child_failures(const std::function<std::string()> &body, const char *died = "");

// A child body that runs in a fresh image of the test program rather than in
// a forked copy of the caller: a fork taken while the caller's contexts (or
// any other threads) run may copy a lock one of them held, and a child that
// calls library code could block on it for ever. Registered at static
// initialization under a name unique in the program; takes the argument
// given to fresh_child or fresh_child_failures and the descriptor of the
// pipe to the parent, and returns the failures it found (written to the
// pipe as it ends).
bool register_fresh_child(const char *name, std::string (*body)(const std::string &arg, int out));

// Starts the body registered as name with arg in the test program executed
// anew (its environment inherited, its standard output discarded), its
// pipe to the parent as the subprocess's pipe.
subprocess fresh_child(const char *name, const std::string &arg);

// Runs fresh_child(name, arg) to its end: what the body wrote and returned,
// with died added when the child did not exit cleanly.
std::string fresh_child_failures(const char *name, const std::string &arg, const char *died = "");

}  // namespace kvt::testing

#endif
