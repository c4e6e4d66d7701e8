// A real JVM inside the test process, started once with -Xcheck:jni, whose
// own output is kept so that any "WARNING in native method" fails the run;
// and a counting JNIEnv that forwards to the real one.
#ifndef KVT_TESTS_BRIDGE_JVM_H
#define KVT_TESTS_BRIDGE_JVM_H

#include <jni.h>

#include <string>
#include <vector>

namespace kvt::testing {

// The JVM's environment for the calling (main) thread; the JVM is started
// on first use with the class path the test binary was built with.
JNIEnv *real_env();
// Everything the JVM printed through its output hook so far.
std::string jvm_output();

// Counts what the natives take and give back through the environment.
struct jni_counts {
  int utf_chars_taken = 0;
  int utf_chars_released = 0;
  int local_refs_made = 0;
  int local_refs_deleted = 0;
  std::vector<std::string> calls;  // names of the JNI functions called, in order
};

// An environment whose functions count and forward to real_env(). Only the
// functions the bridge uses are present; any other slot is null, so that a
// new use shows at once.
JNIEnv *counting_env();
jni_counts &counts();
void reset_counts();

// Java helpers through the real environment.
jobject new_object(const char *class_name);                   // a global reference
std::string call_string(jobject object, const char *method);  // a String-returning method
std::string static_string(const char *class_name, const char *method);
void call_void(jobject object, const char *method);
void static_void(const char *class_name, const char *method);
jstring java_string(const char *utf);  // a local reference, modified UTF-8
std::string to_utf8(jstring s);        // the string's standard UTF-8 bytes
// Clears a pending exception and gives its class name ("" when none).
std::string take_exception();

}  // namespace kvt::testing

#endif
