/*
 * Checks the platform services through their public calls: heap blocks, the names of the process's
 * user and group, a string-keyed table, message texts, bounded formatting, tokenizing and the
 * diagnostics file. Each test builds the objects it needs and judges results by return code and by
 * what was left in the caller's buffers. The diagnostics test also works through the process
 * environment, which it clears again so that later tests start without its settings.
 */
#include "platform/services.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

__attribute__((format(printf, 3, 4))) int format(char *target, size_t limit, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = fmt_print_va(nullptr, target, limit, fmt, args);
  va_end(args);
  return n;
}

TEST(Memory, BlocksAreZeroedAndOverflowIsRefused) {
  platform_ctx *p = platform_ctx_init(0);
  ASSERT_NE(p, nullptr);
  // Asking again gives the same context, not a second one, so whoever initialises the platform
  // shares its memory service.
  EXPECT_EQ(p, platform_ctx_init(0));
  mem_ctx *m = p->globals->memory;
  mem_heap *h = mem_top_heap(m);
  ASSERT_NE(h, nullptr);
  auto *b = static_cast<unsigned char *>(mem_heap_calloc(m, h, 64, 1, 0, "PRKVT", 0));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], 0);
  mem_heap_free(m, h, b, 0);
  // SIZE_MAX times 2 wraps to SIZE_MAX - 1 in size_t, so the multiplication has to be checked;
  // null is the only accepted answer.
  EXPECT_EQ(mem_heap_calloc(m, h, SIZE_MAX, 2, 0, "PRKVT", 0), nullptr);
  EXPECT_EQ(mem_top_heap(nullptr), nullptr);
}

TEST(Identity, EffectiveUserAndPrimaryGroup) {
  std::vector<unsigned char> ctx(sysid_meta_size(1));
  sysid_error error{};
  char name[64];
  uint32_t len = 64;
  // The vector is zero-filled, and a context in that state must be refused until sysid_meta_init
  // has run on it.
  EXPECT_EQ(sysid_user_name(ctx.data(), &error, 0, name, 64, &len), SYSID_ERR_NOT_INITIALISED);
  ASSERT_EQ(sysid_meta_init(ctx.data(), &error, 0), 0);
  ASSERT_EQ(sysid_user_name(ctx.data(), &error, 0, name, 64, &len), 0);
  passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(name, pw->pw_name);
  EXPECT_EQ(len, std::strlen(pw->pw_name));
  // len goes in as the room and comes out as the name's length, so it is set again before each
  // call that relies on the room.
  len = 64;
  ASSERT_EQ(sysid_primary_group_name(ctx.data(), &error, 0, name, 64, &len), 0);
  EXPECT_STREQ(name, getgrgid(pw->pw_gid)->gr_name);
  // One byte cannot hold the name and its NUL. The call fails, yet len still reports the full
  // length without the NUL, from which a caller can size a new buffer.
  len = 1;
  EXPECT_EQ(sysid_user_name(ctx.data(), &error, 0, name, 1, &len), SYSID_ERR_TOO_SMALL);
  EXPECT_EQ(len, std::strlen(pw->pw_name));
  EXPECT_EQ(sysid_user_name(ctx.data(), &error, 0, nullptr, 64, &len), SYSID_ERR_ARGUMENT);
  EXPECT_EQ(sysid_meta_init(nullptr, &error, 0), SYSID_ERR_ARGUMENT);
}

TEST(StringTable, InsertSearchRemove) {
  str_table *t = StrTableCreate();
  int a = 1, b = 2;
  void *out = nullptr;
  // Results are read by sign. Insert gives more than 0 for a new key and 0 for one already there,
  // search gives less than 0 on a miss, and remove gives more than 0 when it took the key out and
  // handed back its value.
  EXPECT_LT(StrTableSearch(t, "k", &out), 0);
  EXPECT_GT(StrTableInsert(t, "k", &a), 0);
  EXPECT_EQ(StrTableInsert(t, "k", &b), 0) << "a present key is not replaced";
  ASSERT_GE(StrTableSearch(t, "k", &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_GT(StrTableRemove(t, "k", &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_LE(StrTableRemove(t, "k", &out), 0);
  StrTableDestroy(t);
}

TEST(StringTable, ManyThreads) {
  str_table *t = StrTableCreate();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([t, i] {
      // Keys start with the thread's own number, so no thread touches another's keys and each
      // result is certain; only the table itself is contended.
      for (int j = 0; j < 1000; ++j) {
        std::string key = std::to_string(i) + "." + std::to_string(j);
        ASSERT_GT(StrTableInsert(t, key.c_str(), t), 0);
        void *out;
        ASSERT_GE(StrTableSearch(t, key.c_str(), &out), 0);
        // Odd numbers are taken out again, so after the join 7.998 is still there and 7.999 is
        // gone.
        if (j % 2) {
          ASSERT_GT(StrTableRemove(t, key.c_str(), &out), 0);
        }
      }
    });
  for (auto &th : threads) th.join();
  void *out;
  EXPECT_GE(StrTableSearch(t, "7.998", &out), 0);
  EXPECT_LT(StrTableSearch(t, "7.999", &out), 0);
  StrTableDestroy(t);
}

TEST(Messages, TextsByNumber) {
  const msg_entry entries[] = {{4, "key %s does not exist"}};
  msg_ctx m;
  ASSERT_EQ(msg_ctx_init(&m, "PRKV", entries, 1), 0);
  // Fifteen characters and a NUL fit in text, so the 21-character message is cut after "not",
  // while length still gives the uncut 21.
  char text[16], info[512];
  const void *slot = nullptr;
  int32_t length = 0, found = 0;
  EXPECT_EQ(msg_get_text(&m, 4, text, sizeof text, &slot, info, 512, &length, &found), 0);
  EXPECT_STREQ(text, "key %s does not");
  EXPECT_EQ(length, 21);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(info, "PRKV");
  // An unknown number returns 1 but still fills text with a substitute, cut to the same 15
  // characters. The optional outputs may be null.
  EXPECT_EQ(msg_get_text(&m, 5, text, sizeof text, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "Message 5 not f");
}

TEST(Format, LimitsAreNeverPassed) {
  char b[8];
  std::memset(b, 'z', sizeof b);
  // The result is the count written, capped at the limit: 4 here, not the 6 characters of the full
  // text. The fifth byte keeps its 'z', which shows that nothing went past the limit.
  EXPECT_EQ(format(b, 4, "%s", "abcdef"), 4);
  EXPECT_EQ(std::string(b, 5), "abcdz") << "no NUL is written";
  std::string big(5000, 'q');
  std::vector<char> target(6000, 'z');
  // The full text has 5001 characters, so a long text must also stop at exactly 4999 and leave the
  // next byte alone.
  EXPECT_EQ(format(target.data(), 4999, "%s!", big.c_str()), 4999);
  EXPECT_EQ(target[4999], 'z');
  // Unlike the call above, str_printf returns the uncut length, 9 for "PRKV-26: ", and ends the
  // text with a NUL, which leaves 7 characters in the 8 bytes.
  EXPECT_EQ(str_printf(b, sizeof b, "%s-%d: ", "PRKV", 26), 9);
  EXPECT_STREQ(b, "PRKV-26");
}

TEST(Format, ThreadIdentityIsDistinctPerThread) {
  std::set<std::string> ids;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      char id[256];
      ASSERT_GT(thread_id_print(nullptr, nullptr, id, sizeof id), 0);
      // The threads share the set, so inserts take turns; two equal texts would merge and leave
      // fewer than 8.
      std::lock_guard lock(m);
      ids.insert(id);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(ids.size(), 8u);
}

TEST(Format, TokenizerJoinsSeparatorRuns) {
  char text[] = "..a..b.";
  char *state = nullptr;
  std::vector<std::string> parts;
  // The text is passed once and null after that, with state keeping the position. Leading,
  // repeated and trailing dots give no empty parts.
  for (char *t = str_tokenize(text, ".", &state); t; t = str_tokenize(nullptr, ".", &state))
    parts.push_back(t);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
}

TEST(Diagnostics, LevelFilterAndLineFormat) {
  char path[] = "/tmp/kvt-diag-test-XXXXXX";
  close(mkstemp(path));
  setenv("KVT_DIAG_FILE", path, 1);
  unsetenv("KVT_DIAG_LEVEL");
  diag_reconfigure();
  int comp = diag_comp_id("TESTCOMP");
  EXPECT_EQ(comp, diag_comp_id("TESTCOMP"));
  diag_print(comp, 0, "unset writes nothing");
  setenv("KVT_DIAG_LEVEL", "2", 1);
  diag_reconfigure();
  // At level 2 the lines of levels 0 and 2 pass and level 3 is dropped. The newline that ends the
  // first text does not produce an empty line.
  diag_trace(comp, 2, "two %d\n", 2);
  diag_print(comp, 3, "three");
  diag_trace(comp, 0, "zero");
  unsetenv("KVT_DIAG_FILE");
  unsetenv("KVT_DIAG_LEVEL");
  diag_reconfigure();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"TESTCOMP 2: two 2", "TESTCOMP 0: zero"}));
  unlink(path);
}

}  // namespace
