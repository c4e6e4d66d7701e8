// Runs the kvt command as a child process and collects what it wrote.
#ifndef KVT_TESTS_KVT_RUN_KVT_H
#define KVT_TESTS_KVT_RUN_KVT_H

#include <string>
#include <vector>

namespace kvt::testing {

struct outcome {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + the signal
};

// Runs the command with args on the store file, input on its standard input,
// extra environment entries ("NAME=value") added; through launcher (a
// command and its arguments, such as setpriv ...) when one is given.
outcome run_kvt(const std::string &store, const std::vector<std::string> &args,
                const std::string &input = {}, const std::vector<std::string> &env = {},
                const std::vector<std::string> &launcher = {});

}  // namespace kvt::testing

#endif
