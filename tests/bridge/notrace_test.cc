// Trace without the Java trace class: to the caller's log file, else to
// standard output.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bridge/trace.h"
#include "bridge_fixture.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"
#include "natives_fixture.h"
#include "support/temp_store.h"

namespace kvt::testing {
namespace {

using NoTraceClass = BridgeTest;

void set_log_file(jobject caller, const char *name) {
  JNIEnv *env = real_env();
  jclass c = env->GetObjectClass(caller);
  jfieldID f = env->GetFieldID(c, "logFileName", "Ljava/lang/String;");
  jstring s = name ? env->NewStringUTF(name) : nullptr;
  env->SetObjectField(caller, f, s);
  if (s) env->DeleteLocalRef(s);
  env->DeleteLocalRef(c);
}

TEST_F(NoTraceClass, WithoutLogFileTheLinesGoToStandardOutput) {
  trace_on();
  fd_capture out(1);
  call_void([&](JNIEnv *env) {
    prsrvut_trace(env, caller, "first %s", "part");
    prsrvut_trace(env, caller, " and the rest\n");
  });
  EXPECT_EQ(out.text(), "first part and the rest\n") << "no line break is added";
}

TEST_F(NoTraceClass, LinesAreAppendedToTheLogFile) {
  temp_dir dir;
  std::string log = dir.path() + "/trace.log";
  trace_on();
  set_log_file(caller, log.c_str());
  fd_capture out(1);
  call_void([&](JNIEnv *env) {
    prsrvut_trace(env, caller, "one %d\n", 1);
    prsrvut_trace(env, caller, "two\n");
  });
  EXPECT_EQ(read_file(log), "one 1\ntwo\n");
  EXPECT_EQ(out.text(), "");
}

TEST_F(NoTraceClass, UnopenableLogFileFallsBackToStandardOutput) {
  trace_on();
  set_log_file(caller, "/nonexistent-dir/trace.log");
  fd_capture out(1);
  call_void([&](JNIEnv *env) { prsrvut_trace(env, caller, "the line\n"); });
  EXPECT_EQ(out.text(),
            "prsrvut_trace:Failed to open logfile /nonexistent-dir/trace.log, No such file or "
            "directory.\nAll subsequent trace output will be sent to standard output stream\n"
            "the line\n");
}

TEST_F(NoTraceClass, InitialisationTracesToTheLogFile) {
  temp_dir dir;
  std::string log = dir.path() + "/init.log";
  trace_on();
  set_log_file(caller, log.c_str());
  initialise(3);
  EXPECT_EQ(read_file(log),
            "\n initializeKVTLevel: NEW level = 3\n\n initializeKVTLevel: NEW prkvt_init retval = "
            "0\n");
}

TEST_F(NoTraceClass, CallerWithoutLogFileNameTracesToStandardOutput) {
  jobject silent = new_object("kvttest/SilentCaller");
  fd_capture out(1);
  call_void([&](JNIEnv *env) { prsrvut_trace(env, silent, "to stdout %d\n", 1); });
  EXPECT_EQ(out.text(), "to stdout 1\n");
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError")
      << "the failed lookup is left for the Java caller";
  real_env()->DeleteGlobalRef(silent);
}

using NoTraceClassNatives = NativesTest;

TEST_F(NoTraceClassNatives, AGetLogFileNameThatThrowsStopsTheWrite) {
  open_root();
  jobject throwing = new_object("kvttest/ThrowingLogCaller");
  std::swap(caller, throwing);
  fd_capture out(1);
  set_key_value("SYSTEM.fresh", "v", 3, "SYSTEM");
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException");
  create_key("SYSTEM.created", 3, "SYSTEM");
  EXPECT_EQ(take_exception(), "java.lang.IllegalStateException");
  std::swap(caller, throwing);
  EXPECT_TRUE(recorded("prkvt_create").empty());
  EXPECT_TRUE(recorded("prkvt_set").empty());
  EXPECT_EQ(stored("SYSTEM.fresh"), "<missing>");
  EXPECT_EQ(stored("SYSTEM.created"), "<missing>");
  real_env()->DeleteGlobalRef(throwing);
}

}  // namespace
}  // namespace kvt::testing
