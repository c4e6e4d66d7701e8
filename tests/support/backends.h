// The store backends that the conformance suite runs over: each makes fresh,
// empty store locations for one test at a time.
#ifndef KVT_TESTS_BACKENDS_H
#define KVT_TESTS_BACKENDS_H

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kvt::testing {

// A fresh store location (KVT_REGISTRY's value) that is removed when the
// object goes.
class store_location {
 public:
  virtual ~store_location() = default;
  virtual std::string location() const = 0;
};

struct backend {
  std::string name;  // a test-name suffix: letters and digits
  std::function<std::unique_ptr<store_location>()> make;
};

inline void PrintTo(const backend &b, std::ostream *os) { *os << b.name; }

// Every backend the suite runs over, SQLite first. A backend that needs a
// server the run has not started is left out (see backends.cc).
const std::vector<backend> &backends();

// A store file in a new temporary directory.
std::unique_ptr<store_location> sqlite_location();

}  // namespace kvt::testing

#endif
