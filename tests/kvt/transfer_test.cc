// kvt export and import: the round trip byte for byte, documents that must be
// refused whole, an import stopped part-way, large values, a failing output.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "run_kvt.h"
#include "support/temp_store.h"

namespace kvt::testing {
namespace {

using args = std::vector<std::string>;

// Every kind of value and security the document carries.
const char kDocument[] = R"({"key": "SYSTEM.src", "type": "none", "children": [
  {"name": "text", "type": "text", "value": "blue \u00e9", "user": "daemon", "group": "staff",
   "permissions": {"user": 63, "group": 52, "other": 3}},
  {"name": "empty", "type": "text", "value": ""},
  {"name": "none", "type": "none", "user": "", "group": "",
   "permissions": {"user": 63, "group": 63, "other": 63}},
  {"name": "int", "type": "int", "value": -999},
  {"name": "long", "type": "long", "value": 99999999},
  {"name": "list", "type": "list", "values": ["a", "b c"], "children": [
    {"name": "deep", "type": "list", "values": []}]},
  {"name": "raw", "type": "raw", "datatype": 3, "hex": ""},
  {"name": "bytes", "type": "raw", "datatype": 7, "hex": "00ff10"}
]})";

// Gives each test two stores of its own, r0.db and r1.db, in a temporary directory. Every kvt call
// is a new process, so only the store files carry state from one call to the next.
class kvt_transfer : public ::testing::Test {
 protected:
  // The stores exist before the first export reads them.
  void SetUp() override {
    for (int n : {0, 1}) ASSERT_EQ(kvt({"init"}, {}, n).status, 0);
  }
  std::string store(int n = 0) { return dir_.path() + "/r" + std::to_string(n) + ".db"; }
  // The store number comes after the input, so a call on the second store that has no input passes
  // {} first.
  outcome kvt(const args &a, const std::string &input = {}, int n = 0,
              const std::vector<std::string> &env = {}) {
    return run_kvt(store(n), a, input, env);
  }
  // Stands for the store's state as export text, so two snapshots compare what is under SYSTEM and
  // no other top-level key.
  std::string snapshot(int n = 0) { return kvt({"export", "SYSTEM"}, {}, n).out; }
  temp_dir dir_;
};

// The reference is the first export, not kDocument, whose layout is free. It has to come back
// unchanged after a removal and import in the same store, and again after an import into the
// second one.
TEST_F(kvt_transfer, export_import_export_is_byte_for_byte) {
  ASSERT_EQ(kvt({"import", "-"}, kDocument).status, 0);
  // No key of kDocument has 4 as its "other" word, so finding "other": 4 below shows that the
  // export carries what chmod stored.
  ASSERT_EQ(kvt({"chmod", "1/2/4", "SYSTEM.src.int"}).status, 0);
  outcome first = kvt({"export", "SYSTEM.src"});
  ASSERT_EQ(first.status, 0) << first.err;
  for (const char *expect :
       {"\"value\": \"blue \u00e9\"", "\"user\": \"daemon\"", "\"group\": 52", "\"value\": -999",
        "\"datatype\": 7", "\"hex\": \"00ff10\"", "\"values\": []", "\"other\": 4"})
    EXPECT_NE(first.out.find(expect), std::string::npos) << expect;
  // The empty text stays a text, the key without a value stays without one.
  EXPECT_EQ(kvt({"--json", "get", "SYSTEM.src.empty"}).out,
            "{\"key\":\"SYSTEM.src.empty\",\"type\":\"text\",\"value\":\"\"}\n");

  // With the old keys gone, the next export can only show what the import rebuilt.
  ASSERT_EQ(kvt({"rm", "-r", "--force", "SYSTEM.src"}).status, 0);
  ASSERT_EQ(kvt({"import", "-"}, first.out).status, 0);
  EXPECT_EQ(kvt({"export", "SYSTEM.src"}).out, first.out);

  // Into another store, through a file.
  std::string file = dir_.path() + "/export.json";
  ASSERT_EQ(kvt({"export", "SYSTEM.src", "-o", file}).status, 0);
  ASSERT_EQ(kvt({"import", file}, {}, 1).status, 0);
  EXPECT_EQ(kvt({"export", "SYSTEM.src"}, {}, 1).out, first.out);
}

TEST_F(kvt_transfer, copy_keeps_values_owners_and_words) {
  ASSERT_EQ(kvt({"import", "-"}, kDocument).status, 0);
  ASSERT_EQ(kvt({"cp", "SYSTEM.src", "SYSTEM.dst"}).status, 0);
  std::string src = kvt({"export", "SYSTEM.src"}).out;
  std::string dst = kvt({"export", "SYSTEM.dst"}).out;
  // Only the first SYSTEM.dst is replaced, so the texts match only if the export spells out the
  // root key once and gives the children by bare name. If the name is absent, find returns npos
  // and replace throws, which fails the test.
  EXPECT_EQ(dst.replace(dst.find("SYSTEM.dst"), 10, "SYSTEM.src"), src);
}

// Each document is refused whole: one line on standard error, exit status 2,
// the store as it was.
TEST_F(kvt_transfer, invalid_documents_write_nothing) {
  // The store starts with real keys, so the comparisons would also notice a refused document that
  // removed or altered some of them.
  ASSERT_EQ(kvt({"import", "-"}, kDocument).status, 0);
  const std::string before = snapshot();
  // The last entry must stay last: the check of the exact message at the end of the test picks it
  // by position. Several documents put valid keys ahead of the fault, such as "ok" before "a.b",
  // so an import that wrote as it went would leave a trace.
  const std::pair<const char *, const char *> cases[] = {
      {"malformed JSON", R"({"key": "SYSTEM.x", "type": )"},
      {"trailing garbage", R"({"key": "SYSTEM.x", "type": "none"} x)"},
      {"not an object", R"(["SYSTEM.x"])"},
      {"int with a text", R"({"key": "SYSTEM.x", "type": "int", "value": "12"})"},
      {"int too wide", R"({"key": "SYSTEM.x", "type": "int", "value": 12345})"},
      {"values not a list", R"({"key": "SYSTEM.x", "type": "list", "values": "a"})"},
      {"empty list item", R"({"key": "SYSTEM.x", "type": "list", "values": ["a", ""]})"},
      {"unknown type", R"({"key": "SYSTEM.x", "type": "float", "value": 1})"},
      {"unknown field", R"({"key": "SYSTEM.x", "type": "none", "colour": 1})"},
      {"name with a dot", R"({"key": "SYSTEM.x", "type": "none", "children": [
          {"name": "ok", "type": "none"}, {"name": "a.b", "type": "none"}]})"},
      {"duplicate names", R"({"key": "SYSTEM.x", "type": "none", "children": [
          {"name": "a", "type": "none"}, {"name": "a", "type": "none"}]})"},
      {"children not a list", R"({"key": "SYSTEM.x", "type": "none", "children": {}})"},
      {"key outside the top-level key", R"({"key": "OTHER.x", "type": "none"})"},
      {"no key", R"({"type": "none"})"},
      {"user too long", R"({"key": "SYSTEM.x", "type": "none",
          "user": "a234567890123456789012345678901234567890123456789012345678901234"})"},
      {"permission word not a number", R"({"key": "SYSTEM.x", "type": "none",
          "permissions": {"user": "63", "group": 63, "other": 3}})"},
      {"a permission word above 63", R"({"key": "SYSTEM.x", "type": "none",
          "permissions": {"user": 63, "group": 127, "other": 3}})"},
      {"a permission word below 0", R"({"key": "SYSTEM.x", "type": "none",
          "permissions": {"user": -5, "group": 63, "other": 3}})"},
      {"a permission word far out", R"({"key": "SYSTEM.x", "type": "none",
          "permissions": {"user": 63, "group": 63, "other": 999}})"},
      {"a member twice", R"({"key": "SYSTEM.x", "type": "none", "type": "text", "value": "v"})"},
      {"the key twice", R"({"key": "SYSTEM.x", "key": "SYSTEM.app", "type": "none"})"},
      {"a member twice deep down", R"({"key": "SYSTEM.x", "type": "none", "children": [
          {"name": "a", "type": "none", "user": "root", "user": "daemon"}]})"},
      {"an unknown user", R"({"key": "SYSTEM.x", "type": "none", "user": "nosuchuser"})"},
      {"an unknown group", R"({"key": "SYSTEM.x", "type": "none", "children": [
          {"name": "a", "type": "none", "group": "nosuchgroup"}]})"},
      {"an unknown numeric id", R"({"key": "SYSTEM.x", "type": "none", "user": "4000000000"})"},
      {"a fault deep down", R"({"key": "SYSTEM.x", "type": "none", "children": [
          {"name": "a", "type": "text", "value": "v", "children": [
            {"name": "b", "type": "text", "value": 5}]}]})"},
  };
  for (const auto &[label, text] : cases) {
    SCOPED_TRACE(label);
    outcome o = kvt({"import", "-"}, text);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts with it and npos
    // otherwise.
    EXPECT_EQ(o.err.rfind("kvt: standard input: ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // The snapshot is taken after each case but compared with the one from before the loop, so the
    // first label to fail here is the document that wrote something.
    EXPECT_EQ(snapshot(), before);
  }
  outcome missing = kvt({"import", dir_.path() + "/none.json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(snapshot(), before);
  // The reason names the key where the fault was found.
  EXPECT_EQ(kvt({"import", "-"}, cases[std::size(cases) - 1].second).err,
            "kvt: standard input: SYSTEM.x.a.b: \"value\" is not a string\n");
}

#ifndef KVT_SANITIZE_BUILD
// An import that fails or is killed after some of its keys were written
// leaves none of them.
TEST_F(kvt_transfer, an_import_stopped_part_way_leaves_nothing) {
  // Taken before any import, so SYSTEM.many itself must be absent afterwards, not just its
  // children.
  const std::string before = snapshot();
  std::ostringstream doc;
  doc << R"({"key": "SYSTEM.many", "type": "none", "children": [)";
  for (int i = 0; i < 50; ++i)
    doc << (i ? "," : "") << R"({"name": "k)" << i << R"(", "type": "text", "value": "v"})";
  doc << "]}";
  // run_kvt sets these entries in the forked child only, so the snapshots between the imports run
  // without the preloaded library.
  std::string preload = std::string("LD_PRELOAD=") + KVT_WRITE_SHIM;
  outcome failed = kvt({"import", "-"}, doc.str(), 0, {preload, "KVT_SHIM_FAIL_AT=30"});
  // A write that fails gives 3, unlike the 2 of a refused document.
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(failed.err.rfind("kvt: ", 0), 0u) << failed.err;
  EXPECT_EQ(snapshot(), before);
  outcome killed = kvt({"import", "-"}, doc.str(), 0, {preload, "KVT_SHIM_KILL_AT=30"});
  // Signal 9 can't be caught, so the process had no chance to undo its work; the next kvt to open
  // the store must find none of the keys.
  EXPECT_EQ(killed.status, 128 + 9);
  EXPECT_EQ(snapshot(), before);
  // The same document and library without a KVT_SHIM_ setting succeed, which ties both failures
  // above to those settings.
  EXPECT_EQ(kvt({"import", "-"}, doc.str(), 0, {preload}).status, 0);
  // One name a line: k0 to k9 take 3 bytes each and k10 to k49 take 4, so 30 + 160 = 190 bytes.
  EXPECT_EQ(kvt({"ls", "SYSTEM.many"}).out.size(),
            std::string("k0\n").size() * 10 + std::string("k10\n").size() * 40);
}
#endif

TEST_F(kvt_transfer, values_of_any_size_the_client_takes) {
  // The largest text that is accepted; adding "y" below makes it 1000000 bytes, one too many.
  std::string big(999999, 'x');
  ASSERT_EQ(kvt({"set", "SYSTEM.big", "-"}, big).status, 0);
  EXPECT_EQ(kvt({"get", "--raw", "SYSTEM.big"}).out, big);
  outcome too_big = kvt({"set", "SYSTEM.big", "-"}, big + "y");
  EXPECT_EQ(too_big.status, 2);
  EXPECT_EQ(too_big.err,
            "kvt: a text value of 1000000 bytes is too large; at most 999999 are allowed\n");
  std::string items;
  // A list is read one item a line and printed the same way, so the output must equal the input.
  for (int i = 0; i < 200; ++i) items += "item" + std::to_string(i) + "\n";
  ASSERT_EQ(kvt({"set", "-t", "list", "SYSTEM.list", "-"}, items).status, 0);
  EXPECT_EQ(kvt({"get", "SYSTEM.list"}).out, items);
}

// Input is read whole or refused: trailing garbage at the very end of the
// largest document is seen, one byte more is refused with its reason, and
// neither writes anything; a value's input is bounded the same way.
TEST_F(kvt_transfer, input_past_the_maximum_is_refused_not_cut) {
  const std::string before = snapshot();
  // A decimal limit, 64000000 bytes, not 64 MiB; the message below spells out the same number.
  const size_t most = 64u * 1000 * 1000;
  std::string doc = R"({"key": "SYSTEM.x", "type": "none"})";
  // The padding brings the total to exactly the limit with "x" as its last byte. Blanks after a
  // JSON value are legal, so a reader that dropped the end would take the document as valid.
  std::string at_most = doc + std::string(most - doc.size() - 1, ' ') + "x";
  outcome garbage = kvt({"import", "-"}, at_most);
  EXPECT_EQ(garbage.status, 2);
  EXPECT_EQ(garbage.err.rfind("kvt: standard input: malformed JSON", 0), 0u) << garbage.err;
  // At 64000001 bytes the reason is the size, although the same garbage is still in there.
  outcome over = kvt({"import", "-"}, at_most + " ");
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err,
            "kvt: standard input holds more than 64000000 bytes, the most kvt reads here; "
            "nothing was written\n");
  EXPECT_EQ(snapshot(), before);

  // 1000002 bytes: cut at the limit, this would read as a plain 5 followed by blanks and be
  // stored.
  std::string spaced = "5" + std::string(1000 * 1000, ' ') + "0";
  outcome number = kvt({"set", "-t", "int", "SYSTEM.n", "-"}, spaced);
  EXPECT_EQ(number.status, 2);
  EXPECT_EQ(number.err,
            "kvt: standard input holds more than 1000000 bytes, the most kvt reads here; "
            "nothing was written\n");
  // Ten blanks fewer leave 999992 bytes, within the limit. The input is now read whole, and the 0
  // at its end still makes it no int.
  spaced.erase(10, 10);
  EXPECT_EQ(kvt({"set", "-t", "int", "SYSTEM.n", "-"}, spaced).status, 2);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(kvt_transfer, a_failing_output_is_an_error) {
  ASSERT_EQ(kvt({"set", "SYSTEM.a", "v"}).status, 0);
  // Goes through a shell rather than run_kvt, which always ties standard output to a pipe. Each
  // write to /dev/full fails with ENOSPC, the source of the "No space left on device" expected
  // below.
  std::string command = std::string(KVT_COMMAND) + " --registry " + store() +
                        " export SYSTEM >/dev/full 2>" + dir_.path() + "/err";
  int status = std::system(command.c_str());
  // std::system returns a wait status, from which the shell's exit code, here that of kvt, has to
  // be extracted.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream err(dir_.path() + "/err");
  std::string line;
  std::getline(err, line);
  EXPECT_EQ(line, "kvt: cannot write standard output: No space left on device");
}

}  // namespace
}  // namespace kvt::testing
