// Trace with the Java trace class on the class path.
#include "bridge/trace.h"

#include "bridge_fixture.h"

namespace kvt::testing {
namespace {

using Trace = BridgeTest;

// Follows a line through prsrvut_trace to the Java trace class: the caller's flag decides whether
// anything is sent, and the length decides where the line is formatted. Short lines use a fixed
// buffer, longer ones a heap block, and a failed allocation sends a substitute text.
TEST_F(Trace, NothingWithTheFlagOff) {
  // Watches standard output too, so a line that merely went elsewhere would also fail the test.
  fd_capture out(1);
  call_void([&](JNIEnv *env) { prsrvut_trace(env, caller, "line %d\n", 1); });
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(Trace, LinesReachTheTraceClassWholeOfAnyLength) {
  trace_on();
  const std::string exactly(128, 'x'), longer(129, 'y'), much_longer(5000, 'z');
  call_void([&](JNIEnv *env) { prsrvut_trace(env, caller, "%s", exactly.c_str()); });
  EXPECT_TRUE(recorded("mem_heap_calloc").empty()) << "128 characters fit the fixed buffer";
  call_void([&](JNIEnv *env) {
    prsrvut_trace(env, caller, "%s", longer.c_str());
    prsrvut_trace(env, caller, "%s", much_longer.c_str());
    prsrvut_trace(env, caller, "openKey: prkvt_open_key retval = %d\n", 4);
  });
  // Three calls but two allocations: the 129 and 5000 character lines need a block, while the
  // short openKey line fits the buffer again.
  EXPECT_EQ(recorded("mem_heap_calloc"),
            (strings{"mem_heap_calloc(160, \"PRKVT\")", "mem_heap_calloc(5032, \"PRKVT\")"}))
      << "a block of the line's length plus one, for the time of the call";
  EXPECT_EQ(trace(),
            (strings{exactly, longer, much_longer, "openKey: prkvt_open_key retval = 4\n"}));
}

// The 200 character line is lost, and the literal text msgbuf goes out in its place.
TEST_F(Trace, NoMemoryForALongLineSendsMsgbuf) {
  trace_on();
  fake().mem_heap_calloc = [](mem_ctx *, mem_heap *, size_t, size_t, int, const char *, int) {
    return static_cast<void *>(nullptr);
  };
  const std::string longer(200, 'y');
  call_void([&](JNIEnv *env) { prsrvut_trace(env, caller, "%s", longer.c_str()); });
  EXPECT_EQ(trace(), (strings{"msgbuf"}));
}

TEST_F(Trace, CallerWithoutTheFlagGivesNoTraceAndLeavesTheLookupPending) {
  jobject bare = new_object("kvttest/BareCaller");
  call_void([&](JNIEnv *env) { prsrvut_trace(env, bare, "never\n"); });
  // Takes the pending lookup error off the thread, as most JNI calls must not be made while one is
  // pending.
  EXPECT_EQ(take_exception(), "java.lang.NoSuchFieldError");
  EXPECT_TRUE(trace().empty());
  real_env()->DeleteGlobalRef(bare);
}

}  // namespace
}  // namespace kvt::testing
