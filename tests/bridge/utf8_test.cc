// The one UTF-8 decoder (util/utf8), and the bridge's conversions between
// modified UTF-8 and standard UTF-8 over it.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include "bridge/jtext.h"
#include "jvm.h"

namespace kvt::testing {
namespace {

// Covers the decoder for a single UTF-8 sequence and, above it, the bridge's conversions between
// Java's modified form and the standard one. The decoder accepts what the modified form needs, C0
// 80 for U+0000 and surrogates in three bytes, and reports other malformed input as length 0. The
// conversions build on that: surrogate pairs are joined into four-byte sequences, and bytes that
// cannot be decoded are handled without failing.
TEST(Utf8, DecodeTakesOneSequence) {
  struct {
    const char *what;
    std::string bytes;
    uint32_t code;
    size_t length;  // 0: malformed
  } cases[] = {
      {"ASCII", "A", 0x41, 1},
      {"DEL", "\x7F", 0x7F, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"modified U+0000", "\xC0\x80", 0, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"a high surrogate in three bytes", "\xED\xA0\x80", 0xD800, 3},
      {"a low surrogate in three bytes", "\xED\xBF\xBF", 0xDFFF, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"the last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"only the first sequence", "ab", 0x61, 1},
      {"stray continuation", "\x80", 0, 0},
      {"overlong two bytes", "\xC1\xBF", 0, 0},
      {"C0 other than C0 80", "\xC0\x81", 0, 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"truncated two", "\xC3", 0, 0},
      {"truncated three", "\xE2\x82", 0, 0},
      {"truncated four", "\xF0\x9F\x98", 0, 0},
      {"continuation missing", "\xE2\x28\xA1", 0, 0},
      {"FF", "\xFF", 0, 0},
  };
  for (const auto &c : cases) {
    auto q =
        kvt::utf8::decode(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(q.length, c.length) << c.what;
    // A malformed sequence has no code worth comparing, so its length of 0 is the whole answer.
    if (c.length) {
      EXPECT_EQ(q.code, c.code) << c.what;
    }
  }
}

// ED A0 BD is D83D and ED B8 80 is DE00. Together they give 10000 + (3D << 10) + 200 = 1F600 in
// hexadecimal, so six bytes become the four bytes F0 9F 98 80. Half a pair, or a pair in the wrong
// order, has no such value and stays as it is.
TEST(Utf8, ModifiedToStandardJoinsSurrogatePairsOnly) {
  struct {
    const char *what;
    std::string modified, standard;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a pair", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"two pairs and text", "a\xED\xA0\xBD\xED\xB8\x80z\xED\xA0\xBD\xED\xB8\x80",
       "a\xF0\x9F\x98\x80z\xF0\x9F\x98\x80"},
      {"a lone high surrogate", "a\xED\xA0\x80z", "a\xED\xA0\x80z"},
      {"a lone low surrogate", "\xED\xB0\x80", "\xED\xB0\x80"},
      {"low before high", "\xED\xB0\x80\xED\xA0\x80", "\xED\xB0\x80\xED\xA0\x80"},
      {"U+0000 keeps C0 80", "nul\xC0\x80in", "nul\xC0\x80in"},
      {"bytes that are no UTF-8 stay", "\xFF\xED\xA0\xBD\xED\xB8\x80", "\xFF\xF0\x9F\x98\x80"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kvt::bridge::to_standard_utf8(c.modified.c_str()), c.standard) << c.what;
    // Joining pairs is the one change the conversion makes, so the predicate must be true exactly
    // where the two texts differ.
    EXPECT_EQ(kvt::bridge::has_surrogate_pair(c.modified.c_str()), c.modified != c.standard)
        << c.what;
  }
}

// Each text passes through a C string, which is why U+0000 must arrive as C0 80. In the Java
// string it is a real zero character, hence the explicit length 5 in the last row. The undecodable
// byte FF turns into U+FFFD, which is EF BF BD.
TEST(Utf8, JavaStringsFromEitherForm) {
  JNIEnv *env = real_env();
  struct {
    const char *what;
    std::string text, utf8;  // utf8: the Java string's standard UTF-8
  } cases[] = {
      {"standard supplementary", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"modified supplementary", "\xED\xA0\xBD\xED\xB8\x80!", "\xF0\x9F\x98\x80!"},
      {"no UTF-8 at all",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"modified U+0000 beside a 4-byte form", "\xC0\x80\xF0\x9F\x98\x80",
       std::string("\0\xF0\x9F\x98\x80", 5)},
  };
  for (const auto &c : cases) {
    jstring s = kvt::bridge::new_string_utf(env, c.text.c_str());
    EXPECT_EQ(to_utf8(s), c.utf8) << c.what;
    env->DeleteLocalRef(s);
  }
}

}  // namespace
}  // namespace kvt::testing
