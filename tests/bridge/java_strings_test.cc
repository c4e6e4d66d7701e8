// Java strings to bytes in the JVM's default character set and back.
#include "bridge/java_strings.h"

#include <cstring>

#include "bridge_fixture.h"

namespace kvt::testing {
namespace {

using JavaStrings = BridgeTest;

TEST_F(JavaStrings, ToBytesFitsOrReportsTheLength) {
  struct {
    size_t length;
    int32_t result, size_after;
  } cases[] = {{63, 0, 64}, {64, -10, 64}, {200, -10, 200}, {0, 0, 64}};
  for (const auto &c : cases) {
    std::string text(c.length, 'n');
    char buffer[64];
    std::memset(buffer, 'z', sizeof buffer);
    int32_t size = 64, result = 99;
    call_void([&](JNIEnv *env) {
      jstring s = env->NewStringUTF(text.c_str());
      result = java_string_to_bytes(env, s, buffer, &size);
      env->DeleteLocalRef(s);
    });
    EXPECT_EQ(result, c.result) << c.length;
    EXPECT_EQ(size, c.size_after) << c.length;
    if (c.result == 0)
      EXPECT_EQ(std::string(buffer), text);
    else
      EXPECT_EQ(buffer[0], 'z') << "untouched";
  }
}

TEST_F(JavaStrings, PendingExceptionAndNullGiveMinusOne) {
  char buffer[16];
  int32_t size = 16;
  jobject no_status = new_object("kvttest/NoStatusCaller");
  int32_t pending = 0, null_string = 0;
  jstring none = nullptr;
  call_void([&](JNIEnv *env) {
    null_string = java_string_to_bytes(env, none, buffer, &size);
    jclass c = env->GetObjectClass(no_status);
    env->GetMethodID(c, "absent", "()V");  // leaves an exception pending
    env->DeleteLocalRef(c);
    pending = java_string_to_bytes(env, none, buffer, &size);
  });
  EXPECT_EQ(null_string, -1);
  EXPECT_EQ(pending, -1);
  EXPECT_EQ(take_exception(), "java.lang.NoSuchMethodError");
  real_env()->DeleteGlobalRef(no_status);
}

TEST_F(JavaStrings, FileSeparatorAndFromBytes) {
  char buffer[8];
  int32_t size = 8, result = 1;
  call_void([&](JNIEnv *env) { result = java_file_separator(env, buffer, &size); });
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(buffer, "/");
  jstring empty = call([&](JNIEnv *env) { return java_string_from_bytes(env, ""); });
  EXPECT_EQ(to_utf8(empty), "");
  jstring word = call([&](JNIEnv *env) { return java_string_from_bytes(env, "bytes"); });
  EXPECT_EQ(to_utf8(word), "bytes");
}

}  // namespace
}  // namespace kvt::testing
