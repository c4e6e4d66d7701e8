// What the bridge tests share: a recording caller object, the natives called
// through the counting environment inside a local frame of 16 references (as
// a call from Java has), and the checks that every string and reference
// taken was given back.
#ifndef KVT_TESTS_BRIDGE_FIXTURE_H
#define KVT_TESTS_BRIDGE_FIXTURE_H

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "bridge/context.h"
#include "jvm.h"
#include "recording.h"
#include "support/temp_store.h"

namespace kvt::testing {

std::vector<std::string> split_records(const std::string &joined);

// Redirects a file descriptor (1 or 2) into a file while it lives.
class fd_capture {
 public:
  explicit fd_capture(int fd);
  ~fd_capture();
  fd_capture(const fd_capture &) = delete;
  fd_capture &operator=(const fd_capture &) = delete;
  std::string text();  // what was written so far

 private:
  int fd_, saved_;
  std::string path_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls a native: f(env, caller) inside a local frame; checks the counts;
  // returns the native's result as a local reference of the outer frame.
  template <class F>
  auto call(F &&native, int results_allowed = 1) {
    JNIEnv *real = real_env();
    real->PushLocalFrame(16);
    reset_counts();
    auto result = native(counting_env());
    check_counts(result != nullptr ? results_allowed : 0);
    return static_cast<decltype(result)>(real->PopLocalFrame(result));
  }
  template <class F>
  void call_void(F &&native) {
    JNIEnv *real = real_env();
    real->PushLocalFrame(16);
    reset_counts();
    native(counting_env());
    check_counts(0);
    real->PopLocalFrame(nullptr);
  }
  void check_counts(int live_allowed);

  // Initialises the bridge against the test's store.
  void initialise(int level = 0);
  std::vector<std::string> events();
  std::vector<std::string> trace();
  void clear_events();
  void trace_on();
  // A Java string (local reference in the current frame).
  jstring str(const char *utf) { return java_string(utf); }
  // Writes a value through the client API.
  void put(const std::string &name, int32_t type, const std::string &bytes);

  temp_store store;
  jobject caller = nullptr;

 private:
  size_t output_before_ = 0;
};

}  // namespace kvt::testing

#endif
