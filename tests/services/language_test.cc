/*
 * Tests that the locale variables choose a character set and that text in that set converts to
 * UTF-16. Each test calls environment(), which sets the variables, builds a global and a context,
 * and returns the language handle. The handle and context then yield a character set handle for
 * nls_to_unicode. Context and handle live in fixture buffers, so a second environment() call
 * reuses the same storage and must follow a teardown.
 */
#include "platform/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A language context and handle built for the environment the test sets.
class Language : public ::testing::Test {
 protected:
  void TearDown() override {
    if (prepared) nls_global_term(ctx_area);
    for (const char *v : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(v);
  }
  // A null argument unsets its variable, while an empty string sets it to empty. The variables are
  // changed before the first nls call because the handle depends on them.
  nls_lang *environment(const char *lc_all, const char *lc_ctype, const char *lang) {
    for (auto [var, value] : {std::pair{"LC_ALL", lc_all}, {"LC_CTYPE", lc_ctype}, {"LANG", lang}})
      value ? setenv(var, value, 1) : unsetenv(var);
    nls_error error{};
    nls_global *global = nls_global_init(0, 1, &error);
    EXPECT_NE(global, nullptr);
    EXPECT_EQ(nls_ctx_init(ctx_area, global, 0, 0), 0);
    prepared = true;
    return nls_lang_env(lang_area, 0, ctx_area);
  }
  // Converts in two passes: a null target with capacity 0 yields the unit count, then a buffer of
  // that size is filled. The 5 bytes C3 A9 74 C3 A9 give n = 3. A count of zero or less returns a
  // marker string instead.
  std::u16string convert(nls_lang *lang, const std::string &bytes, int *result = nullptr) {
    void *set = nls_charset_handle(nls_charset_id(lang, ctx_area), ctx_area);
    int n =
        nls_to_unicode(nullptr, 0, bytes.data(), set, static_cast<int>(bytes.size()), 0, ctx_area);
    if (result) *result = n;
    if (n <= 0) return u"<invalid>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    int k = nls_to_unicode(reinterpret_cast<uint16_t *>(out.data()), n, bytes.data(), set,
                           static_cast<int>(bytes.size()), 0, ctx_area);
    EXPECT_EQ(k, n);
    return out;
  }

  alignas(16) unsigned char ctx_area[NLS_CTX_AREA_SIZE];
  alignas(16) unsigned char lang_area[NLS_LANG_AREA_SIZE];
  bool prepared = false;
};

TEST_F(Language, CharacterSetComesFromTheFirstVariableSet) {
  struct {
    const char *lc_all, *lc_ctype, *lang, *charset;
  } cases[] = {
      {nullptr, nullptr, nullptr, "UTF-8"},
      {"C", nullptr, nullptr, "UTF-8"},
      {"POSIX", "xx_XX.ISO-8859-1", nullptr, "UTF-8"},
      {nullptr, "xx_XX.ISO-8859-1", "C.UTF-8", "ISO-8859-1"},
      {nullptr, nullptr, "xx_XX.ISO-8859-15@euro", "ISO-8859-15"},
      {"", nullptr, "C.UTF-8", "UTF-8"},
  };
  for (const auto &c : cases) {
    nls_lang *lang = environment(c.lc_all, c.lc_ctype, c.lang);
    ASSERT_NE(lang, nullptr);
    EXPECT_STREQ(lang->charset, c.charset);
    EXPECT_EQ(lang->flags & NLS_FLAG_UNICODE_LEN, 0u);
    // Ends this row's context before the buffers are reused; clearing the flag keeps the fixture's
    // own teardown from ending it twice.
    TearDown();
    prepared = false;
  }
}

TEST_F(Language, UnsupportedCharacterSetGivesNoHandle) {
  EXPECT_EQ(environment("xx_XX.NO-SUCH-SET", nullptr, nullptr), nullptr);
}

TEST_F(Language, Utf8AndJavaModifiedUtf8) {
  nls_lang *lang = environment("C.UTF-8", nullptr, nullptr);
  ASSERT_NE(lang, nullptr);
  // ED A0 BD and ED B8 80 encode the surrogates D83D and DE00, which together are U+1F600. C0 80
  // stands for an embedded NUL, so that row needs an explicit length of 3. Its literal is split
  // because \x80b would read as one hex escape.
  struct {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xED\xA0\xBD\xED\xB8\x80", u"\U0001F600"},  // as GetStringUTFChars gives it
      {std::string("a\xC0\x80"
                   "b"),
       std::u16string(u"a\0b", 3)},
  };
  for (const auto &c : cases) EXPECT_EQ(convert(lang, c.bytes), c.units) << c.bytes;
}

TEST_F(Language, InvalidTextGivesZeroOrLess) {
  nls_lang *lang = environment("C.UTF-8", nullptr, nullptr);
  // In order: a byte UTF-8 never uses, an overlong slash, a cut sequence, a lone continuation
  // byte, U+110000 just past the last code point, and a cut sequence after valid text.
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xE2\x82", "\x80", "\xF4\x90\x80\x80", "a\xC3"}) {
    int n = 1;
    convert(lang, bad, &n);
    EXPECT_LE(n, 0) << bad;
  }
}

TEST_F(Language, OtherCharacterSetsThroughIconv) {
  nls_lang *lang = environment("xx_XX.ISO-8859-1", nullptr, nullptr);
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(convert(lang, "caf\xE9"), u"caf\u00E9");
}

TEST_F(Language, SmallTargetAndBadArguments) {
  nls_lang *lang = environment("C.UTF-8", nullptr, nullptr);
  void *set = nls_charset_handle(nls_charset_id(lang, ctx_area), ctx_area);
  uint16_t target[2] = {7, 7};
  EXPECT_LE(nls_to_unicode(target, 2, "abc", set, 3, 0, ctx_area), 0);
  EXPECT_EQ(target[0], 7) << "a too small target is left unchanged";
  EXPECT_EQ(nls_to_unicode(target, 2, "ab", set, 2, 0, ctx_area), 2);
  EXPECT_LE(nls_to_unicode(target, 2, nullptr, set, 2, 0, ctx_area), 0);
  EXPECT_LE(nls_to_unicode(target, 2, "ab", nullptr, 2, 0, ctx_area), 0);
  EXPECT_EQ(nls_charset_handle(0, ctx_area), nullptr);
  EXPECT_EQ(nls_charset_id(nullptr, ctx_area), -1);
  // The result counts the three bytes, not the two characters.
  EXPECT_EQ(nls_unicode_len("h\xC3\xA9"), 3u);
  EXPECT_EQ(nls_lang_env(lang_area, 0, nullptr), nullptr);
}

}  // namespace
