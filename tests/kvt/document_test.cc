// The value layouts and the document parser of kvt, as pure functions.
#include "kvt/document.h"

#include <gtest/gtest.h>

#include "kvt/value.h"

namespace kvt {
namespace {

// Tests the value packing and decoding functions, the name and permission checks, and then the
// JSON document parser built over the same byte layouts. Text goes in, stored bytes or a tree of
// nodes comes out, and the result or its error is compared with literals. Table rows put their
// label or text into SCOPED_TRACE, so a failure names its row. The tests share no state and can
// run in any order. The helper copies the view by its length, so NUL bytes inside an expected
// value survive.
stored_value bytes(int32_t type, std::string_view b) { return {type, std::string(b)}; }

// An int is stored as its decimal text in 4 bytes and a long in 8, with zero bytes filling the
// rest. The sign takes one of those bytes: -999 fits an int, -1000 does not.
TEST(value_layout, integers_are_decimal_text_zero_padded) {
  struct {
    const char *label;
    int32_t type;
    const char *text;
    // No value means that packing must be refused. The views give their length because a plain C
    // string would stop at the first NUL and lose the padding.
    std::optional<std::string_view> stored;
  } cases[] = {
      {"int", kTypeInt, "7100", std::string_view("7100", 4)},
      {"int short", kTypeInt, "42", std::string_view("42\0\0", 4)},
      {"int with a sign and leading zeros", kTypeInt, "+0042", std::nullopt},
      {"int negative", kTypeInt, "-999", std::string_view("-999", 4)},
      {"int too wide", kTypeInt, "12345", std::nullopt},
      {"int too negative", kTypeInt, "-1000", std::nullopt},
      {"int not a number", kTypeInt, "abc", std::nullopt},
      {"int trailing text", kTypeInt, "12x", std::nullopt},
      {"int empty", kTypeInt, "", std::nullopt},
      {"long", kTypeLong, "99999999", std::string_view("99999999", 8)},
      {"long short", kTypeLong, "-5", std::string_view("-5\0\0\0\0\0\0", 8)},
      {"long too wide", kTypeLong, "123456789", std::nullopt},
      {"long beyond 64 bits", kTypeLong, "99999999999999999999", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    auto packed = pack_integer(c.type, c.text);
    // Stops the test on a mismatch, since the checks below dereference both optionals.
    ASSERT_EQ(packed.value.has_value(), c.stored.has_value()) << packed.error;
    if (!c.stored) {
      EXPECT_FALSE(packed.error.empty());
      continue;
    }
    EXPECT_EQ(packed.value->bytes, *c.stored);
    EXPECT_EQ(packed.value->type, c.type);
  }
}

// Bytes that do not match the layout of their type exactly fall back to "raw" instead of failing.
// "012" could be read as 12, but 12 packs to "12" and two NULs, so naming it an int would hide the
// real bytes.
TEST(value_layout, decode_names_only_exact_layouts) {
  struct {
    const char *label;
    stored_value value;
    const char *kind;
  } cases[] = {
      {"no value", bytes(0, ""), "none"},
      {"type 0 with bytes", bytes(0, "x"), "raw"},
      {"text", bytes(3, std::string_view("ab\0", 3)), "text"},
      {"empty text", bytes(3, std::string_view("\0", 1)), "text"},
      {"text of size 0", bytes(3, ""), "raw"},
      {"text without its NUL", bytes(3, "ab"), "raw"},
      {"text with a NUL inside", bytes(3, std::string_view("a\0b\0", 4)), "raw"},
      {"text not UTF-8", bytes(3, std::string_view("\xff\0", 2)), "raw"},
      {"int", bytes(1, std::string_view("12\0\0", 4)), "int"},
      {"int with a leading zero", bytes(1, std::string_view("012\0", 4)), "raw"},
      {"int of 3 bytes", bytes(1, std::string_view("12\0", 3)), "raw"},
      {"int with bytes after the NUL", bytes(1, std::string_view("1\0x\0", 4)), "raw"},
      {"long", bytes(2, std::string_view("-1\0\0\0\0\0\0", 8)), "long"},
      {"list", bytes(5, std::string_view("x\0yz\0\0", 6)), "list"},
      {"empty list", bytes(5, ""), "list"},
      {"list with an empty item", bytes(5, std::string_view("x\0\0y\0\0", 6)), "raw"},
      {"list without its last NUL", bytes(5, std::string_view("x\0", 2)), "raw"},
      {"other data type", bytes(4, "abc"), "raw"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decode(c.value).kind, c.kind);
  }
}

TEST(value_layout, lists_pack_as_the_natives_write_them) {
  // Each item ends in a NUL and one more NUL ends the list: 2 + 3 + 1 = 6 bytes.
  EXPECT_EQ(pack_list({"x", "yz"}).value->bytes, std::string_view("x\0yz\0\0", 6));
  // An empty list is zero bytes, not a lone closing NUL.
  EXPECT_EQ(pack_list({}).value->bytes, "");
  // An empty item would put two NULs in a row, which is how a list ends.
  EXPECT_FALSE(pack_list({"a", ""}));
  EXPECT_EQ(pack_text("abc").value->bytes, std::string_view("abc\0", 4));
  EXPECT_FALSE(pack_text(std::string_view("a\0b", 3)));
}

TEST(value_layout, names_and_permissions) {
  EXPECT_EQ(check_full_name("SYSTEM"), "");
  EXPECT_EQ(check_full_name("SYSTEM.a.b"), "");
  // The root must match as a whole component; starting with the same letters is not enough.
  EXPECT_NE(check_full_name("SYSTEMX.a"), "");
  EXPECT_NE(check_full_name("SYSTEM."), "");
  EXPECT_NE(check_full_name("SYSTEM.a\tb"), "");
  // This name is 263 bytes long, within the total limit of 264, so it is the 256-byte component
  // that is refused. One of 255 passes below.
  EXPECT_NE(check_full_name("SYSTEM." + std::string(256, 'a')), "");
  EXPECT_EQ(check_full_name("SYSTEM." + std::string(255, 'a')), "");
  // Both components are short enough here, but the full name is 7 + 200 + 1 + 60 = 268 bytes.
  EXPECT_NE(check_full_name("SYSTEM." + std::string(200, 'a') + "." + std::string(60, 'b')), "");
  EXPECT_EQ(perm_letters(63), "rewcds");
  // The letters stand for bits from the lowest up, r = 1 to s = 32, so 52 = 4 + 16 + 32 gives w, d
  // and s.
  EXPECT_EQ(perm_letters(52), "--w-ds");
  EXPECT_EQ(perm_letters(3), "re----");
  EXPECT_EQ(parse_perm("--w-ds"), 52);
  EXPECT_EQ(parse_perm("63"), 63);
  EXPECT_EQ(parse_perm("64"), std::nullopt);
  // Every letter is present, but each has a fixed place, so a different order is refused.
  EXPECT_EQ(parse_perm("rwecds"), std::nullopt);
}

TEST(document, parses_every_type_and_renders_it_back) {
  const char *text = R"({"key": "SYSTEM.a", "type": "none", "children": [
    {"name": "t", "type": "text", "value": "v", "user": "u", "group": "g",
     "permissions": {"user": 1, "group": 2, "other": 3}},
    {"name": "i", "type": "int", "value": 12},
    {"name": "r", "type": "raw", "datatype": 9, "hex": "00FF"}]})";
  auto doc = parse_document(text);
  ASSERT_TRUE(doc) << doc.error;
  // The count includes the top node: one plus three children.
  EXPECT_EQ(doc.value->count, 4u);
  const node &top = doc.value->top;
  ASSERT_EQ(top.children.size(), 3u);
  EXPECT_EQ(top.children[0].name, "i");  // byte order
  // The JSON number 12 ends up in the same padded text layout that pack_integer gives.
  EXPECT_EQ(top.children[0].value, bytes(1, std::string_view("12\0\0", 4)));
  EXPECT_EQ(top.children[1].value, bytes(9, std::string_view("\0\xff", 2)));
  EXPECT_EQ(top.children[2].security.permissions, (std::array<int32_t, 3>{1, 2, 3}));
  // Security fields left out of the document stay unset; no default is filled in.
  EXPECT_FALSE(top.children[0].security.user.has_value());
  std::string rendered = render_document(top);
  auto again = parse_document(rendered);
  ASSERT_TRUE(again) << again.error;
  // Compares two renderings, not the input text, because parsing reorders the children.
  EXPECT_EQ(render_document(again.value->top), rendered);
}

TEST(document, into_replaces_the_key) {
  auto doc = parse_document(R"({"type": "none"})", std::string("SYSTEM.b"));
  ASSERT_TRUE(doc) << doc.error;
  EXPECT_EQ(doc.value->top.name, "SYSTEM.b");
  // With neither a "key" nor a name passed in, the top node has no name and parsing fails.
  EXPECT_FALSE(parse_document(R"({"type": "none"})"));
  // The full names below the new key are checked against the length limit.
  std::string child = R"({"type": "none", "children": [{"name": ")" + std::string(250, 'c') +
                      R"(", "type": "none"}]})";
  // The child's full name is 8 + 1 + 250 = 259 bytes and fits. Under the 17-byte key below it is
  // 268, over the limit, though the document is the same.
  EXPECT_TRUE(parse_document(child, std::string("SYSTEM.b")));
  auto too_long = parse_document(child, std::string("SYSTEM.bbbbbbbbbb"));
  EXPECT_FALSE(too_long);
  EXPECT_NE(too_long.error.find("at most 264"), std::string::npos) << too_long.error;
}

// Errors found in a node start with its full key. A bad child name is reported under the parent's
// key, and malformed JSON has no key at all, because it fails before any node is read.
TEST(document, faults_are_named_with_their_key) {
  struct {
    const char *text;
    const char *error;
  } cases[] = {
      {R"({"key": "SYSTEM.a", "type": "int", "value": "1"})",
       "SYSTEM.a: the int value is not an integer"},
      {R"({"key": "SYSTEM.a", "type": "list", "values": "x"})",
       "SYSTEM.a: \"values\" is not a list"},
      {R"({"key": "SYSTEM.a", "type": "text"})", "SYSTEM.a: a text value needs \"value\""},
      {R"({"key": "SYSTEM.a", "type": "none", "value": "x"})",
       "SYSTEM.a: a none value has no \"value\""},
      {R"({"key": "SYSTEM.a", "type": "raw", "datatype": 3, "hex": "abc"})",
       "SYSTEM.a: \"hex\" is not an even number of hexadecimal digits"},
      {R"({"key": "SYSTEM.a", "type": "none", "children": [{"name": "", "type": "none"}]})",
       "SYSTEM.a: child name: an empty name component"},
      {R"({"key": "SYSTEM.a", "type": "none"} [])",
       "malformed JSON: parse error at line 1, column 37: syntax error while parsing value - "},
      {R"({"key": "SYSTEM.a", "type": "long", "value": 1E400})",
       "malformed JSON: number overflow parsing '1E400'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_document(c.text);
    ASSERT_FALSE(doc);
    // Only the start is compared, so an expected text may stop where the JSON library's own
    // wording goes on.
    EXPECT_EQ(doc.error.substr(0, std::string(c.error).size()), c.error);
  }
}

}  // namespace
}  // namespace kvt
