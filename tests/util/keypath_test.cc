/*
 * Tests the helpers for dotted key names: u_ator makes a child's path relative to a parent,
 * u_get_keydepth and u_get_depth count components, u_check_keycomp judges whether a name is well
 * formed, and u_zero_buf clears bytes. Apart from u_zero_buf, they return 0 on success and 1 on
 * refusal. Most tests run a table of cases, with output buffers preset to "junk" to show what was
 * written. Where the reason for a refusal matters, it is read from the level 0 diagnostics.
 */
#include "util/keypath.h"

#include <gtest/gtest.h>

#include <string>

#include "support/diag_capture.h"

namespace {

using kvt::testing::diag_capture;

// Keeps the level 0 lines and cuts their first three characters, "0: ", so that trace lines do not
// disturb the comparison.
std::vector<std::string> refusals(const diag_capture &diag) {
  std::vector<std::string> out;
  for (const auto &t : diag.texts())
    if (t.rfind("0: ", 0) == 0) out.push_back(t.substr(3));
  return out;
}

class KeyPath : public ::testing::Test {
 protected:
  platform_ctx *platform = platform_ctx_init(0);
};

TEST_F(KeyPath, RelativePath) {
  // A child whose first component differs from the parent's counts as relative already: "b.c"
  // under "root.a" stays "b.c", while "root.b" shares the root and is refused. A child equal to
  // the parent is refused too, with a slightly different wording. The last two cases fail without
  // any level 0 line.
  struct {
    const char *parent, *child;
    int32_t result;
    const char *relative;
    const char *refusal;
  } cases[] = {
      {"root.a", "root.a.b.c", 0, "b.c", nullptr},
      {"root.a", "b.c", 0, "b.c", nullptr},
      {"root.a", "root.a", 1, "",
       "u_ator: ERROR parent key name [root.a] is not a substring of the child key name [root.a]"},
      {"root.a", "root.b", 1, "",
       "u_ator: ERROR parent key name [root.a] is not a substring of child key name [root.b]"},
      // The parent's name inside the child but not as its leading components.
      {"root.a", "root.ab.c", 1, "",
       "u_ator: ERROR parent key name [root.a] is not a substring of child key name [root.ab.c]"},
      {"root.a", "root.x.root.a.b", 1, "",
       "u_ator: ERROR parent key name [root.a] is not a substring of child key name "
       "[root.x.root.a.b]"},
      {"", "root.a", 1, "", nullptr},
      {"root", "...", 1, "", nullptr},
  };
  for (const auto &c : cases) {
    // A new capture for each case, so that the count of refusals below belongs to this call alone.
    diag_capture diag;
    char relative[64] = "junk";
    EXPECT_EQ(u_ator(platform, c.parent, c.child, relative), c.result) << c.child;
    EXPECT_STREQ(relative, c.relative) << c.child;
    auto lines = refusals(diag);
    if (c.refusal) {
      ASSERT_EQ(lines.size(), 1u) << c.child;
      EXPECT_EQ(lines[0], c.refusal);
    } else {
      EXPECT_TRUE(lines.empty()) << c.child;
    }
  }
}

TEST_F(KeyPath, RelativePathTraceAndNullArguments) {
  diag_capture diag;
  // Left uninitialised, yet the first trace line must show an empty rel_key_path, so the routine
  // may not print what the caller left there.
  char relative[64];
  ASSERT_EQ(u_ator(platform, "root.a", "root.a.b", relative), 0);
  auto t = diag.texts();
  std::vector<std::string> routine;
  // The search also matches "ku_ator", which the first expected line carries, and drops lines of
  // other routines.
  for (const auto &line : t)
    if (line.find("u_ator") != std::string::npos) routine.push_back(line);
  std::vector<std::string> expected = {
      "4: ku_ator: parent_key_name [root.a], subkey [root.a.b], rel_key_path []",
      "4: u_ator: parent_key_root [root], subkey_comp_first [root]",
      "4: u_ator: checking; parent_key_name [root.a] for subkey [root.a.b]",
      "4: u_ator: the temp key path is [b], length [1]",
      "4: u_ator: the relative key name is b",
  };
  EXPECT_EQ(routine, expected);
  diag.clear();
  EXPECT_EQ(u_ator(platform, nullptr, "a", relative), 1);
  // The names are equal, but the null buffer is reported instead, so the null check comes first.
  EXPECT_EQ(u_ator(platform, "a", "a", nullptr), 1);
  EXPECT_EQ(refusals(diag),
            std::vector<std::string>(2, "u_ator: One of the passes strings was NULL"));
}

TEST_F(KeyPath, Depth) {
  // Empty components are not counted, and last is the last non-empty one. The prefix is the text
  // before the final dot, so "a..b" has depth 2 and prefix "a.", and "a.b." has prefix "a.b".
  // Without a dot the prefix is a single space, whereas ".a" gives an empty one.
  struct {
    const char *name;
    int32_t depth;
    const char *last, *prefix;
  } cases[] = {
      {"root.a.b", 3, "b", "root.a"}, {"root", 1, "root", " "}, {"", 0, "", " "},
      {"a..b", 2, "b", "a."},         {".a", 1, "a", ""},       {"a.b.", 2, "b", "a.b"},
  };
  for (const auto &c : cases) {
    int32_t depth = -1;
    char last[64] = "junk", prefix[64] = "junk";
    ASSERT_EQ(u_get_keydepth(platform, c.name, &depth, last, prefix), 0) << c.name;
    EXPECT_EQ(depth, c.depth) << c.name;
    EXPECT_STREQ(last, c.last) << c.name;
    EXPECT_STREQ(prefix, c.prefix) << c.name;
  }
}

TEST_F(KeyPath, DepthWithoutBothBuffersWritesOnlyTheDepth) {
  diag_capture diag;
  int32_t depth = -1;
  char last[16] = "junk";
  ASSERT_EQ(u_get_depth(platform, "root.a.b", &depth), 0);
  EXPECT_EQ(depth, 3);
  // With only one of the two buffers given, neither is filled, so last keeps its "junk".
  ASSERT_EQ(u_get_keydepth(platform, "root.a", &depth, last, nullptr), 0);
  EXPECT_STREQ(last, "junk");
  auto t = diag.texts();
  // The line names u_get_keydepth although the call was to u_get_depth.
  EXPECT_NE(
      std::find(t.begin(), t.end(), "4: u_get_keydepth: The keyname [root.a.b] has depth 3. "),
      t.end());
  // A value no count here would give, to show that a null name leaves the output alone.
  depth = 42;
  EXPECT_EQ(u_get_depth(platform, nullptr, &depth), 1);
  EXPECT_EQ(depth, 42);
}

TEST_F(KeyPath, WellFormedNames) {
  // The longest component accepted and the shortest one refused for its length.
  const std::string c255(255, 'x'), c256(256, 'x');
  // The refusals are listed in order, as one call can write several: an overlong component
  // followed by another gives two lines, an overlong last one gives just one.
  struct {
    std::string name;
    int32_t result;
    std::vector<std::string> refusals;
  } cases[] = {
      {"root.a", 0, {}},
      {"root." + c255, 0, {}},
      {"", 1, {"u_check_keycomp:2': Case 1"}},
      {".", 1, {"u_check_keycomp:2': Case 1"}},
      {"a.", 1, {"u_check_keycomp:3': Case 3 or 4"}},
      {".a", 1, {"u_check_keycomp:3': Case 3 or 4"}},
      {"a..b", 1, {"u_check_keycomp:3': Case 3 or 4"}},
      {"a." + c256, 1, {"u_check_keycomp:3': Case 2"}},
      {c256 + ".a", 1, {"u_check_keycomp:3': Case 2", "u_check_keycomp:3': Case 3 or 4"}},
  };
  for (const auto &c : cases) {
    diag_capture diag;
    EXPECT_EQ(u_check_keycomp(platform, c.name.c_str()), c.result) << c.name;
    EXPECT_EQ(refusals(diag), c.refusals) << c.name;
  }
  diag_capture diag;
  EXPECT_EQ(u_check_keycomp(platform, nullptr), 1);
  EXPECT_EQ(refusals(diag), std::vector<std::string>{"u_check_keycomp: keyname passed was NULL"});
}

TEST_F(KeyPath, ZeroBuffer) {
  // Non-zero bytes, so that a size of 0 can be seen to write nothing and a size of 3 to stop
  // before b[3]. The pointer passed comes back in each case, null included.
  char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(u_zero_buf(nullptr, b, 0), b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(u_zero_buf(nullptr, b, 3), b);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(u_zero_buf(nullptr, nullptr, 3), nullptr);
}

}  // namespace
