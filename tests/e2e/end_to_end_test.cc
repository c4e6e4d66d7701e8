// The natives end to end: a Java program, the real library and the real
// store, seeded through the client API; run as a process with -Xcheck:jni.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::read_file;
using kvt::testing::security;
using kvt::testing::temp_dir;
using kvt::testing::temp_store;

struct run_result {
  int status;
  std::string output;
};

// The command line of a Java program of the e2e jar; prefix goes before java
// (to change user), library names the JNI library.
std::string java_command(const std::string &store, const std::string &class_path,
                         const std::string &arguments, const std::string &prefix = "",
                         const std::string &library = KVT_NATIVE_LIBRARY) {
  return "KVT_REGISTRY='" + store + "' LC_ALL=C.UTF-8 " + prefix + KVT_JAVA +
         " -XX:-UsePerfData -Xcheck:jni -Dkvt.native.library='" + library + "' -cp '" + class_path +
         "' " + arguments + " 2>&1";
}

run_result finish(FILE *pipe) {
  run_result r{-1, ""};
  if (!pipe) return r;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe)) > 0;) r.output.append(buf.data(), n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A Java program that ran cleanly: exit status 0, no warning of the JVM,
// and each of wanted in its output; what names the run in a failure.
void expect_clean(const run_result &r, std::initializer_list<std::string> wanted,
                  const std::string &what = "") {
  EXPECT_EQ(r.status, 0) << what << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << what << r.output;
  for (const std::string &w : wanted)
    EXPECT_NE(r.output.find(w), std::string::npos) << what << w << " in: " << r.output;
}

run_result run_command(const std::string &command) { return finish(popen(command.c_str(), "r")); }

run_result run_program(const std::string &store, const std::string &class_path,
                       const std::string &arguments, const std::string &prefix = "",
                       const std::string &library = KVT_NATIVE_LIBRARY) {
  return run_command(java_command(store, class_path, arguments, prefix, library));
}

// What a program run as another user needs, copied into a directory of its
// own that every user can read: the checkout and its build tree may lie
// below a directory of mode 0700.
class shared_runtime {
 public:
  shared_runtime() {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    std::string jars = KVT_JARS, sep;
    for (size_t start = 0; start <= jars.size();) {
      size_t colon = jars.find(':', start);
      std::string jar = jars.substr(start, colon == std::string::npos ? colon : colon - start);
      class_path_ += sep + copy(jar, fs::path(jar).filename());
      sep = ":";
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    library_ = copy(KVT_NATIVE_LIBRARY, "libkvtnative.so");
    copy(KVT_CLIENT_LIBRARY, KVT_CLIENT_SONAME);
    copy(KVT_PLATFORM_LIBRARY, KVT_PLATFORM_SONAME);
  }
  const std::string &class_path() const { return class_path_; }
  const std::string &library() const { return library_; }
  // Put before java: the copied libraries come before the build tree's.
  std::string environment() const { return "LD_LIBRARY_PATH='" + dir_.path() + "' "; }

 private:
  std::string copy(const std::string &from, const std::string &name) {
    namespace fs = std::filesystem;
    fs::path to = fs::path(dir_.path()) / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
    return to.string();
  }
  kvt::testing::temp_dir dir_;
  std::string class_path_, library_;
};

run_result run_java(const std::string &store, const std::string &class_path,
                    const std::string &log) {
  return run_program(store, class_path, "EndToEnd '" + log + "'");
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    prkvt_ctx ctx = store.ctx();
    prkvt_key system, k;
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    sec_attr s = kvt::testing::own_security();
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, "e2e.name", s, &k, nullptr, 3, "blue", 5), 0u);
    prkvt_close_key(ctx, k);
    const char list[] = "one\0zw\xC3\xB6lf\0";
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, "e2e.list", s, &k, nullptr, 5, list, sizeof list),
              0u);
    prkvt_close_key(ctx, k);
    prkvt_close_key(ctx, system);
  }
  temp_store store;
};

TEST_F(EndToEnd, TraceToALogFile) {
  std::string log = store.dir() + "/trace.log";
  run_result r = run_java(store.file(), KVT_JARS, log);
  expect_clean(r, {"end to end: ok"});
  std::string trace = read_file(log);
  EXPECT_EQ(trace.rfind("\n initializeKVTLevel: NEW level = 0\n", 0), 0u) << trace;
  for (const char *line :
       {"openKey: prkvt_open_key retval = 0\n", "getKeyValue: value is [blue] dtype = 3\n",
        "getKeyValues: count=2\n", "deleteKey: recurse is 1\n",
        "openKey: prkvt_open_key failed for KVT key SYSTEM..bad\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

TEST_F(EndToEnd, TraceToStandardOutput) {
  run_result r = run_java(store.file(), KVT_JARS, "-");
  expect_clean(r, {"keyExists: prkvt_open_key retval = 4 \n"});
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
  ASSERT_EQ(
      prkvt_set_key_security(store.ctx(), k, security("someone-else", "nobody-group", 63, 63, 3)),
      0u);
  prkvt_close_key(store.ctx(), k);
  shared_runtime runtime;
  r = run_program(store.file(), runtime.class_path(), "WriteEndToEnd refused SYSTEM.w.locked",
                  runtime.environment() + "setpriv --reuid=nobody --regid=nogroup --clear-groups ",
                  runtime.library());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("writers end to end: ok"), std::string::npos) << r.output;
}

TEST(TreeEndToEnd, ListCopyAndMove) {
  temp_store store;
  expect_clean(run_program(store.file(), KVT_JARS, "TreeEndToEnd"), {"tree end to end: ok"});
}

// Characters and lists as Java writes them and a C client (this test, through
// the client API) reads them, and the other way round.
TEST(TextEndToEnd, SupplementaryCharactersMeetTheCClient) {
  temp_store store;
  const std::string face = "\xF0\x9F\x98\x80";
  run_result r = run_program(store.file(), KVT_JARS, "TextEndToEnd write");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  prkvt_key k = 0;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &k, ("SYSTEM.text.java" + face).c_str()), 0u)
      << "Java's name is the C client's UTF-8";
  char value[64] = {};
  int32_t type = 0;
  uint32_t size = sizeof value;
  ASSERT_EQ(prkvt_get_value(store.ctx(), k, &type, value, &size), 0u);
  EXPECT_EQ(std::string(value, size), "value " + face + std::string(1, '\0'));
  prkvt_close_key(store.ctx(), k);
  const std::pair<const char *, std::string> kept[] = {
      {"SYSTEM.text.exotic0", "lone \xED\xA0\x80 high"},
      {"SYSTEM.text.exotic2", std::string("nul\xC0\x80inside")},
      {"SYSTEM.text.exotic3", face + face}};
  for (const auto &[key, bytes] : kept) {
    ASSERT_EQ(prkvt_open_key(store.ctx(), &k, key), 0u) << key;
    size = sizeof value;
    ASSERT_EQ(prkvt_get_value(store.ctx(), k, &type, value, &size), 0u) << key;
    EXPECT_EQ(std::string(value, size - 1), bytes) << key;
    prkvt_close_key(store.ctx(), k);
  }

  const std::string nul(1, '\0');
  const std::string packed = "lone \xED\xA0\x80 high" + nul + "lone \xED\xB0\x80 low" + nul +
                             "nul\xC0\x80inside" + nul + face + face + nul + nul;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &k, "SYSTEM.text.list"), 0u);
  char list_value[128] = {};
  size = sizeof list_value;
  ASSERT_EQ(prkvt_get_value(store.ctx(), k, &type, list_value, &size), 0u);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(std::string(list_value, size), packed) << "Java's list in the C client's bytes";
  prkvt_close_key(store.ctx(), k);

  prkvt_key system = 0;
  ASSERT_EQ(prkvt_open_key(store.ctx(), &system, "SYSTEM"), 0u);
  std::string text = "from C " + face;
  ASSERT_EQ(prkvt_create_n_set_key(store.ctx(), system, ("SYSTEM.text.c" + face).c_str(),
                                   security(("owner" + face).c_str(), "g"), &k, nullptr, 3,
                                   text.c_str(), static_cast<int32_t>(text.size() + 1)),
            0u)
      << kvt::testing::last_error(store.ctx());
  prkvt_close_key(store.ctx(), k);
  std::string list = "one" + std::string(1, '\0') + face + std::string(2, '\0');
  ASSERT_EQ(prkvt_create_n_set_key(store.ctx(), system, "SYSTEM.text.clist", security("u", "g"), &k,
                                   nullptr, 5, list.data(), static_cast<int32_t>(list.size())),
            0u);
  prkvt_close_key(store.ctx(), k);
  prkvt_close_key(store.ctx(), system);
  expect_clean(run_program(store.file(), KVT_JARS, "TextEndToEnd read"), {"text end to end: ok"});
}

// Writers racing on the same absent key, in one JVM and in two at once.
// Two processes of 8 threads: every write of a new key succeeds, and of the
// createKey calls of one absent key exactly one creates it (the others fail
// with code 8).
TEST(RaceEndToEnd, EveryWriteOfANewKeySucceeds) {
  temp_store store;
  constexpr int kRounds = 100;
  std::string command =
      java_command(store.file(), KVT_JARS, "RaceEndToEnd 8 " + std::to_string(kRounds));
  FILE *first = popen(command.c_str(), "r");
  FILE *second = popen(command.c_str(), "r");
  int created = 0;
  for (const run_result &r : {finish(first), finish(second)}) {
    expect_clean(r, {"race end to end: 0 failed"});
    std::string marker = "race end to end: created ";
    size_t at = r.output.find(marker);
    ASSERT_NE(at, std::string::npos) << r.output;
    created += std::atoi(r.output.c_str() + at + marker.size());
  }
  EXPECT_EQ(created, kRounds);
}

TEST(DeepCopyEndToEnd, TheDeepestTreeOnA256KThreadStack) {
  temp_store store;
  expect_clean(run_program(store.file(), KVT_JARS, "DeepCopyEndToEnd 256"),
               {"deep copy end to end: ok"});
}

// The programs that make their own keys, on a store inside the Java process.
TEST(MemoryEndToEnd, TheNativesOnAStoreInTheProcess) {
  const std::string user = kvt::testing::process_user(), group = kvt::testing::process_group();
  const std::pair<std::string, const char *> programs[] = {
      {"TreeEndToEnd", "tree end to end: ok"},
      {"WriteEndToEnd write " + user + " " + group, "writers end to end: ok"},
      {"DeepCopyEndToEnd 256", "deep copy end to end: ok"},
      {"RaceEndToEnd 8 100", "race end to end: 0 failed"},
  };
  for (const auto &[program, ok] : programs)
    expect_clean(run_program("mem:", KVT_JARS, program), {ok}, program + ": ");
}

// The Java sample of the README, compiled and run as it stands there (its
// statements as the body of a main method, its imports above).
TEST(ReadmeEndToEnd, TheJavaSampleRunsAsWritten) {
  std::string readme = read_file(KVT_README);
  size_t section = readme.find("## The Java API");
  ASSERT_NE(section, std::string::npos);
  size_t begin = readme.find("```java\n", section);
  ASSERT_NE(begin, std::string::npos);
  begin += 8;
  size_t end = readme.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  std::istringstream sample(readme.substr(begin, end - begin));
  std::string imports, body;
  for (std::string line; std::getline(sample, line);)
    (line.rfind("import ", 0) == 0 ? imports : body) += line + "\n";
  temp_store store;
  std::string source = store.dir() + "/ReadmeSample.java";
  {
    std::ofstream out(source);
    out << imports << "public final class ReadmeSample {\n"
        << "  public static void main(String[] args) throws Exception {\n"
        << body << "    System.out.println(\"readme sample: ok\");\n  }\n}\n";
  }
  run_result r = run_command(std::string(KVT_JAVAC) + " -Xlint:all -Werror -cp " KVT_JAR " -d '" +
                             store.dir() + "' '" + source + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  // Twice on the same store: the sample can be run again as it stands.
  for (int round = 1; round <= 2; ++round) {
    r = run_program(store.file(), std::string(KVT_JAR) + ":" + store.dir(), "ReadmeSample");
    expect_clean(r, {"port = 7100\n", "hosts = [n1, n2]\n", "readme sample: ok"},
                 "round " + std::to_string(round) + ": ");
  }
}

}  // namespace
