// The registry client's behaviour through its C API only, as tables of cases
// that every store backend must pass: the suite runs once per backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prkvt.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_store;

// Each test gets a new fixture, and so a new store of the backend under test. Tests share nothing
// and may reuse names such as "a" or "dst". SetUp opens SYSTEM and TearDown closes it, so a test
// that closes the system handle itself takes it from the helpers that create below it.
class Registry : public ::testing::TestWithParam<kvt::testing::backend> {
 protected:
  void SetUp() override { ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u); }
  void TearDown() override { prkvt_close_key(ctx, system); }

  // Hands back the raw code so that tests can check refusals as well as successes. On 0 the caller
  // owns the handle and has to close it.
  prkvt_rc open(const std::string &name, prkvt_key *key) {
    return prkvt_open_key(ctx, key, name.c_str());
  }
  // Creates name below SYSTEM with a text value and closes it.
  void make(const std::string &name, const std::string &value = "v") {
    prkvt_key k;
    // The size counts the terminating NUL, which is why values read back are compared with strings
    // such as "old\0". A failed assertion here returns from make only, and the calling test goes
    // on.
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, name.c_str(), own, &k, nullptr, 3, value.c_str(),
                                     static_cast<int32_t>(value.size() + 1)),
              0u)
        << name << ": " << last_error(ctx);
    prkvt_close_key(ctx, k);
  }
  // True only if the key can be opened. Any refusal counts as absent, a malformed name included,
  // so a misspelt name in an EXPECT_FALSE would pass unnoticed.
  bool exists(const std::string &name) {
    prkvt_key k;
    if (open(name, &k) != 0) return false;
    prkvt_close_key(ctx, k);
    return true;
  }
  std::string value_of(const std::string &name) { return kvt::testing::value_of(ctx, name); }
  // Walks the handle's own enumeration to its end. The position belongs to the handle, so a handle
  // already part of the way through gives only the rest. Any nonzero code ends the loop, so an
  // error looks like a short list.
  std::vector<std::string> subkeys(prkvt_key k) {
    std::vector<std::string> names;
    // Room for the longest full name, 264 bytes, and its NUL.
    char name[265];
    uint32_t len = sizeof name;
    int32_t remaining = -1;
    while (prkvt_enum_subkey(ctx, k, name, &len, &remaining) == 0) {
      names.push_back(name);
      // The call takes the buffer's size in len and leaves the name's length there. Without this
      // reset, a one-byte name would leave room for nothing and the next call would be refused
      // with PRKVT_E_BUFFER.
      len = sizeof name;
    }
    return names;
  }

  // Declared before ctx because members are initialised in this order and ctx is taken from the
  // store.
  temp_store store{GetParam()};
  prkvt_ctx ctx = store.ctx();
  prkvt_key system = 0;
  sec_attr own = kvt::testing::own_security();
};

// Sorts names by the check they fail. PRKVT_E_NO_KEY is the good outcome for a well-formed name
// here: it got past syntax, length and text and was then looked up.
TEST_P(Registry, NamesAreCheckedWithTheirOwnCodes) {
  // The longest component allowed. With 256 the full name has 7 + 256 = 263 bytes, still within
  // the 264 for a whole name, so the refusal can only come from the component's own limit.
  const std::string c255(255, 'c');
  // 7 + 255 + 3 = 265 bytes, one too many, while no single component is too long. Cut to 264 it
  // ends in ".a" and is still well formed, so the pair of cases marks the limit exactly.
  const std::string longest = "SYSTEM." + std::string(255, 'x') + ".ab";  // 265 bytes
  struct {
    std::string name;
    prkvt_rc rc;
  } cases[] = {
      {"SYSTEM", 0},
      {"SYSTEM.missing", PRKVT_E_NO_KEY},
      {"MISSING", PRKVT_E_NO_KEY},
      {"", PRKVT_E_NAME_SYNTAX},
      {".", PRKVT_E_NAME_SYNTAX},
      {"SYSTEM.", PRKVT_E_NAME_SYNTAX},
      {".SYSTEM", PRKVT_E_NAME_SYNTAX},
      {"SYSTEM..a", PRKVT_E_NAME_SYNTAX},
      {"SYSTEM." + std::string(256, 'x'), PRKVT_E_NAME_SYNTAX},
      {"SYSTEM." + c255, PRKVT_E_NO_KEY},
      {longest.substr(0, 264), PRKVT_E_NO_KEY},
      {longest, PRKVT_E_NAME_LENGTH},
      {"SYSTEM.a\tb", PRKVT_E_NAME_TEXT},
      {"SYSTEM.\x7F", PRKVT_E_NAME_TEXT},
      {"SYSTEM.\xC2\x85", PRKVT_E_NAME_TEXT},
      {"SYSTEM.\xFF", PRKVT_E_NAME_TEXT},
      {"SYSTEM.\xC3", PRKVT_E_NAME_TEXT},
      {"SYSTEM.caf\xC3\xA9", PRKVT_E_NO_KEY},
      {"SYSTEM.\xED\xA0\xBD\xED\xB8\x80", PRKVT_E_NO_KEY},
  };
  for (const auto &c : cases) {
    prkvt_key k = 0;
    EXPECT_EQ(open(c.name, &k), c.rc) << c.name;
    if (c.rc == 0) {
      prkvt_close_key(ctx, k);
    } else {
      std::string text = last_error(ctx);
      // rfind with position 0 matches only at the start of the text. The colon after the number
      // keeps code 4 from matching a message of code 40.
      EXPECT_EQ(text.rfind("PRKV-" + std::to_string(c.rc) + ": ", 0), 0u) << text;
      // The message for an overlong name is not required to quote it.
      if (c.rc != PRKVT_E_NAME_LENGTH) {
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
      }
    }
  }
  prkvt_key k;
  EXPECT_EQ(prkvt_open_key(ctx, &k, nullptr), PRKVT_E_ARGUMENT);
  EXPECT_EQ(prkvt_open_key(ctx, nullptr, "SYSTEM"), PRKVT_E_ARGUMENT);
}

// The record of a failure belongs to the thread and to its latest call: another thread does not
// see it, and a later success clears it.
TEST_P(Registry, LastErrorIsPerCallAndPerThread) {
  prkvt_key k;
  ASSERT_EQ(open("SYSTEM.nothing", &k), PRKVT_E_NO_KEY);
  char text[1024];
  uint32_t len = sizeof text;
  int32_t code = 0;
  ASSERT_EQ(prkvt_get_last_error(ctx, &code, text, &len), 0u);
  EXPECT_EQ(code, 4);
  EXPECT_STREQ(text, "PRKV-4: key SYSTEM.nothing does not exist");
  // On success len is the text's length without the NUL, here 41.
  EXPECT_EQ(len, std::strlen(text));
  // Too small on purpose. The refusal puts the size needed into len, this time with the NUL: 42
  // for a text of 41 bytes.
  len = 10;
  EXPECT_EQ(prkvt_get_last_error(ctx, &code, text, &len), PRKVT_E_BUFFER);
  EXPECT_EQ(len, std::strlen("PRKV-4: key SYSTEM.nothing does not exist") + 1);

  std::thread([&] {
    EXPECT_EQ(last_error(ctx), "") << "another thread's failure is not this one's";
  }).join();

  // This success is what empties the record. The same query that gave code 4 above now gives
  // PRKVT_NO_ERROR.
  ASSERT_EQ(open("SYSTEM", &k), 0u);
  len = sizeof text;
  EXPECT_EQ(prkvt_get_last_error(ctx, &code, text, &len), PRKVT_NO_ERROR) << "never stale";
  prkvt_close_key(ctx, k);
  EXPECT_EQ(prkvt_get_last_error(999999, &code, text, &len), PRKVT_E_HANDLE);
}

// A name is taken as a full one only if it starts with the parent's whole name and a dot.
// "SYSTEM.b" therefore becomes SYSTEM.b, while "SYSTEMX.a" is relative and becomes
// SYSTEM.SYSTEMX.a. The rows depend on their order: the PRKVT_E_EXISTS cases need the keys made by
// rows above them, and SYSTEM.c.d exists only because "c.d.e" made it on the way.
TEST_P(Registry, CreateResolvesNamesAgainstTheParent) {
  struct {
    const char *name;
    prkvt_rc rc;
    const char *created;
  } cases[] = {
      {"a", 0, "SYSTEM.a"},
      {"SYSTEM.b", 0, "SYSTEM.b"},
      {"c.d.e", 0, "SYSTEM.c.d.e"},
      {"SYSTEM.f.g", 0, "SYSTEM.f.g"},
      {"OTHER.h", 0, "SYSTEM.OTHER.h"},  // another first component: relative
      {"a", PRKVT_E_EXISTS, nullptr},
      {"SYSTEM.c.d", PRKVT_E_EXISTS, nullptr},
      {"SYSTEM", PRKVT_E_NOT_BELOW, nullptr},
      {"SYSTEMX.a", 0, "SYSTEM.SYSTEMX.a"},
      {"a..b", PRKVT_E_NAME_SYNTAX, nullptr},
  };
  for (const auto &c : cases) {
    prkvt_key k = 0;
    // Starts at a value other than 0 so that the check below shows the call writes it, on refusals
    // too.
    int32_t reserved = 7;
    EXPECT_EQ(prkvt_create_key(ctx, system, c.name, own, &k, &reserved), c.rc)
        << c.name << ": " << last_error(ctx);
    EXPECT_EQ(reserved, 0);
    if (c.rc == 0) {
      EXPECT_TRUE(exists(c.created)) << c.created;
      prkvt_close_key(ctx, k);
    }
  }
  // Keys made between the parent and the new key carry the same record.
  sec_attr s{};
  prkvt_key k;
  ASSERT_EQ(open("SYSTEM.c.d", &k), 0u);
  ASSERT_EQ(prkvt_get_key_security(ctx, k, &s), 0u);
  EXPECT_EQ(std::memcmp(&s, &own, sizeof s), 0);
  prkvt_close_key(ctx, k);
}

// Shows both sides of the length limit for a name joined to its parent: what counts is the full
// name, not the text passed in.
TEST_P(Registry, CreateRefusesBadRecordsAndOverlongNames) {
  prkvt_key k;
  sec_attr bad = own;
  // Fills the whole field and leaves no terminating zero byte, which makes the record invalid.
  std::memset(bad.group_name, 'g', sizeof bad.group_name);
  EXPECT_EQ(prkvt_create_key(ctx, system, "x", bad, &k, nullptr), PRKVT_E_SECURITY);
  std::string deep = std::string(250, 'a') + ".b";  // SYSTEM. + 252 = 259 bytes: fits
  EXPECT_EQ(prkvt_create_key(ctx, system, deep.c_str(), own, &k, nullptr), 0u);
  prkvt_close_key(ctx, k);
  std::string over = std::string(250, 'a') + ".bcdefgh";  // 265 bytes in full
  EXPECT_EQ(prkvt_create_key(ctx, system, over.c_str(), own, &k, nullptr), PRKVT_E_NAME_LENGTH);
  EXPECT_EQ(prkvt_create_key(ctx, 424242, "x", own, &k, nullptr), PRKVT_E_HANDLE);
  // Both refused creates of "x", for the bad record and for the bad parent handle, left no key
  // behind.
  EXPECT_FALSE(exists("SYSTEM.x"));
}

// Values are bytes with a length: embedded NULs, bytes that are not text and a type number such as
// 42 come back as they were stored. An empty value also keeps its type, unlike a key that was
// never given a value, which reads as type 0.
TEST_P(Registry, ValuesKeepTypeBytesAndLength) {
  std::string big(PRKVT_MAX_VALUE, 'b');
  struct {
    const char *name;
    int32_t type;
    std::string bytes;
  } cases[] = {
      {"int", 1, std::string("\x01\x02\x03\x04", 4)},
      {"long", 2, std::string(8, '\x7F')},
      {"text", 3, std::string("abc\0", 4)},
      {"list", 5, std::string("a\0b\0\0", 5)},
      {"empty", 5, ""},
      {"binary", 42, std::string("\0\xFF\0", 3)},
      {"largest", 3, big},
  };
  for (const auto &c : cases) {
    prkvt_key k;
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, c.name, own, &k, nullptr, c.type, c.bytes.data(),
                                     static_cast<int32_t>(c.bytes.size())),
              0u)
        << c.name << ": " << last_error(ctx);
    // Sixteen bytes more than the value, filled with a marker. The byte just after the value must
    // still hold the marker after the read, and even an empty value leaves one to look at.
    std::vector<char> buf(c.bytes.size() + 16, '\x55');
    int32_t type = 3;
    uint32_t size = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf.data(), &size), 0u) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::string(buf.data(), size), c.bytes) << c.name;
    EXPECT_EQ(buf[size], '\x55') << c.name << ": nothing written past the value";
    prkvt_close_key(ctx, k);
  }
}

// Refused reads and writes change nothing: not the caller's buffer, not the stored value, and no
// key appears.
TEST_P(Registry, ValueRefusals) {
  prkvt_key k;
  ASSERT_EQ(prkvt_create_key(ctx, system, "k", own, &k, nullptr), 0u);
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  int32_t type = 3;
  uint32_t size = sizeof buf;
  // A key made without a value reads successfully, with type 0 and size 0, so callers have to look
  // at the type and not only at the code.
  ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u);
  EXPECT_EQ(type, 0) << "a key without a value";
  EXPECT_EQ(size, 0u);

  ASSERT_EQ(prkvt_set_value(ctx, k, 3, "0123456789", 11), 0u);
  // size was set to 0 by the read above and has to state the buffer's capacity again. With 8 bytes
  // for a value of 11, the call refuses and reports 11 instead of giving a cut value.
  size = sizeof buf;
  EXPECT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), PRKVT_E_BUFFER);
  EXPECT_EQ(size, 11u) << "the size needed";
  EXPECT_EQ(std::string(buf, 8), "xxxxxxxx") << "the buffer untouched";
  EXPECT_NE(last_error(ctx).find("SYSTEM.k"), std::string::npos);

  // One byte over the limit; the value test stores exactly PRKVT_MAX_VALUE bytes and succeeds.
  std::string over(PRKVT_MAX_VALUE + 1, 'o');
  EXPECT_EQ(prkvt_set_value(ctx, k, 3, over.data(), static_cast<int32_t>(over.size())),
            PRKVT_E_VALUE_SIZE);
  EXPECT_EQ(prkvt_set_value(ctx, k, 3, "a", -1), PRKVT_E_ARGUMENT);
  EXPECT_EQ(prkvt_set_value(ctx, k, 3, nullptr, 4), PRKVT_E_ARGUMENT);
  prkvt_key n;
  EXPECT_EQ(prkvt_create_n_set_key(ctx, system, "big", own, &n, nullptr, 3, over.data(),
                                   static_cast<int32_t>(over.size())),
            PRKVT_E_VALUE_SIZE);
  // Creating and setting is one act: when the value is refused, the key is not left behind without
  // it.
  EXPECT_FALSE(exists("SYSTEM.big"));
  // Still the value from before the three refused writes, with its NUL as the eleventh byte.
  EXPECT_EQ(value_of("SYSTEM.k"), std::string("0123456789\0", 11));
  prkvt_close_key(ctx, k);
}

// A value set by the key's name: the key must exist (nothing is made), the
// refusals are prkvt_set_value's, and inside a call scope the write is the
// scope's.
TEST_P(Registry, SetValueByNameWritesOnlyAnExistingKey) {
  // The key has to be there first, since the call under test makes none. The first row changes
  // "old" to "new", and the later rows on the same key must leave "new" in place.
  make("named", "old");
  std::string over(PRKVT_MAX_VALUE + 1, 'o');
  struct {
    const char *name;
    const void *value;
    int32_t size;
    prkvt_rc rc;
    const char *text;  // in the recorded failure
  } cases[] = {
      {"SYSTEM.named", "new", 4, 0, ""},
      {"SYSTEM.named.missing", "x", 2, PRKVT_E_NO_KEY, "SYSTEM.named.missing"},
      {"SYSTEM..bad", "x", 2, PRKVT_E_NAME_SYNTAX, "SYSTEM..bad"},
      {nullptr, "x", 2, PRKVT_E_ARGUMENT, "null key name"},
      {"SYSTEM.named", over.data(), static_cast<int32_t>(over.size()), PRKVT_E_VALUE_SIZE,
       "SYSTEM.named"},
      {"SYSTEM.named", "x", -1, PRKVT_E_ARGUMENT, "negative"},
      {"SYSTEM.named", nullptr, 4, PRKVT_E_ARGUMENT, "null value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(prkvt_set_value_by_name(ctx, c.name, 3, c.value, c.size), c.rc);
    EXPECT_NE(last_error(ctx).find(c.text), std::string::npos) << last_error(ctx);
  }
  EXPECT_EQ(value_of("SYSTEM.named"), std::string("new\0", 4)) << "the refusals wrote nothing";
  EXPECT_FALSE(exists("SYSTEM.named.missing"));

  // The value written here is seen inside the scope at once, and "new" is back after the abort, so
  // the write by name went into the scope and not past it.
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  ASSERT_EQ(prkvt_set_value_by_name(ctx, "SYSTEM.named", 5, "in\0\0", 4), 0u) << last_error(ctx);
  EXPECT_EQ(value_of("SYSTEM.named"), std::string("in\0\0", 4)) << "read inside the scope";
  EXPECT_EQ(prkvt_abort_batch(ctx), 0u);
  EXPECT_EQ(value_of("SYSTEM.named"), std::string("new\0", 4)) << "abandoned with the scope";
  EXPECT_EQ(prkvt_set_value_by_name(999999, "SYSTEM.named", 3, "x", 2), PRKVT_E_HANDLE);
}

// A held value stays as it was read until its release, whatever is written
// and wherever its context goes; a read of the unchanged value shares it.
TEST_P(Registry, HeldValuesStayAsReadUntilTheirRelease) {
  // The long value and the short one differ in size, so bytes reused or overwritten by the later
  // write would show in the comparisons of a and b.
  std::string first(10000, 'a'), second = "b";
  make("held", first);
  // A context of its own on the same store. It can be terminated while values are still held, and
  // the fixture's ctx stays usable for the refusals at the end.
  prkvt_ctx c = 0;
  char text[256];
  uint64_t len = sizeof text;
  ASSERT_EQ(prkvt_open_ctx(&c, store.file().c_str(), -1, text, &len, 0), 0u) << text;
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(c, &k, "SYSTEM.held"), 0u);
  // What one call gives: the bytes, which stay readable while the reference is held, and the
  // reference to release. The starting values differ from what a good read of this key returns.
  struct read {
    int32_t type = -1;
    const void *bytes = nullptr;
    uint32_t size = 0;
    prkvt_value_ref ref = 0;
  } a, b, after;
  for (read *r : {&a, &b}) {
    ASSERT_EQ(prkvt_get_value_ref(c, k, &r->type, &r->bytes, &r->size, &r->ref), 0u)
        << last_error(c);
    EXPECT_EQ(r->type, 3);
    // size counts the NUL that make stored, so it is 10001 here. The byte checked next lies after
    // that and is not part of the value.
    ASSERT_EQ(std::string(static_cast<const char *>(r->bytes), r->size), first + '\0');
    EXPECT_EQ(static_cast<const char *>(r->bytes)[r->size], '\0') << "a NUL after the value";
  }
  // Two references to the same bytes. Each needs a release of its own, and releasing one must not
  // take the bytes from the other.
  EXPECT_NE(a.ref, b.ref);
  EXPECT_EQ(a.bytes, b.bytes) << "the unchanged value's bytes shared";
  ASSERT_EQ(prkvt_set_value(c, k, 5, second.c_str(), 2), 0u);
  ASSERT_EQ(prkvt_get_value_ref(c, k, &after.type, &after.bytes, &after.size, &after.ref), 0u);
  EXPECT_EQ(after.type, 5);
  EXPECT_EQ(std::string(static_cast<const char *>(after.bytes), after.size), std::string("b\0", 2));
  // A read in a call scope sees the scope's own write, and one after its commit too.
  read scoped, committed;
  ASSERT_EQ(prkvt_begin_batch(c), 0u);
  ASSERT_EQ(prkvt_set_value(c, k, 5, "c", 2), 0u);
  ASSERT_EQ(prkvt_get_value_ref(c, k, &scoped.type, &scoped.bytes, &scoped.size, &scoped.ref), 0u);
  ASSERT_EQ(prkvt_end_batch(c), 0u);
  ASSERT_EQ(
      prkvt_get_value_ref(c, k, &committed.type, &committed.bytes, &committed.size, &committed.ref),
      0u);
  for (read *r : {&scoped, &committed})
    EXPECT_EQ(std::string(static_cast<const char *>(r->bytes), r->size), std::string("c\0", 2));
  // From here on the key handle and the context are gone, and only the references keep the bytes
  // alive.
  prkvt_close_key(c, k);
  ASSERT_EQ(prkvt_terminate(c), 0u);
  EXPECT_EQ(std::string(static_cast<const char *>(a.bytes), a.size), first + '\0')
      << "unchanged by the write and the context's end";
  // Releasing takes no context, so it works after the context's end. The second round shows that a
  // reference is good for one release and that 0 is not a reference.
  for (read *r : {&a, &b, &after, &scoped, &committed}) EXPECT_EQ(prkvt_release_value(r->ref), 0u);
  for (prkvt_value_ref gone : {a.ref, b.ref, after.ref, committed.ref, prkvt_value_ref{0}})
    EXPECT_EQ(prkvt_release_value(gone), PRKVT_E_HANDLE);

  // Refusals hold nothing.
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.held"), 0u);
  read r;
  // A leftover number that a caller might release later. The refused call must put 0 there even
  // though another argument was at fault.
  r.ref = 7;
  EXPECT_EQ(prkvt_get_value_ref(ctx, k, &r.type, nullptr, &r.size, &r.ref), PRKVT_E_ARGUMENT);
  EXPECT_EQ(r.ref, 0u);
  EXPECT_EQ(prkvt_get_value_ref(ctx, k, &r.type, &r.bytes, &r.size, nullptr), PRKVT_E_ARGUMENT);
  // Deleting through k also releases k, so the next read fails with PRKVT_E_HANDLE. Another handle
  // left open on a deleted key would give PRKVT_E_NO_KEY.
  ASSERT_EQ(prkvt_delete_key(ctx, k, 0), 0u);
  EXPECT_EQ(prkvt_get_value_ref(ctx, k, &r.type, &r.bytes, &r.size, &r.ref), PRKVT_E_HANDLE);
  EXPECT_EQ(r.ref, 0u);
  EXPECT_EQ(prkvt_get_value_ref(ctx + 1000, system, &r.type, &r.bytes, &r.size, &r.ref),
            PRKVT_E_HANDLE);
}

// Covers the order, the count of names still to come, the restart after the end, and a buffer that
// is too small.
TEST_P(Registry, EnumerationGivesSubKeysInByteOrderWithTheCountToCome) {
  // Six keys are made but five are listed, because "a.deeper" lies below a and not directly below
  // SYSTEM.
  for (const char *n : {"b", "a", "B", "ab", "caf\xC3\xA9", "a.deeper"}) make(n);
  char name[265];
  uint32_t len = sizeof name;
  int32_t remaining = -1;
  std::vector<std::pair<std::string, int32_t>> seen;
  while (prkvt_enum_subkey(ctx, system, name, &len, &remaining) == 0) {
    EXPECT_EQ(len, std::strlen(name));
    seen.emplace_back(name, remaining);
    len = sizeof name;
  }
  // Byte order puts "B" before "a", since capitals have lower codes, and the accented name after
  // "b" by its first letter. The number is how many follow: 4 after the first of five, 0 after the
  // last.
  std::vector<std::pair<std::string, int32_t>> expected = {
      {"B", 4}, {"a", 3}, {"ab", 2}, {"b", 1}, {"caf\xC3\xA9", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(remaining, 0);
  // Exhausted: the next call starts again.
  ASSERT_EQ(prkvt_enum_subkey(ctx, system, name, &len, &remaining), 0u);
  EXPECT_STREQ(name, "B");

  prkvt_key leaf;
  ASSERT_EQ(open("SYSTEM.b", &leaf), 0u);
  len = sizeof name;
  EXPECT_EQ(prkvt_enum_subkey(ctx, leaf, name, &len, &remaining), PRKVT_NO_MORE_SUBKEYS);
  prkvt_close_key(ctx, leaf);

  std::string long_name(200, 'z');
  make(long_name);
  // A second handle is needed because system has already moved on to its first name again.
  prkvt_key fresh;
  ASSERT_EQ(open("SYSTEM", &fresh), 0u);
  std::vector<std::string> names = subkeys(fresh);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.back(), long_name);
  len = 10;
  // subkeys ran this handle to its end, so it starts over here. Five calls pass the shorter names
  // and leave the 200-byte one, last in byte order, as the next.
  for (int i = 0; i < 5; ++i) {
    len = sizeof name;
    ASSERT_EQ(prkvt_enum_subkey(ctx, fresh, name, &len, &remaining), 0u);
  }
  len = 100;
  EXPECT_EQ(prkvt_enum_subkey(ctx, fresh, name, &len, &remaining), PRKVT_E_BUFFER);
  // 200 bytes and the NUL. The refused call does not move the position, so the repeat with a
  // larger buffer gives the same name.
  EXPECT_EQ(len, 201u);
  len = sizeof name;
  ASSERT_EQ(prkvt_enum_subkey(ctx, fresh, name, &len, &remaining), 0u) << "not skipped";
  EXPECT_EQ(name, long_name);
  prkvt_close_key(ctx, fresh);
}

// Flag 0 deletes a leaf only, 1 takes the sub-tree along, and other values are refused. The test
// also separates two states of a handle: one released by the delete, and one still open whose key
// is gone.
TEST_P(Registry, DeleteIsRecursiveOrRefused) {
  make("t");
  make("t.a");
  make("t.a.b");
  prkvt_key t, b;
  ASSERT_EQ(open("SYSTEM.t", &t), 0u);
  ASSERT_EQ(open("SYSTEM.t.a.b", &b), 0u);
  EXPECT_EQ(prkvt_delete_key(ctx, t, 0), PRKVT_E_HAS_SUBKEYS);
  EXPECT_TRUE(exists("SYSTEM.t.a.b")) << "nothing deleted";
  EXPECT_EQ(prkvt_delete_key(ctx, t, 2), PRKVT_E_ARGUMENT);
  ASSERT_EQ(prkvt_delete_key(ctx, t, 1), 0u);
  EXPECT_FALSE(exists("SYSTEM.t"));
  EXPECT_FALSE(exists("SYSTEM.t.a"));
  EXPECT_EQ(prkvt_close_key(ctx, t), PRKVT_E_HANDLE) << "a deleted key's handle is released";
  char buf[16];
  int32_t type;
  uint32_t size = sizeof buf;
  // b was open on a key deleted along with t. The handle is still valid and can be closed below,
  // but its key is gone, hence PRKVT_E_NO_KEY and not PRKVT_E_HANDLE.
  EXPECT_EQ(prkvt_get_value(ctx, b, &type, buf, &size), PRKVT_E_NO_KEY);
  EXPECT_EQ(prkvt_delete_key(ctx, b, 0), PRKVT_E_NO_KEY);
  EXPECT_EQ(prkvt_close_key(ctx, b), 0u) << "a failed delete leaves the handle open";
  make("leaf");
  prkvt_key leaf;
  ASSERT_EQ(open("SYSTEM.leaf", &leaf), 0u);
  EXPECT_EQ(prkvt_delete_key(ctx, leaf, 0), 0u);
  EXPECT_FALSE(exists("SYSTEM.leaf"));
}

// The first half uses handles that are zero, made up, closed twice, of another context or of an
// ended one, and expects PRKVT_E_HANDLE. The second half shows that a handle names a key and not a
// path, since it still works after the key moved.
TEST_P(Registry, HandlesAreCheckedAndFollowTheirKey) {
  prkvt_key k;
  EXPECT_EQ(prkvt_close_key(ctx, 0), PRKVT_E_HANDLE);
  EXPECT_EQ(prkvt_close_key(ctx, 0xDEADBEEF), PRKVT_E_HANDLE);
  EXPECT_EQ(prkvt_open_key(0xDEADBEEF, &k, "SYSTEM"), PRKVT_E_HANDLE);
  ASSERT_EQ(open("SYSTEM", &k), 0u);
  EXPECT_EQ(prkvt_close_key(ctx, k), 0u);
  EXPECT_EQ(prkvt_close_key(ctx, k), PRKVT_E_HANDLE) << "double close";
  prkvt_ctx other = 0;
  char text[1024];
  uint64_t text_len = sizeof text;
  ASSERT_EQ(prkvt_init_ext(&other, 0, text, &text_len, 0), 0u) << text;
  prkvt_key theirs;
  ASSERT_EQ(prkvt_open_key(other, &theirs, "SYSTEM"), 0u);
  EXPECT_EQ(prkvt_close_key(ctx, theirs), PRKVT_E_HANDLE) << "a handle of another context";
  EXPECT_EQ(prkvt_close_key(other, theirs), 0u);
  prkvt_terminate(other);
  EXPECT_EQ(prkvt_open_key(other, &theirs, "SYSTEM"), PRKVT_E_HANDLE) << "a context terminated";
  EXPECT_EQ(prkvt_terminate(other), PRKVT_E_HANDLE);
  char buf[4];
  int32_t type;
  uint32_t size = sizeof buf;
  EXPECT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), PRKVT_E_HANDLE);

  make("m", "moved");
  make("dst");
  prkvt_key m, dst, moved;
  ASSERT_EQ(open("SYSTEM.m", &m), 0u);
  ASSERT_EQ(open("SYSTEM.dst", &dst), 0u);
  // m and moved are now two handles on one key, now named SYSTEM.dst.n. Both stay open and are
  // closed separately at the end.
  ASSERT_EQ(prkvt_move_key(ctx, m, dst, "n", &moved, 0), 0u) << last_error(ctx);
  sec_attr s{};
  EXPECT_EQ(prkvt_set_value(ctx, m, 3, "via old", 8), 0u) << "the old handle follows the move";
  EXPECT_EQ(value_of("SYSTEM.dst.n"), std::string("via old\0", 8));
  // Read by the old handle again and again (by its id, the path it was
  // opened by gone), and after a write by the new one.
  auto by_old = [&] {
    char got[16] = {};
    uint32_t got_size = sizeof got;
    int32_t got_type = 0;
    EXPECT_EQ(prkvt_get_value(ctx, m, &got_type, got, &got_size), 0u) << last_error(ctx);
    return std::string(got, got_size);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(by_old(), std::string("via old\0", 8)) << i;
  // The reads just before gave "via old" through m. The write goes through the other handle, so a
  // value remembered for m alone would show up as stale in the next loop.
  EXPECT_EQ(prkvt_set_value(ctx, moved, 3, "via new", 8), 0u) << last_error(ctx);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(by_old(), std::string("via new\0", 8)) << i;
  EXPECT_EQ(prkvt_get_key_security(ctx, moved, &s), 0u);
  for (prkvt_key h : {m, dst, moved}) EXPECT_EQ(prkvt_close_key(ctx, h), 0u);
}

// Handles closed and made again, many at once and one by one: every handle
// stays its own key, a closed one stays closed, and a new handle starts
// with no enumeration of an earlier one.
TEST_P(Registry, HandlesMadeAgainAreNewHandles) {
  for (const char *n : {"p", "p.x", "p.y", "q", "q.z"}) make(n);
  prkvt_key p;
  ASSERT_EQ(open("SYSTEM.p", &p), 0u);
  char name[265];
  uint32_t len = sizeof name;
  int32_t remaining = -1;
  // Leaves p's enumeration half way, with "y" still to come. If the next handle took over that
  // position, the listing of q further down would not be just "z".
  ASSERT_EQ(prkvt_enum_subkey(ctx, p, name, &len, &remaining), 0u);
  EXPECT_STREQ(name, "x");
  ASSERT_EQ(prkvt_close_key(ctx, p), 0u);
  prkvt_key q;
  ASSERT_EQ(open("SYSTEM.q", &q), 0u);
  EXPECT_NE(q, p);
  EXPECT_EQ(prkvt_close_key(ctx, p), PRKVT_E_HANDLE) << "the closed handle";
  EXPECT_EQ(subkeys(q), std::vector<std::string>{"z"});
  ASSERT_EQ(prkvt_close_key(ctx, q), 0u);

  // Many open at once, closed in a scattered order, each checked after
  // every close of another.
  const char *names[] = {"SYSTEM.p", "SYSTEM.p.x", "SYSTEM.p.y", "SYSTEM.q", "SYSTEM.q.z"};
  std::vector<std::pair<prkvt_key, std::string>> open_now;
  // 120 handles on each of five keys, so the same key is open many times over and closing one
  // handle must not affect its siblings.
  for (int i = 0; i < 600; ++i) {
    prkvt_key k;
    ASSERT_EQ(open(names[i % 5], &k), 0u);
    open_now.emplace_back(k, names[i % 5]);
  }
  for (int round = 0; !open_now.empty(); ++round) {
    // A large step taken modulo the shrinking size scatters the closes: the first takes index 0 of
    // 600, the second index 7919 % 599 = 132.
    size_t at = (static_cast<size_t>(round) * 7919) % open_now.size();
    prkvt_key gone = open_now[at].first;
    ASSERT_EQ(prkvt_close_key(ctx, gone), 0u);
    open_now.erase(open_now.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(prkvt_close_key(ctx, gone), PRKVT_E_HANDLE);
    // Reading back all the handles still open happens in rounds 0, 50 and so on up to 550, twelve
    // times in all. The closed handle itself is tested in every round.
    if (round % 50 != 0) continue;
    for (const auto &[k, n] : open_now) {
      char buf[8];
      int32_t type = 0;
      uint32_t size = sizeof buf;
      ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u) << n;
      EXPECT_EQ(std::string(buf, size), std::string("v\0", 2)) << n;
    }
  }
}

// A move is carried out for the whole sub-tree or not at all. The refusals come first, on the same
// source, so each has to leave it intact for the next.
TEST_P(Registry, MoveCarriesTheSubTreeOrRefuses) {
  // Each key's value is its own old name, so a value read after the move tells which key arrived
  // there.
  for (const char *n : {"src", "src.a", "src.a.b", "dst", "dst.taken"}) make(n, n);
  prkvt_key src, a, dst, moved = 0;
  ASSERT_EQ(open("SYSTEM.src", &src), 0u);
  ASSERT_EQ(open("SYSTEM.src.a", &a), 0u);
  ASSERT_EQ(open("SYSTEM.dst", &dst), 0u);
  struct {
    prkvt_key key, target;
    // The new name is a single component: "a.b" and an empty name are syntax errors, and the new
    // parent comes from target alone.
    const char *name;
    int flags;
    prkvt_rc rc;
  } refusals[] = {
      {src, src, "x", 0, PRKVT_E_MOVE_INTO_SELF}, {src, a, "x", 0, PRKVT_E_MOVE_INTO_SELF},
      {src, dst, "taken", 0, PRKVT_E_EXISTS},     {src, dst, "a.b", 0, PRKVT_E_NAME_SYNTAX},
      {src, dst, "", 0, PRKVT_E_NAME_SYNTAX},     {src, dst, "x", 1, PRKVT_E_FLAGS},
      {src, dst, "x", -1, PRKVT_E_FLAGS},         {src, 777777, "x", 0, PRKVT_E_HANDLE},
  };
  for (const auto &r : refusals) {
    EXPECT_EQ(prkvt_move_key(ctx, r.key, r.target, r.name, &moved, r.flags), r.rc) << r.name;
    EXPECT_TRUE(exists("SYSTEM.src.a.b"));
  }
  // The moved key itself would fit: "SYSTEM.dst." and 250 bytes make 261. Its descendant ".a.b"
  // would reach 265, over the limit of 264, so the deepest name has to be checked before anything
  // moves.
  std::string long_name(250, 'l');
  EXPECT_EQ(prkvt_move_key(ctx, src, dst, long_name.c_str(), &moved, 0), PRKVT_E_NAME_LENGTH)
      << "the sub-tree's names would outgrow 264 bytes";

  ASSERT_EQ(prkvt_move_key(ctx, src, dst, "renamed", &moved, 0), 0u) << last_error(ctx);
  EXPECT_FALSE(exists("SYSTEM.src"));
  // The values travelled too: this one still reads "src.a.b", its old name, with the NUL as the
  // eighth byte.
  EXPECT_EQ(value_of("SYSTEM.dst.renamed.a.b"), std::string("src.a.b\0", 8));
  EXPECT_EQ(subkeys(dst), (std::vector<std::string>{"renamed", "taken"}));
  for (prkvt_key h : {src, a, dst, moved}) prkvt_close_key(ctx, h);
}

TEST_P(Registry, SecurityRoundTrips) {
  prkvt_key k;
  ASSERT_EQ(prkvt_create_key(ctx, system, "sec", own, &k, nullptr), 0u);
  sec_attr want = security("someone", "somegroup", 1, 2, 0);
  ASSERT_EQ(prkvt_set_key_security(ctx, k, want), 0u);
  sec_attr got;
  // Filled with a byte that is not zero, so padding that the call failed to write would break the
  // comparison of the whole record.
  std::memset(&got, 0xEE, sizeof got);
  ASSERT_EQ(prkvt_get_key_security(ctx, k, &got), 0u);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "names padded with zero bytes";
  EXPECT_EQ(prkvt_get_key_security(ctx, k, nullptr), PRKVT_E_ARGUMENT);
  sec_attr bad = want;
  std::memset(bad.user_name, 'u', sizeof bad.user_name);
  EXPECT_EQ(prkvt_set_key_security(ctx, k, bad), PRKVT_E_SECURITY);
  prkvt_close_key(ctx, k);
}

// Eight threads share one context and the system handle, but each works below its own key. The
// point is that handles, values and above all failure records do not get mixed up between them.
TEST_P(Registry, ManyThreadsOnOneContext) {
  constexpr int kThreads = 8, kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        char name_text[32];
        std::snprintf(name_text, sizeof name_text, "t%d.k%d", t, i);
        const std::string name = name_text;
        prkvt_key k;
        // The name has two parts, such as "t3.k7". The first create in a thread also makes the key
        // in between, t3, which is the parent counted after the join.
        ASSERT_EQ(prkvt_create_n_set_key(ctx, system, name.c_str(), own, &k, nullptr, 3, "x", 2),
                  0u)
            << last_error(ctx);
        char buf[8];
        int32_t type;
        uint32_t size = sizeof buf;
        ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u);
        ASSERT_EQ(prkvt_close_key(ctx, k), 0u);
        prkvt_key missing;
        std::string absent = std::string("SYSTEM.none").append(name);
        ASSERT_EQ(prkvt_open_key(ctx, &missing, absent.c_str()), PRKVT_E_NO_KEY);
        // Other threads record failures on the same context at the same time. Finding this
        // thread's own absent name shows the record was not overwritten by theirs.
        ASSERT_NE(last_error(ctx).find(absent), std::string::npos);
      }
    });
  for (auto &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    prkvt_key k;
    ASSERT_EQ(open("SYSTEM.t" + std::to_string(t), &k), 0u);
    EXPECT_EQ(subkeys(k).size(), static_cast<size_t>(kKeys));
    prkvt_close_key(ctx, k);
  }
}

// A long list has to come back complete and in order through one handle, one name per call.
TEST_P(Registry, LargeEnumeration) {
  prkvt_key parent;
  ASSERT_EQ(prkvt_create_key(ctx, system, "many", own, &parent, nullptr), 0u);
  for (int i = 0; i < 3000; ++i) {
    prkvt_key k;
    char name[16];
    // Padding with zeros makes byte order the same as number order, which the checks of the first
    // and last name rely on. Unpadded, "k10" would come before "k2".
    std::snprintf(name, sizeof name, "k%05d", i);
    ASSERT_EQ(prkvt_create_key(ctx, parent, name, own, &k, nullptr), 0u);
    prkvt_close_key(ctx, k);
  }
  auto names = subkeys(parent);
  ASSERT_EQ(names.size(), 3000u);
  EXPECT_EQ(names.front(), "k00000");
  EXPECT_EQ(names.back(), "k02999");
  prkvt_close_key(ctx, parent);
}

// One key as prkvt_read_tree gives it.
struct read_key {
  std::string name;
  // depth counts from the key the read starts at, which is 0. type is 0 for a key without a value.
  int32_t depth, withheld, type;
  std::string value;
  // Lets whole vectors be compared with EXPECT_EQ, so a missing, repeated or misplaced key fails
  // the test.
  bool operator==(const read_key &o) const {
    return name == o.name && depth == o.depth && withheld == o.withheld && type == o.type &&
           value == o.value;
  }
};

// Collects what a tree read delivers. take is static because the C API wants a plain function; the
// reader object comes in through arg.
struct tree_reader {
  std::vector<read_key> keys;
  // The default is never reached, so the read runs to its end.
  size_t stop_after = SIZE_MAX;
  static int take(void *arg, const prkvt_tree_key *k) {
    auto *r = static_cast<tree_reader *>(arg);
    // Copies the name and bytes during the call, so the record does not depend on the callback's
    // pointers afterwards. A null value pointer becomes an empty string.
    r->keys.push_back({k->name, k->depth, k->withheld, k->type,
                       k->value ? std::string(static_cast<const char *>(k->value), k->size) : ""});
    // Any key is recorded before the decision to stop, so stop_after = 3 leaves exactly three
    // keys. The read that was ended this way still returns 0.
    return r->keys.size() >= r->stop_after ? 1 : 0;
  }
};

// A sub-tree read in pages: every key once, in byte order of the names,
// with values and depths; a depth limit; a read the caller ends.
TEST_P(Registry, ReadTreeGivesTheSubTreeInPages) {
  // Makes SYSTEM.t on the way, without a value, which is why the root of the expected list has
  // type 0.
  make("t.a", "1");
  make("t.a.x", "2");
  make("t.a-b", "3");
  prkvt_key many, k;
  ASSERT_EQ(prkvt_create_key(ctx, system, "t.many", own, &many, nullptr), 0u);
  // Puts the 1100 creates into one scope that is committed once at its end.
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  for (int i = 0; i < 1100; ++i) {  // more than a page
    // Starting from 10000 keeps the numbers at five digits, so byte order and number order agree
    // in the expected list.
    std::string name = "k" + std::to_string(10000 + i);
    ASSERT_EQ(prkvt_create_n_set_key(ctx, many, name.c_str(), own, &k, nullptr, 3, "m", 2), 0u);
    prkvt_close_key(ctx, k);
  }
  ASSERT_EQ(prkvt_end_batch(ctx), 0u) << last_error(ctx);
  prkvt_close_key(ctx, many);
  prkvt_key t;
  ASSERT_EQ(open("SYSTEM.t", &t), 0u);
  tree_reader all;
  ASSERT_EQ(prkvt_read_tree(ctx, t, -1, PRKVT_TREE_VALUES, tree_reader::take, &all), 0u)
      << last_error(ctx);
  // The order is that of the full names, not of the tree: '-' is a lower byte than '.', so
  // SYSTEM.t.a-b comes between SYSTEM.t.a and its child SYSTEM.t.a.x.
  std::vector<read_key> want = {{"SYSTEM.t", 0, 0, 0, ""},
                                {"SYSTEM.t.a", 1, 0, 3, std::string("1\0", 2)},
                                {"SYSTEM.t.a-b", 1, 0, 3, std::string("3\0", 2)},
                                {"SYSTEM.t.a.x", 2, 0, 3, std::string("2\0", 2)},
                                {"SYSTEM.t.many", 1, 0, 0, ""}};
  for (int i = 0; i < 1100; ++i)
    want.push_back({"SYSTEM.t.many.k" + std::to_string(10000 + i), 2, 0, 3, std::string("m\0", 2)});
  EXPECT_EQ(all.keys, want);

  tree_reader shallow;
  // A limit of 1 gives the root and its direct children. t.a.x and the 1100 keys at depth 2 are
  // left out.
  ASSERT_EQ(prkvt_read_tree(ctx, t, 1, 0, tree_reader::take, &shallow), 0u);
  std::vector<std::string> names;
  for (const auto &r : shallow.keys) names.push_back(r.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"SYSTEM.t", "SYSTEM.t.a", "SYSTEM.t.a-b", "SYSTEM.t.many"}));
  EXPECT_EQ(shallow.keys[1].value, "") << "no values without PRKVT_TREE_VALUES";

  tree_reader ended;
  ended.stop_after = 3;
  EXPECT_EQ(prkvt_read_tree(ctx, t, -1, 0, tree_reader::take, &ended), 0u);
  EXPECT_EQ(ended.keys.size(), 3u);
  EXPECT_EQ(prkvt_read_tree(ctx, t, -1, 2, tree_reader::take, &ended), PRKVT_E_FLAGS);
  EXPECT_EQ(prkvt_read_tree(ctx, t, -1, 0, nullptr, nullptr), PRKVT_E_ARGUMENT);
  prkvt_close_key(ctx, t);
}

// A handle holds its key's id: once the key is deleted every use fails with
// code 4, whatever is created later (by name or by a recycled id).
TEST_P(Registry, HandlesOfDeletedKeysNeverReattach) {
  // Each case does something after the delete that could bring the old id or the old name back
  // into use. The checks that follow are the same for the three of them.
  struct {
    const char *label;
    std::function<void()> after_delete;
  } cases[] = {
      {"a copy creates keys after the delete",
       [&] {
         make("src");
         make("src.c");
         make("dst");
         make("dst.c");  // the key a copy makes first
         make("dst.c.d");
       }},
      {"the same name is created again", [&] { make("r", "new"); }},
      {"many keys are created",
       [&] {
         for (int i = 0; i < 20; ++i) make("many" + std::to_string(i));
       }},
  };
  for (const auto &c : cases) {
    make("r", "old");
    // Two handles on one key. Deleting through doomed releases that handle and leaves held open on
    // a key that is gone, which is the state under test.
    prkvt_key held, doomed;
    ASSERT_EQ(open("SYSTEM.r", &held), 0u) << c.label;
    ASSERT_EQ(open("SYSTEM.r", &doomed), 0u) << c.label;
    ASSERT_EQ(prkvt_delete_key(ctx, doomed, 1), 0u) << c.label;
    c.after_delete();
    prkvt_key made = 0;
    EXPECT_EQ(prkvt_create_key(ctx, held, "x", own, &made, nullptr), PRKVT_E_NO_KEY) << c.label;
    char buf[16];
    int32_t type;
    uint32_t size = sizeof buf;
    EXPECT_EQ(prkvt_get_value(ctx, held, &type, buf, &size), PRKVT_E_NO_KEY) << c.label;
    EXPECT_EQ(prkvt_set_value(ctx, held, 3, "lost", 5), PRKVT_E_NO_KEY) << c.label;
    sec_attr s{};
    EXPECT_EQ(prkvt_get_key_security(ctx, held, &s), PRKVT_E_NO_KEY) << c.label;
    EXPECT_EQ(prkvt_set_key_security(ctx, held, own), PRKVT_E_NO_KEY) << c.label;
    char name[265];
    uint32_t len = sizeof name;
    int32_t remaining;
    EXPECT_EQ(prkvt_enum_subkey(ctx, held, name, &len, &remaining), PRKVT_E_NO_KEY) << c.label;
    EXPECT_EQ(prkvt_move_key(ctx, held, system, "moved", &made, 0), PRKVT_E_NO_KEY) << c.label;
    EXPECT_EQ(prkvt_delete_key(ctx, held, 1), PRKVT_E_NO_KEY) << c.label;
    // Where a create through held would have landed if the handle had become attached to a key
    // made since: the first key of the copy, or the new key of the same name. SYSTEM.moved does
    // the same for the move.
    EXPECT_FALSE(exists("SYSTEM.dst.c.x")) << c.label;
    EXPECT_FALSE(exists("SYSTEM.r.x")) << c.label;
    EXPECT_FALSE(exists("SYSTEM.moved")) << c.label;
    // Closing still succeeds, since the handle itself was valid throughout.
    EXPECT_EQ(prkvt_close_key(ctx, held), 0u) << c.label;
    // Clean up for the next case.
    for (const char *n : {"SYSTEM.r", "SYSTEM.src", "SYSTEM.dst"}) {
      prkvt_key k;
      // Not every case makes all three names, so a name that cannot be opened is passed over.
      // Without this, the next case's make("r") could meet an existing key.
      if (open(n, &k) == 0) {
        ASSERT_EQ(prkvt_delete_key(ctx, k, 1), 0u);
      }
    }
  }
}

// A handle follows its key through moves, also through two.
TEST_P(Registry, HandlesFollowTheirKeyThroughMoves) {
  for (const char *n : {"m", "m.sub", "a", "b"}) make(n, n);
  prkvt_key m, sub, a, b, moved1, moved2;
  ASSERT_EQ(open("SYSTEM.m", &m), 0u);
  ASSERT_EQ(open("SYSTEM.m.sub", &sub), 0u);
  ASSERT_EQ(open("SYSTEM.a", &a), 0u);
  ASSERT_EQ(open("SYSTEM.b", &b), 0u);
  ASSERT_EQ(prkvt_move_key(ctx, m, a, "m1", &moved1, 0), 0u) << last_error(ctx);
  // Moves through m again, the handle from before the first move. The key is now SYSTEM.b.m2, and
  // m, moved1 and moved2 all stand for it.
  ASSERT_EQ(prkvt_move_key(ctx, m, b, "m2", &moved2, 0), 0u) << last_error(ctx);
  // Occupies the path that m and sub were opened by. A handle that went by its old path would now
  // write to this key, or fail to find the sub-key below it.
  make("m", "a new key at the old name");
  // sub was never moved itself; its path changed twice because its parent moved, from SYSTEM.m.sub
  // over SYSTEM.a.m1.sub to SYSTEM.b.m2.sub.
  EXPECT_EQ(prkvt_set_value(ctx, sub, 3, "sub", 4), 0u);
  EXPECT_EQ(value_of("SYSTEM.b.m2.sub"), std::string("sub\0", 4));
  EXPECT_EQ(prkvt_set_value(ctx, moved1, 3, "one", 4), 0u);
  EXPECT_EQ(value_of("SYSTEM.b.m2"), std::string("one\0", 4));
  EXPECT_EQ(value_of("SYSTEM.m"), std::string("a new key at the old name\0", 26));
  EXPECT_FALSE(exists("SYSTEM.a.m1"));
  for (prkvt_key h : {m, sub, a, b, moved1, moved2}) EXPECT_EQ(prkvt_close_key(ctx, h), 0u);
}

// The refusal comes before anything is deleted and does not depend on the recursion flag. Unlike a
// successful delete, it leaves the handle open.
TEST_P(Registry, TopLevelKeysAreNeverDeleted) {
  make("child");
  for (int recurse : {0, 1}) {
    prkvt_key k;
    ASSERT_EQ(open("SYSTEM", &k), 0u);
    EXPECT_EQ(prkvt_delete_key(ctx, k, recurse), PRKVT_E_TOP_LEVEL) << recurse;
    EXPECT_EQ(last_error(ctx), "PRKV-24: key SYSTEM is a top-level key and cannot be deleted");
    EXPECT_EQ(prkvt_close_key(ctx, k), 0u) << "the handle stays open";
  }
  EXPECT_TRUE(exists("SYSTEM.child")) << "nothing deleted";
  prkvt_key child;
  ASSERT_EQ(open("SYSTEM.child", &child), 0u);
  EXPECT_EQ(prkvt_delete_key(ctx, child, 1), 0u) << "keys below a top-level key may go";
}

// Calls in one scope: their reads see the scope's writes; a failed call
// leaves the earlier ones, which the end commits.
TEST_P(Registry, CallScopeCommitsWhatItsCallsDid) {
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("s1", "one");
  EXPECT_EQ(value_of("SYSTEM.s1"), std::string("one\0", 4)) << "read inside the scope";
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u) << "scopes nest";
  make("s1.s2", "two");
  prkvt_key k;
  // A refused call inside the scope does not spoil it: the keys made before and after are still
  // committed.
  EXPECT_EQ(prkvt_create_key(ctx, system, "s1", own, &k, nullptr), PRKVT_E_EXISTS);
  EXPECT_EQ(prkvt_create_n_set_key(ctx, system, "s3.a", own, &k, nullptr, 3, "x", -1),
            PRKVT_E_ARGUMENT);
  // Closes the inner level only. The key s4 made next still belongs to the outer scope, whose own
  // end is the second successful one; a third finds nothing open.
  EXPECT_EQ(prkvt_end_batch(ctx), 0u);
  make("s4", "four");
  EXPECT_EQ(prkvt_end_batch(ctx), 0u);
  EXPECT_EQ(prkvt_end_batch(ctx), PRKVT_E_SCOPE);
  EXPECT_EQ(last_error(ctx).rfind("PRKV-29: ", 0), 0u) << last_error(ctx);
  EXPECT_EQ(value_of("SYSTEM.s1.s2"), std::string("two\0", 4));
  EXPECT_EQ(value_of("SYSTEM.s4"), std::string("four\0", 5));
  EXPECT_FALSE(exists("SYSTEM.s3"));
  make("s5", "five");  // after the outermost end: a call of its own, committed at once
  std::thread([&] {
    EXPECT_EQ(prkvt_end_batch(ctx), PRKVT_E_SCOPE) << "a scope belongs to its thread";
    EXPECT_EQ(value_of("SYSTEM.s4"), std::string("four\0", 5));
    EXPECT_EQ(value_of("SYSTEM.s5"), std::string("five\0", 5)) << "no scope is left open";
  }).join();
  EXPECT_EQ(prkvt_begin_batch(999999), PRKVT_E_HANDLE);
}

// An abandoned scope commits nothing, at any depth; the context goes on.
TEST_P(Registry, AbandonedScopeCommitsNothing) {
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("a1", "one");
  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("a1.a2", "two");
  // Succeeds and closes only the inner level, but dooms the whole scope. Calls still work in it,
  // as make("a3") shows, and the loss is reported when the outer level ends.
  EXPECT_EQ(prkvt_abort_batch(ctx), 0u) << "the inner level";
  make("a3", "three");
  // Reports the abandonment and closes the scope all the same, so a caller must not follow it with
  // an abort.
  EXPECT_EQ(prkvt_end_batch(ctx), PRKVT_E_ABANDONED);
  EXPECT_EQ(last_error(ctx).rfind("PRKV-30: ", 0), 0u) << last_error(ctx);
  EXPECT_EQ(prkvt_abort_batch(ctx), PRKVT_E_SCOPE) << "nothing is open any more";
  for (const char *name : {"SYSTEM.a1", "SYSTEM.a3"}) EXPECT_FALSE(exists(name)) << name;

  ASSERT_EQ(prkvt_begin_batch(ctx), 0u);
  make("a4", "four");
  // With no level left outside it, this abort ends the scope and there is no end call left to
  // report it. The next write stands on its own.
  EXPECT_EQ(prkvt_abort_batch(ctx), 0u) << "the outermost level";
  EXPECT_FALSE(exists("SYSTEM.a4"));
  make("a5", "five");
  EXPECT_EQ(value_of("SYSTEM.a5"), std::string("five\0", 5)) << "the context writes on";
}

// A context opened on a location names it; an existing-only open never
// makes a store.
TEST_P(Registry, ContextsOpenOnAGivenLocation) {
  // A second store beside the fixture's, so the location passed in is what decides which store is
  // opened.
  temp_store other{GetParam()};
  std::string where = other.file();
  prkvt_ctx c = 0;
  char text[256];
  uint64_t len = sizeof text;
  ASSERT_EQ(prkvt_open_ctx(&c, where.c_str(), -1, text, &len, PRKVT_OPEN_EXISTING), 0u) << text;
  prkvt_key k;
  EXPECT_EQ(prkvt_open_key(c, &k, "SYSTEM"), 0u);
  prkvt_close_key(c, k);
  EXPECT_EQ(prkvt_terminate(c), 0u);
  // len holds the buffer's size going in and may have been changed by the call, so it is set again
  // before each further open.
  len = sizeof text;
  EXPECT_EQ(prkvt_open_ctx(&c, "", -1, text, &len, 0), PRKVT_E_ARGUMENT);
  len = sizeof text;
  EXPECT_EQ(prkvt_open_ctx(&c, where.c_str(), -1, text, &len, 4), PRKVT_E_FLAGS);
  // The rest relies on the location being a file path, which the test takes for granted only for
  // this backend.
  if (GetParam().name != "Sqlite") return;
  std::string none = other.dir() + "/none/registry.db";
  len = sizeof text;
  EXPECT_EQ(prkvt_open_ctx(&c, none.c_str(), -1, text, &len, PRKVT_OPEN_EXISTING), PRKVT_E_OPEN);
  EXPECT_EQ(std::string(text), "no registry store at " + none);
  // Neither the file nor the directory above it may appear when an existing-only open fails.
  EXPECT_NE(access((other.dir() + "/none").c_str(), F_OK), 0) << "nothing made";
}

// Runs the tests above once for each entry of backends(). The entry's name becomes part of the
// test's name, so names have to be unique and made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, Registry, ::testing::ValuesIn(kvt::testing::backends()),
                         [](const auto &param_info) { return param_info.param.name; });

}  // namespace
