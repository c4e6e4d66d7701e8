// Captures the lines of the diagnostics service in a temporary file.
#ifndef KVT_TESTS_DIAG_CAPTURE_H
#define KVT_TESTS_DIAG_CAPTURE_H

#include <string>
#include <vector>

namespace kvt::testing {

class diag_capture {
 public:
  explicit diag_capture(int level = 5);
  ~diag_capture();
  diag_capture(const diag_capture &) = delete;
  diag_capture &operator=(const diag_capture &) = delete;

  // Every line written since the capture began (or since the last clear).
  std::vector<std::string> lines() const;
  // The lines as "<level>: <text>" without the component.
  std::vector<std::string> texts() const;
  void clear();

 private:
  std::string path_;
};

}  // namespace kvt::testing

#endif
