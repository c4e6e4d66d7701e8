/*
 * Sends the diagnostics service's output to a new temporary file and reads it back line by line.
 * Both ends of a capture change the environment first and then call diag_reconfigure. The
 * variables belong to the whole process, so captures must not overlap: the end of one would unset
 * the other's.
 */
#include "support/diag_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/diagnostics.h"

namespace kvt::testing {

diag_capture::diag_capture(int level) {
  char name[] = "/tmp/kvt-diag-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) ::close(fd);
  path_ = name;
  setenv("KVT_DIAG_FILE", path_.c_str(), 1);
  setenv("KVT_DIAG_LEVEL", std::to_string(level).c_str(), 1);
  diag_reconfigure();
}

diag_capture::~diag_capture() {
  unsetenv("KVT_DIAG_FILE");
  unsetenv("KVT_DIAG_LEVEL");
  diag_reconfigure();
  ::unlink(path_.c_str());
}

std::vector<std::string> diag_capture::lines() const {
  std::vector<std::string> out;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> diag_capture::texts() const {
  std::vector<std::string> out;
  for (const auto &line : lines()) {
    // "TESTCOMP 2: two" becomes "2: two"; a line without a space is kept whole.
    auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

void diag_capture::clear() { std::ofstream(path_, std::ios::trunc); }

}  // namespace kvt::testing
