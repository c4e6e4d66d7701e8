/*
 * Checks the tagged blocks that u_allocm hands out and u_freem takes back: a begin tag at p - 16,
 * the requested size at p - 8, the payload rounded up to a multiple of 8, then an end tag. The
 * tests read these words directly around the returned pointer. A refused release shows in the
 * captured diagnostics and in bytes left as they were, so a diag_capture has to exist before the
 * calls it is to observe.
 */
#include "util/allocator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/diag_capture.h"

namespace {

using kvt::testing::diag_capture;

// Copies the bytes out, so p needs neither the alignment nor the type of a uint64_t.
uint64_t word_at(const void *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Looks for a part of a line because the messages carry addresses that differ from run to run.
bool any_line_contains(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class Allocator : public ::testing::Test {
 protected:
  platform_ctx *platform = platform_ctx_init(0);
};

TEST_F(Allocator, LaysOutTagsSizeAndZeroedPayload) {
  // n is the requested size and r the payload after rounding: 9 gives 16, so the end tag sits at p
  // + 16 while the size word still holds 9.
  struct {
    uint64_t n, r;
  } cases[] = {{0, 0}, {1, 8}, {5, 8}, {8, 8}, {9, 16}, {888, 888}};
  for (auto c : cases) {
    auto *p = static_cast<unsigned char *>(u_allocm(platform, c.n));
    ASSERT_NE(p, nullptr) << c.n;
    EXPECT_EQ(word_at(p - 16), PRKU_BEGIN_MEMTAG) << c.n;
    EXPECT_EQ(word_at(p - 8), c.n) << c.n;
    EXPECT_EQ(word_at(p + c.r), PRKU_END_MEMTAG) << c.n;
    // Runs to r rather than n, so the slack bytes after the requested size must be zero too.
    for (uint64_t i = 0; i < c.r; ++i) ASSERT_EQ(p[i], 0) << c.n;
    u_freem(platform, p);
  }
}

TEST_F(Allocator, TagBytesAreLittleEndianWords) {
  auto *p = static_cast<unsigned char *>(u_allocm(platform, 0));
  const unsigned char begin[8] = {0x6D, 0x42, 0x72, 0x50, 0, 0, 0, 0};
  const unsigned char end[8] = {0x72, 0x50, 0x6D, 0x45, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p - 16, begin, 8), 0);
  EXPECT_EQ(std::memcmp(p, end, 8), 0);  // size 0: the payload is the end tag
  u_freem(platform, p);
}

TEST_F(Allocator, RecordsEachAllocationAndRelease) {
  diag_capture diag;
  void *p = u_allocm(platform, 888);
  u_freem(platform, p);
  auto lines = diag.texts();
  // One line comes from the allocation and two from the release: its entry, then the actual
  // freeing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("4: u_allocm: metactx ["), std::string::npos);
  EXPECT_NE(lines[0].find("] size [888]"), std::string::npos);
  EXPECT_NE(lines[1].find("4: u_freem: metactx ["), std::string::npos);
  EXPECT_NE(lines[2].find("4: u_freem: ACTUAL ptr freeing ["), std::string::npos);
  EXPECT_NE(lines[2].find("], size [888]"), std::string::npos);
}

TEST_F(Allocator, WritesIntoSlackGoUnnoticedButPastItDamageTheEndTag) {
  diag_capture diag;
  auto *p = static_cast<unsigned char *>(u_allocm(platform, 5));
  // Size 5 is rounded to 8, so offsets 5 to 7 are slack that no tag covers.
  p[5] = p[6] = p[7] = 0xAA;
  u_freem(platform, p);
  EXPECT_FALSE(any_line_contains(diag.lines(), "INVALID"));

  p = static_cast<unsigned char *>(u_allocm(platform, 5));
  // Offset 8 is the lowest byte of the end tag, which turns 456d5072 into 456d50aa.
  p[8] = 0xAA;
  diag.clear();
  u_freem(platform, p);
  EXPECT_TRUE(any_line_contains(diag.lines(), "0: u_freem: INVALID PRKU_END_MEMTAG for memory ["));
  EXPECT_TRUE(
      any_line_contains(diag.lines(), "] size [5]End tag [456d50aa] Expected end tag [456d5072]"));
  EXPECT_EQ(word_at(p - 16), PRKU_BEGIN_MEMTAG) << "a damaged block is kept, not wiped";
  p[8] = 0x72;  // mend it so that it can go back
  u_freem(platform, p);
}

TEST_F(Allocator, ForeignPointerIsReportedAndLeftUnchanged) {
  diag_capture diag;
  // The pointer passed is 16 bytes in, so both header words are read inside the buffer. The size
  // word is 0x11 bytes as well, so an end tag looked up by it would lie far outside.
  unsigned char buffer[32];
  std::memset(buffer, 0x11, sizeof buffer);
  u_freem(platform, buffer + 16);
  EXPECT_TRUE(
      any_line_contains(diag.lines(), "Begin tag [11111111] Expected begin tag [5072426d]"));
  for (unsigned char b : buffer) ASSERT_EQ(b, 0x11);
}

TEST_F(Allocator, RefusalsAndNullArguments) {
  diag_capture diag;
  platform_globals no_memory_globals{nullptr};
  platform_ctx no_memory{&no_memory_globals};
  int dummy = 0;

  EXPECT_EQ(u_allocm(nullptr, 8), nullptr);
  EXPECT_EQ(u_allocm(&no_memory, 8), nullptr);
  // Adding 7 to round up would wrap to 3. This refusal has no line in the expected list below.
  EXPECT_EQ(u_allocm(platform, UINT64_MAX - 3), nullptr) << "rounding would wrap";
  EXPECT_EQ(u_allocm(platform, uint64_t{1} << 62), nullptr) << "the heap refuses";
  u_freem(nullptr, nullptr);
  u_freem(nullptr, &dummy);
  u_freem(&no_memory, &dummy);

  auto lines = diag.texts();
  // The null pointer is reported ahead of the null context, and neither context refusal is
  // followed by a line about tags.
  std::vector<std::string> expected = {
      "0: u_allocm: meta ctx is null",
      "0: u_allocm: memmgr ctx is null",
      "0: u_allocm: metactx [",  // the heap's refusal, with the total size
      "4: u_freem: metactx [0], ptr to free [0]",
      "1: u_freem: mem passed is null",
      "4: u_freem: metactx [0], ptr to free [",
      "0: u_freem: meta ctx is null",
      "4: u_freem: metactx [",
      "0: u_freem: memmgr ctx is null",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[2].find("ptr returned is NULL, size to mem_heap_calloc [24]"), std::string::npos)
      << "2^62 + 24 printed through %d shows its low 32 bits";
}

TEST_F(Allocator, WrappersWidenAndAlwaysReturnOne) {
  void *p = u_allocm32(platform, 12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(word_at(static_cast<char *>(p) - 8), 12u);
  EXPECT_EQ(u_freem_rc(platform, p), 1);
  // Zeroed and 32 bytes long, so the 16 bytes before &dummy[4] can be read and hold no begin tag.
  int dummy[8] = {};
  EXPECT_EQ(u_freem_rc(platform, nullptr), 1);
  EXPECT_EQ(u_freem_entry(platform, "key", &dummy[4]), 1) << "also when the block is refused";
}

}  // namespace
