// A program that ends without ending its context (exit_writer.c, and
// ExitWriter.java in a JVM): by a return from main or exit() from another
// thread, with writes, grouped
// commits, a call scope and a watch under way, or with a scope left open.
// On every backend it ends with status 0, neither crashing nor hanging;
// on a store that outlives the process every acknowledged write is there
// and nothing of a scope that did not end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/backends.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::subprocess;

// The longest a run may take: a program still running then has hung.
constexpr unsigned kBoundSeconds = 120;

struct exit_case {
  const char *label;
  const char *how;  // exit_writer's HOW
  int writers;
  int count;  // values each writer has acknowledged before the end
};

void PrintTo(const exit_case &c, std::ostream *os) { *os << c.label; }

constexpr exit_case kCases[] = {
    {"ReturnWhileWriting", "return", 4, 15},
    {"ExitFromAnotherThreadWhileWriting", "exit", 4, 15},
    {"ReturnIdleWithAScopeLeftOpen", "idle", 2, 5},
    {"ExitInACallbackWhileWriting", "callback", 4, 15},
};
constexpr int kRounds = 3;  // each ending lands elsewhere in the writes

struct acks {
  std::map<int, long> writers;  // the last value acknowledged, by writer
  long scope = 0;               // the last pair acknowledged
};

acks parse(const std::string &output) {
  acks a;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    long t = 0, v = 0;
    if (!(words >> kind)) continue;
    if (kind == "w" && words >> t >> v) a.writers[static_cast<int>(t)] = v;
    if (kind == "s" && words >> v) a.scope = v;
  }
  return a;
}

// The number the key holds, -1 when it cannot be read.
long number_at(prkvt_ctx ctx, const std::string &name) {
  std::string text = kvt::testing::value_of(ctx, name);
  char *end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  return end && *end == '\0' && !text.empty() ? n : -1;
}

// The programs: exit_writer.c, and the same through the Java API in a JVM.
struct program {
  const char *label;
  std::vector<std::string> command;  // the location, HOW, WRITERS and COUNT follow
};

std::vector<program> programs() {
  std::vector<program> all{{"C", {KVT_EXIT_WRITER}}};
#ifdef KVT_JAVA
  all.push_back({"Jvm",
                 {KVT_JAVA, "-XX:-UsePerfData", "-Xcheck:jni",
                  "-Dkvt.native.library=" KVT_NATIVE_LIBRARY, "-cp", KVT_JARS, "ExitWriter"}});
#endif
  return all;
}

void PrintTo(const program &p, std::ostream *os) { *os << p.label; }

class Exit
    : public ::testing::TestWithParam<std::tuple<kvt::testing::backend, exit_case, program>> {};

TEST_P(Exit, EndsCleanlyAndKeepsWhatWasAcknowledged) {
  const auto &[backend, c, prog] = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto where = backend.make();
    const std::string location = where->location();
    auto child = subprocess::piped([&](int out) {
      dup2(out, 1);
      dup2(out, 2);
      alarm(kBoundSeconds);  // a hang ends in SIGALRM
      std::vector<std::string> words = prog.command;
      words.insert(words.end(),
                   {location, c.how, std::to_string(c.writers), std::to_string(c.count)});
      std::vector<char *> argv;
      for (auto &w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      return 127;
    });
    int status = 0;
    std::string output;
    ASSERT_TRUE(child.wait(&status, &output));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << output;
    EXPECT_EQ(output.find("WARNING in native method"), std::string::npos) << output;
    acks a = parse(output);
    ASSERT_EQ(a.writers.size(), static_cast<size_t>(c.writers)) << output;
    for (auto [t, v] : a.writers) EXPECT_GE(v, c.count) << "writer " << t;
    if (backend.name == "Memory") continue;  // the store went with the process

    prkvt_ctx ctx = 0;
    char text[PRKVT_ERROR_TEXT] = {};
    uint64_t len = sizeof text;
    ASSERT_EQ(prkvt_open_ctx(&ctx, location.c_str(), -1, text, &len, PRKVT_OPEN_EXISTING), 0u)
        << text;
    const bool idle = std::string(c.how) == "idle";
    for (auto [t, v] : a.writers) {
      // A write under way at the end may or may not have been committed.
      long stored = number_at(ctx, "SYSTEM.exit.w" + std::to_string(t));
      EXPECT_GE(stored, v) << "writer " << t;
      EXPECT_LE(stored, idle ? v : v + 1) << "writer " << t;
    }
    long pair_a = number_at(ctx, "SYSTEM.exit.a"), pair_b = number_at(ctx, "SYSTEM.exit.b");
    EXPECT_EQ(pair_a, pair_b) << "a call scope committed in part";
    if (a.scope > 0 || pair_a >= 0) {
      EXPECT_GE(pair_a, a.scope);
      EXPECT_LE(pair_a, idle ? a.scope : a.scope + 1) << "a scope that never ended was committed";
    }
    prkvt_terminate(ctx);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Exit,
                         ::testing::Combine(::testing::ValuesIn(kvt::testing::backends()),
                                            ::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(programs())),
                         [](const auto &p) {
                           return std::string(std::get<1>(p.param).label) + "_" +
                                  std::get<2>(p.param).label + "_" + std::get<0>(p.param).name;
                         });

}  // namespace
