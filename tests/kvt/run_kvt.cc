/*
 * Forks one child per call, feeds it the input through a pipe and gathers both outputs until they
 * end. A single poll loop serves all three pipes, since handling them one after another could
 * leave parent and child each waiting on a full pipe. A descriptor set to -1 marks a finished
 * pipe: poll skips it, and the loop ends once all three are done. Only then is the child reaped
 * and its status decoded.
 */
#include "run_kvt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace kvt::testing {

outcome run_kvt(const std::string &store, const std::vector<std::string> &args,
                const std::string &input, const std::vector<std::string> &env,
                const std::vector<std::string> &launcher) {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A copy of in[1] left open in the child would keep its own standard input from ever reaching
    // the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> words = launcher;
    words.insert(words.end(), {KVT_COMMAND, "--registry", store});
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    unsetenv("KVT_PROGRESS");
    std::vector<std::string> extra = env;
    for (auto &e : extra) putenv(e.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit before it has read everything; the write then fails with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // A blocking write of a large input could stall here while the child waits for its full output
  // pipe to be drained.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  outcome o;
  int open_count = 2;
  while (open_count > 0 || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_count;
      } else {
        (i == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace kvt::testing
