// setTypeKeyValue, setKeyValue and setKeyValues.
#include <cstring>

#include "natives_fixture.h"

namespace kvt::testing {
namespace {

using Writers = NativesTest;

// Writes values through the three Java writers and checks the client call, the stored bytes and
// the reported status. An existing key is opened and set, while a missing one is created with a
// security record built from the security type, parent, user and group arguments. Most tests call
// open_root first, because the writers refuse to work without a root key. Recordings and events
// accumulate, so tests that make several writes reset them before an exact comparison.
TEST_F(Writers, TypeAndSizeFollowTheTypeArgument) {
  put("SYSTEM.k", 3, std::string("old\0", 4));
  open_root();
  struct {
    int type;
    std::string value;
    std::string call;
    std::string bytes;
  } cases[] = {
      {3, "abc", "prkvt_set_value(3, 4)", std::string("abc\0", 4)},
      {1, "abcdef", "prkvt_set_value(1, 4)", "abcd"},
      {1, "ab", "prkvt_set_value(1, 4)", std::string("ab\0\0", 4)},
      {2, "abcdefghij", "prkvt_set_value(2, 8)", "abcdefgh"},
      {2, "", "prkvt_set_value(2, 8)", std::string(8, '\0')},
      {5, "list", "prkvt_set_value(5, 0)", ""},
      {4, "four", "prkvt_set_value(3, 0)", ""},
      {6, "six", "prkvt_set_value(3, 0)", ""},
  };
  // The type fixes the size. Type 3 stores the text and its terminator, so abc takes 4 bytes. Type
  // 1 is 4 bytes and type 2 is 8, cut or padded with zeros: abcdef becomes abcd, and ab gains two
  // zeros. Type 5 stores nothing here, and types 4 and 6 are written as an empty type 3.
  for (const auto &c : cases) {
    reset_recording();
    clear_events();
    set_type_key_value("SYSTEM.k", c.value, c.type, 3, "SYSTEM");
    EXPECT_EQ(recorded("prkvt_set_value"), strings{c.call}) << c.type << " " << c.value;
    EXPECT_EQ(stored("SYSTEM.k"), c.bytes) << c.type << " " << c.value;
    EXPECT_EQ(events(), strings{"setStatus(true)"});
  }
  reset_recording();
  // The writer without a type argument uses type 3: four characters and the terminator make 5.
  set_key_value("SYSTEM.k", "text", 3, "SYSTEM");
  EXPECT_EQ(recorded("prkvt_set_value"), strings{"prkvt_set_value(3, 5)"});
}

// Each element ends with a zero byte and one more zero ends the list, so x and yz take 2 + 3 + 1 =
// 6 bytes. An empty list is stored with size 0, without that last zero, and still has type 5.
TEST_F(Writers, ListsArePacked) {
  open_root();
  struct {
    std::vector<opt> values;
    std::string bytes;
  } cases[] = {
      {{"x", "yz"}, std::string("x\0yz\0\0", 6)},
      {{}, ""},
  };
  for (const auto &c : cases) {
    set_key_values("SYSTEM.list", c.values, 3, "SYSTEM");
    int32_t type = 0;
    EXPECT_EQ(stored("SYSTEM.list", &type), c.bytes);
    EXPECT_EQ(type, 5);
  }
  // Reading does not give an empty array back: a list of size 0 comes out as null.
  set_key_values("SYSTEM.list", std::vector<opt>{}, 3, "SYSTEM");
  EXPECT_EQ(get_values("SYSTEM.list"), std::nullopt) << "the empty list has size 0";
}

// The text with U+0000 in the middle is the critical one, as a bare zero byte would cut the value
// short or split the list element in two.
TEST_F(Writers, JavaStringsReadBackEqual) {
  open_root();
  const std::string texts[] = {"plain", "caf\u00e9 \u20ac", "\U0001F600 face",
                               std::string("nul\0inside", 10), "\u65e5\u672c"};
  for (const auto &t : texts) {
    set_key_value("SYSTEM.text", t, 3, "SYSTEM");
    EXPECT_EQ(get_value("SYSTEM.text"), opt(t));
  }
  std::vector<opt> list(std::begin(texts), std::end(texts));
  set_key_values("SYSTEM.texts", list, 3, "SYSTEM");
  EXPECT_EQ(get_values("SYSTEM.texts"), strings(std::begin(texts), std::end(texts)));
}

// The process's own group decides. If the requested group matches it, a single create call carries
// the requested record. If not, the key is created under the process's own user and group, and a
// second call then sets the requested record.
TEST_F(Writers, MissingKeyIsCreatedTheWayItsGroupDecides) {
  open_root();
  const std::string me = process_user(), mine = process_group();
  set_key_value("SYSTEM.same.key", "v", 1, std::nullopt, "someone", mine);
  EXPECT_EQ(recorded("prkvt_create_n_set_key"),
            strings{"prkvt_create_n_set_key(root, \"SYSTEM.same.key\", someone:" + mine +
                    " 63/52/3, 3, 2)"});
  EXPECT_TRUE(recorded("prkvt_set_key_security").empty());
  EXPECT_EQ(describe(stored_security("SYSTEM.same.key")), "someone:" + mine + " 63/52/3");

  reset_recording();
  trace_on();
  set_key_value("SYSTEM.other.key", "v", 1, std::nullopt, "someone", "g2");
  EXPECT_EQ(recorded("prkvt_create_n_set_key"),
            strings{"prkvt_create_n_set_key(root, \"SYSTEM.other.key\", " + me + ":" + mine +
                    " 63/52/3, 3, 2)"});
  EXPECT_EQ(recorded("prkvt_set_key_security"),
            strings{"prkvt_set_key_security(someone:g2 63/52/3)"});
  EXPECT_EQ(describe(stored_security("SYSTEM.other.key")), "someone:g2 63/52/3");
  strings t = trace();
  // Searched for rather than compared by position, because the write traces other lines as well.
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "setTypeKeyValue: prkvt_set_key_security for key [SYSTEM.other.key], rc=0\n"),
            t.end());
  EXPECT_EQ(events().back(), "setStatus(true)");
}

// Bad arguments give code 1 and a list over 8192 bytes gives code 11. An unknown security type is
// reported once, by the writer, since fill_sec_attr leaves that to its caller. Type 1 without a
// user is reported twice, by fill_sec_attr and then by the writer.
TEST_F(Writers, RefusalsWriteNothing) {
  open_root();
  std::vector<opt> too_long(9, std::string(1000, 'x'));  // 9 x 1001 + 1 > 8192
  std::vector<opt> fits(8, std::string(1022, 'x'));      // 8 x 1023 + 1 = 8185
  struct {
    const char *what;
    std::function<void()> call;
    strings reports;
  } cases[] = {
      {"null value",
       [&] { set_key_value("SYSTEM.w", std::nullopt, 3, "SYSTEM"); },
       {"setStatus(false)", "setKVTErrCode(1)"}},
      {"null array",
       [&] { set_key_values("SYSTEM.w", std::nullopt, 3, "SYSTEM"); },
       {"setStatus(false)", "setKVTErrCode(1)"}},
      {"null element",
       [&] {
         set_key_values("SYSTEM.w", std::vector<opt>{"a", std::nullopt}, 3, "SYSTEM");
       },
       {"setStatus(false)", "setKVTErrCode(1)"}},
      {"empty element, which would end the list",
       [&] {
         set_key_values("SYSTEM.w", std::vector<opt>{"a", "", "b"}, 3, "SYSTEM");
       },
       {"setStatus(false)", "setKVTErrCode(1)"}},
      {"more elements than a list returns",
       [&] { set_key_values("SYSTEM.w", std::vector<opt>(128, "e"), 3, "SYSTEM"); },
       {"setStatus(false)", "setKVTErrCode(1)"}},
      {"list larger than its buffer",
       [&] { set_key_values("SYSTEM.w", too_long, 3, "SYSTEM"); },
       {"setStatus(false)", "setKVTErrCode(11)"}},
      {"unknown security type",
       [&] { set_key_value("SYSTEM.w", "v", 9, "SYSTEM"); },
       {"setStatus(false)", "setKVTErrCode(0)"}},
      {"type 1 without user",
       [&] { set_key_value("SYSTEM.w", "v", 1); },
       {"setStatus(false)", "setKVTErrCode(0)", "setStatus(false)", "setKVTErrCode(0)"}},
  };
  for (const auto &c : cases) {
    reset_recording();
    clear_events();
    c.call();
    EXPECT_EQ(events(), c.reports) << c.what;
    EXPECT_TRUE(recorded("prkvt_create").empty()) << c.what;
    EXPECT_TRUE(recorded("prkvt_set_value").empty()) << c.what;
    // The key must still be absent after each row, which also lets all rows share one name.
    EXPECT_EQ(stored("SYSTEM.w"), "<missing>") << c.what;
  }
  // The same key now takes the largest list, 8185 bytes, so the refusals above came from their
  // arguments and not from the key.
  set_key_values("SYSTEM.w", fits, 3, "SYSTEM");
  EXPECT_EQ(events().back(), "setStatus(true)");
  EXPECT_EQ(stored("SYSTEM.w").size(), 8185u);
  auto back = get_values("SYSTEM.w");
  EXPECT_EQ(back, strings(8, std::string(1022, 'x'))) << "the largest list comes back whole";
  // 127 is the highest count accepted; the table above shows 128 refused.
  std::vector<opt> most(127);
  strings expected;
  for (int i = 0; i < 127; ++i) {
    most[static_cast<size_t>(i)] = std::to_string(i);
    expected.push_back(std::to_string(i));
  }
  set_key_values("SYSTEM.most", most, 3, "SYSTEM");
  EXPECT_EQ(get_values("SYSTEM.most"), expected) << "127 elements come back whole";
}

TEST_F(Writers, ClientFailuresAreReportedLast) {
  put("SYSTEM.k", 3, std::string("old\0", 4));
  open_root();
  fake().prkvt_set_value = [](prkvt_ctx, prkvt_key, int32_t, const void *, int32_t) {
    return prkvt_rc{13};
  };
  // Return code 0 means that a message was supplied, so the bridge reports the text and not the
  // number 13.
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *text, uint32_t *) {
    std::strcpy(text, "PRKV-13: denied");
    return prkvt_rc{0};
  };
  set_key_value("SYSTEM.k", "new", 3, "SYSTEM");
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTResultString(PRKV-13: denied)"}));
  EXPECT_EQ(stored("SYSTEM.k"), std::string("old\0", 4));

  reset_recording();
  clear_events();
  fake().prkvt_set_key_security = [](prkvt_ctx, prkvt_key, sec_attr) { return prkvt_rc{13}; };
  fake().prkvt_get_last_error = [](prkvt_ctx, int32_t *, char *, uint32_t *) {
    return prkvt_rc{PRKVT_NO_ERROR};
  };
  // Group g2 differs from the process's group, so the key is created under the own identity first
  // and the overridden security call fails afterwards. The creation is not undone, yet the handle
  // is closed once.
  set_key_values("SYSTEM.secured", std::vector<opt>{"a"}, 3, "SYSTEM", std::nullopt, "g2");
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(13)"}));
  EXPECT_EQ(recorded("prkvt_close_key").size(), 1u);
  EXPECT_EQ(describe(stored_security("SYSTEM.secured")),
            process_user() + ":" + process_group() + " 63/63/3")
      << "the key stays with the own-identity record";
}

TEST_F(Writers, NoRootKeyOrContext) {
  // Initialised but with no root key open: the writer refuses with code 1 before it makes any
  // client call.
  initialise();
  set_key_value("SYSTEM.k", "v", 3, "SYSTEM");
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(1)"}));
  EXPECT_TRUE(recorded("prkvt_").empty());
}

}  // namespace
}  // namespace kvt::testing
