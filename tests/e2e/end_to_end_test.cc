// The natives end to end: a Java program, the real library and the real
// store, seeded through the client API; run as a process with -Xcheck:jni.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::security;
using kvt::testing::temp_store;

struct run_result {
  int status;
  std::string output;
};

// Runs a Java program of the e2e jar; prefix goes before java (to change user).
run_result run_program(const std::string &store, const std::string &class_path,
                       const std::string &arguments, const std::string &prefix = "") {
  std::string command = "KVT_REGISTRY='" + store + "' LC_ALL=C.UTF-8 " + prefix + KVT_JAVA +
                        " -XX:-UsePerfData -Xcheck:jni -Dkvt.native.library=" KVT_NATIVE_LIBRARY
                        " -cp '" +
                        class_path + "' " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  run_result r{-1, ""};
  if (!pipe) return r;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe)) > 0;) r.output.append(buf.data(), n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

run_result run_java(const std::string &store, const std::string &class_path,
                    const std::string &log) {
  return run_program(store, class_path, "EndToEnd '" + log + "'");
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    prkvt_ctx ctx = store.ctx();
    prkvt_key system, k;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    sec_attr s = security(kvt::testing::process_user().c_str(),
                          kvt::testing::process_group().c_str());
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, "e2e.name", s, &k, nullptr, 3, "blue", 5), 0u);
    prkvt_close_key(ctx, k);
    const char list[] = "one\0zw\xC3\xB6lf\0";
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, "e2e.list", s, &k, nullptr, 5, list,
                                     sizeof list),
              0u);
    prkvt_close_key(ctx, k);
    prkvt_close_key(ctx, system);
  }
  temp_store store;
};

TEST_F(EndToEnd, TraceToALogFile) {
  std::string log = store.dir() + "/trace.log";
  run_result r = run_java(store.file(), KVT_JARS, log);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("end to end: ok"), std::string::npos) << r.output;
  std::string trace = read_file(log);
  EXPECT_EQ(trace.rfind("\n initializeKVTLevel: NEW level = 0\n", 0), 0u) << trace;
  for (const char *line : {"openKey: prkvt_open_key retval = 0\n",
                           "getKeyValue: value is [blue] dtype = 3\n",
                           "getKeyValues: count=2\n",
                           "deleteKey: recurse is 1\n",
                           "openKey: prkvt_open_key failed for KVT key SYSTEM..bad\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

TEST_F(EndToEnd, TraceToStandardOutput) {
  run_result r = run_java(store.file(), KVT_JARS, "-");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("keyExists: prkvt_open_key retval = 4 \n"), std::string::npos)
      << r.output;
}

TEST_F(EndToEnd, TraceToTheJavaTraceClass) {
  std::string log = store.dir() + "/unused.log";
  run_result r = run_java(store.file(), std::string(KVT_JARS) + ":" KVT_TRACE_JAR, log);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("INFO: openKey: prkvt_open_key retval = 0"), std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(log), "") << "the trace class comes first";
}

TEST(WritersEndToEnd, CreateWriteReadAndTheRightsOfAnotherUser) {
  temp_store store;
  const std::string user = kvt::testing::process_user(), group = kvt::testing::process_group();
  run_result r = run_program(store.file(), KVT_JARS, "WriteEndToEnd write " + user + " " + group);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  if (geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  store.share();
  // Type 5 gives everyone every right: take the others' write right away
  // through the client, then try the write as nobody.
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &k, "SYSTEM.w.locked"), 0u);
  ASSERT_EQ(prkvt_set_key_security(store.ctx(), k,
                                   security("someone-else", "nobody-group", 63, 63, 3)),
            0u);
  prkvt_close_key(store.ctx(), k);
  r = run_program(store.file(), KVT_JARS, "WriteEndToEnd refused SYSTEM.w.locked",
                  "setpriv --reuid=nobody --regid=nogroup --clear-groups ");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("writers end to end: ok"), std::string::npos) << r.output;
}

TEST(TreeEndToEnd, ListCopyAndMove) {
  temp_store store;
  run_result r = run_program(store.file(), KVT_JARS, "TreeEndToEnd");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("tree end to end: ok"), std::string::npos) << r.output;
}

}  // namespace
