/*
 * Prepares and checks each bridge test, and reads back what a native did. SetUp makes a fresh
 * recording caller; a test then usually runs initialise(), and the natives report to that caller.
 * events() and trace() fetch the logs from Java as one joined string and split it into records.
 * TearDown looks for what a native may have left behind: a pending exception or a JNI warning in
 * the JVM's output.
 */
#include "bridge_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

namespace kvt::testing {

namespace {

constexpr const char *kTrace = "kestro/tav/mgmt/trace/Trace";

// Looked up once and remembered. A failed FindClass leaves an exception pending, which must be
// cleared before further JNI calls; without the class, the trace simply reads as empty.
bool has_trace_class() {
  static const bool has = [] {
    JNIEnv *env = real_env();
    jclass c = env->FindClass(kTrace);
    if (!c) {
      env->ExceptionClear();
      return false;
    }
    env->DeleteLocalRef(c);
    return true;
  }();
  return has;
}

void static_clear_trace() {
  if (has_trace_class()) static_void(kTrace, "clear");
}

std::string trace_lines() { return has_trace_class() ? static_string(kTrace, "lines") : ""; }

}  // namespace

// An empty string gives no records at all, while a separator at the end gives a last empty one:
// "a", separator, "b" yields two records, and "a", separator yields "a" and "".
std::vector<std::string> split_records(const std::string &joined) {
  std::vector<std::string> out;
  if (joined.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t sep = joined.find('\x1e', start);
    out.push_back(joined.substr(start, sep == std::string::npos ? sep : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

fd_capture::fd_capture(int fd) : fd_(fd) {
  char name[] = "/tmp/kvt-fd-XXXXXX";
  int file = mkstemp(name);
  path_ = name;
  // Flushed before the switch, so that text buffered earlier still goes to the old destination and
  // not into the capture.
  std::fflush(fd == 1 ? stdout : stderr);
  saved_ = dup(fd);
  dup2(file, fd);
  close(file);
}

fd_capture::~fd_capture() {
  // Flushed while the descriptor still leads to the file; otherwise captured text would come out
  // on the restored stream.
  std::fflush(fd_ == 1 ? stdout : stderr);
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}

std::string fd_capture::text() {
  std::fflush(fd_ == 1 ? stdout : stderr);
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BridgeTest::SetUp() {
  // Remembers where the JVM's output stands, so that TearDown judges only what this test added.
  output_before_ = jvm_output().size();
  reset_recording();
  caller = new_object("kvttest/RecordingCaller");
  static_clear_trace();
}

void BridgeTest::TearDown() {
  reset_recording();
  EXPECT_EQ(take_exception(), "") << "no exception is left pending";
  real_env()->DeleteGlobalRef(caller);
  kvt::bridge::make_current(nullptr);
  std::string said = jvm_output().substr(output_before_);
  EXPECT_EQ(said.find("WARNING in native method"), std::string::npos) << said;
  EXPECT_EQ(said.find("WARNING: JNI local refs"), std::string::npos) << said;
}

// Compares the counts gathered since the last reset. A native that returns an object may leave one
// reference, its result: 5 made and 4 deleted passes with live_allowed 1 and fails with 0.
void BridgeTest::check_counts(int live_allowed) {
  const jni_counts &c = counts();
  EXPECT_EQ(c.utf_chars_taken, c.utf_chars_released) << "every UTF string given back";
  EXPECT_EQ(c.local_refs_made - c.local_refs_deleted, live_allowed)
      << "local references left: made " << c.local_refs_made << ", deleted "
      << c.local_refs_deleted;
}

void BridgeTest::initialise(int level) {
  call_void([&](JNIEnv *env) {
    Java_kestro_tav_mgmt_nativesystem_KVTNative_initializeKVTLevel(env, nullptr, level, caller);
  });
  ASSERT_NE(kvt::bridge::registry(), 0u) << ::testing::PrintToString(events());
  // Drops what initialisation itself reported, so a test sees only the events of its own calls.
  clear_events();
  reset_recording();
}

std::vector<std::string> BridgeTest::events() { return split_records(call_string(caller, "log")); }

std::vector<std::string> BridgeTest::trace() { return split_records(trace_lines()); }

void BridgeTest::clear_events() {
  kvt::testing::call_void(caller, "clear");
  static_clear_trace();
}

void BridgeTest::trace_on() { kvt::testing::call_void(caller, "traceOn"); }

// Sets the value of an existing key, or creates the key with the caller's own security when it
// cannot be opened. The name is the full one, such as "SYSTEM.probe". The recording is reset at
// the end so that this preparation does not count as the native's work.
void BridgeTest::put(const std::string &name, int32_t type, const std::string &bytes) {
  prkvt_ctx ctx = store.ctx();
  prkvt_key system = 0, key = 0;
  ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
  sec_attr s = own_security();
  prkvt_rc rc = prkvt_open_key(ctx, &key, name.c_str());
  if (rc == 0) {
    rc = prkvt_set_value(ctx, key, type, bytes.data(), static_cast<int32_t>(bytes.size()));
  } else {
    rc = prkvt_create_n_set_key(ctx, system, name.c_str(), s, &key, nullptr, type, bytes.data(),
                                static_cast<int32_t>(bytes.size()));
  }
  ASSERT_EQ(rc, 0u) << last_error(ctx);
  prkvt_close_key(ctx, key);
  prkvt_close_key(ctx, system);
  reset_recording();
}

}  // namespace kvt::testing
