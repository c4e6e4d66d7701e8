// kvt end to end: a table of invocations against a temporary store, with the
// exact standard output, standard error and exit status of each; the export
// round trip; refusals that must leave the store as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/prkvt.h"
#include "run_kvt.h"
#include "support/other_user.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace kvt::testing {
namespace {

using args = std::vector<std::string>;

// The name is copied into a std::string at once, because getpwuid returns a pointer to storage
// that its next call may overwrite. The effective id is used, the one that decides what this
// process may do.
std::string own_user() { return getpwuid(geteuid())->pw_name; }
std::string own_group() { return getgrgid(getegid())->gr_name; }

// {user} and {group} stand for this process's user and primary group.
std::string expand(std::string text) {
  // Each search starts again at the front of the text, so a placeholder is replaced wherever it
  // occurs, however often. This ends only while the name put in does not itself contain the
  // placeholder. For user root and group root, "{user} {group}\n" becomes "root root\n"; text
  // without placeholders comes back unchanged.
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"{user}", own_user()}, {"{group}", own_group()}})
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// Fixture for each test below. GoogleTest builds a new object for every TEST_F, so each test has
// its own directory and its own store, filled with SYSTEM.app and five keys below it. Many
// expected listings spell out exactly these keys, so a key added to SetUp changes them all.
class kvt_command : public ::testing::Test {
 protected:
  // Runs before each test, and once more for each row when the table test calls it by hand. It may
  // therefore be called repeatedly on one object and must leave store_ naming a store that holds
  // nothing but the keys made here.
  void SetUp() override {
    // The counter is raised before use, so GoogleTest's own call makes registry-1.db and the first
    // row of the table gets registry-2.db. A reused name would carry the changes of one row into
    // the next.
    store_ = dir_.path() + "/registry-" + std::to_string(++stores_) + ".db";
    // One key for each kind of value the tests tell apart: a text, an int, a list, an empty text
    // and a key with no value at all. The last two differ in the output: get prints a bare newline
    // for SYSTEM.app.empty and nothing for SYSTEM.app.node.
    for (const args &a : std::vector<args>{{"set", "SYSTEM.app.name", "blue"},
                                           {"set", "-t", "int", "SYSTEM.app.port", "7100"},
                                           {"set", "-t", "list", "SYSTEM.app.hosts", "n1", "n2"},
                                           {"set", "SYSTEM.app.empty", ""},
                                           {"create", "SYSTEM.app.node"}})
      ASSERT_EQ(kvt(a).status, 0) << a[1];
  }
  // Runs the command on whatever store_ names at the time of the call, so after a further SetUp it
  // works on the new store. Without input the command gets an empty standard input.
  outcome kvt(const args &a, const std::string &input = {}) { return run_kvt(store_, a, input); }
  // The whole store as export writes it, to see that nothing changed.
  std::string snapshot() { return kvt({"export", "SYSTEM"}).out; }
  // A copy of kvt that the other user may run (support/other_user.h).
  std::string kvt_for_others() { return copy_for_others(KVT_COMMAND, dir_.path()); }

  temp_dir dir_;
  std::string store_;
  // Counts the SetUp calls on this one object and makes the store's file name unique within dir_.
  int stores_ = 0;
};

// The stores this build has, as kvt --version names them.
#ifdef KVT_HAVE_ZOOKEEPER
#define KVT_TEST_STORES "a file (SQLite), mem: (in memory), zk:// (ZooKeeper)"
#else
#define KVT_TEST_STORES "a file (SQLite), mem: (in memory)"
#endif

// An aggregate filled by position, so the order of the members is the order of the values in each
// row of kRows. The last two members have defaults, which lets a row stop at its status when there
// is nothing to look at afterwards.
struct row {
  // Shown by SCOPED_TRACE with each failure, which is how a failing row is found, since all rows
  // share the same few lines of checks.
  const char *label;
  // Name stems and not commands: the table test creates two keys for each, so "k1" gives
  // SYSTEM.app.k1a and SYSTEM.app.k1b.
  args setup;  // run first, each must succeed
  args command;
  // Standard input of the command. The rows that put text here also give "-" as an argument, which
  // makes kvt read its value or document from there.
  const char *input;
  // The whole of standard output, compared byte for byte with its final newline, after {user} and
  // {group} are filled in. get --raw, for example, must print "blue" without a newline.
  const char *out;
  // The whole of standard error. Under --json a refusal is a JSON object here with the status in
  // it, and standard output stays empty.
  const char *err;
  // In the rows below, 0 is success, 1 a key that does not exist (or the "no" of exists), 2 a
  // refused argument or operation, and 3 an existing key in the way or a store that cannot be
  // opened.
  int status;
  // An empty list means that nothing is run after the command.
  args check = {};  // run after, its output must be check_out
  const char *check_out = "";
};

// Each row gets its own store, so rows may be added or moved freely. Some numbers can be worked
// out: the six stems of the large rm make 12 keys, and with SYSTEM.app and its five sub-keys that
// is 18. Permission letters rewcds count 1, 2, 4, 8, 16 and 32, so re---- is 3 and --w-ds is
// 4+16+32 = 52. The chown rows rely on the machine's databases: user daemon with id 1, group staff
// with id 50, and a group adm.
const row kRows[] = {
    {"get text", {}, {"get", "SYSTEM.app.name"}, "", "blue\n", "", 0},
    {"get int", {}, {"get", "SYSTEM.app.port"}, "", "7100\n", "", 0},
    {"get list", {}, {"get", "SYSTEM.app.hosts"}, "", "n1\nn2\n", "", 0},
    {"get empty text", {}, {"get", "SYSTEM.app.empty"}, "", "\n", "", 0},
    {"get no value", {}, {"get", "SYSTEM.app.node"}, "", "", "", 0},
    {"get raw", {}, {"get", "--raw", "SYSTEM.app.name"}, "", "blue", "", 0},
    {"get json text",
     {},
     {"--json", "get", "SYSTEM.app.name"},
     "",
     "{\"key\":\"SYSTEM.app.name\",\"type\":\"text\",\"value\":\"blue\"}\n",
     "",
     0},
    {"get json after",
     {},
     {"get", "SYSTEM.app.port", "--json"},
     "",
     "{\"key\":\"SYSTEM.app.port\",\"type\":\"int\",\"value\":7100}\n",
     "",
     0},
    {"get json empty text",
     {},
     {"--json", "get", "SYSTEM.app.empty"},
     "",
     "{\"key\":\"SYSTEM.app.empty\",\"type\":\"text\",\"value\":\"\"}\n",
     "",
     0},
    {"get json no value",
     {},
     {"--json", "get", "SYSTEM.app.node"},
     "",
     "{\"key\":\"SYSTEM.app.node\",\"type\":\"none\"}\n",
     "",
     0},
    {"get missing key",
     {},
     {"get", "SYSTEM.nope"},
     "",
     "",
     "kvt: PRKV-4: key SYSTEM.nope does not exist\n",
     1},
    {"get name outside the top-level key",
     {},
     {"get", "app.name"},
     "",
     "",
     "kvt: \"app.name\" is not below the top-level key SYSTEM (kvt takes full names such as "
     "SYSTEM.app.port)\n",
     2},
    {"get malformed name",
     {},
     {"get", "SYSTEM..x"},
     "",
     "",
     "kvt: malformed key name \"SYSTEM..x\": an empty name component\n",
     2},
    {"get without a key", {}, {"get"}, "", "", "kvt: get needs KEY (see kvt get --help)\n", 2},
    {"no sub-command", {}, {}, "", "", "kvt: a sub-command is required (see kvt --help)\n", 2},
    {"an unknown option before the sub-command",
     {},
     {"-x"},
     "",
     "",
     "kvt: unknown option -x (see kvt --help)\n",
     2},
    {"an unknown option of the sub-command",
     {},
     {"get", "-d", "SYSTEM.app"},
     "",
     "",
     "kvt: unknown option -d (see kvt get --help)\n",
     2},
    {"an argument too many",
     {},
     {"get", "SYSTEM.app", "SYSTEM.x"},
     "",
     "",
     "kvt: unexpected argument SYSTEM.x (see kvt get --help)\n",
     2},
    {"help of an unknown sub-command",
     {},
     {"help", "fetch"},
     "",
     "",
     "kvt: unknown sub-command fetch (see kvt --help)\n",
     2},
    {"an empty --registry",
     {},
     {"--registry", "", "get", "SYSTEM"},
     "",
     "",
     "kvt: --registry needs a store; an empty name is refused\n",
     2},
#ifndef KVT_HAVE_ZOOKEEPER
    {"a zk:// store in a build without one",
     {},
     {"--registry", "zk://127.0.0.1:1/kvt", "get", "SYSTEM"},
     "",
     "",
     "kvt: cannot open the registry store zk://127.0.0.1:1/kvt: this build has no ZooKeeper store "
     "(zk:// locations): it was built with KVT_ZOOKEEPER=OFF\n",
     3},
#endif
    {"a refusal under --json",
     {},
     {"--json", "get", "SYSTEM.nope"},
     "",
     "",
     "{\"error\":\"PRKV-4: key SYSTEM.nope does not exist\",\"status\":1,\"code\":4}\n",
     1},
    {"a usage refusal under --json",
     {},
     {"get", "--json", "--bogus", "SYSTEM.x"},
     "",
     "",
     "{\"error\":\"unknown option --bogus (see kvt get --help)\",\"status\":2}\n",
     2},
    {"tree --depth below 0",
     {},
     {"tree", "-d", "-1", "SYSTEM"},
     "",
     "",
     "kvt: --depth takes a number of levels, 0 or more\n",
     2},
    {"unknown sub-command",
     {},
     {"fetch", "SYSTEM.x"},
     "",
     "",
     "kvt: unknown sub-command fetch (see kvt --help)\n",
     2},
    {"unknown option",
     {},
     {"get", "--bogus", "SYSTEM.x"},
     "",
     "",
     "kvt: unknown option --bogus (see kvt get --help)\n",
     2},
    {"version", {}, {"--version"}, "", "kvt " KVT_VERSION "\nstores: " KVT_TEST_STORES "\n", "", 0},

    {"set int out of range",
     {},
     {"set", "-t", "int", "SYSTEM.app.port", "12345"},
     "",
     "",
     "kvt: the int value 12345 does not fit: an int holds 4 bytes of decimal text (-999 to "
     "9999)\n",
     2,
     {"get", "SYSTEM.app.port"},
     "7100\n"},
    {"set int not a number",
     {},
     {"set", "-t", "int", "SYSTEM.app.port", "abc"},
     "",
     "",
     "kvt: \"abc\" is not a decimal integer (digits, a \"-\" before a negative one; no \"+\", "
     "leading zero or space)\n",
     2,
     {"get", "SYSTEM.app.port"},
     "7100\n"},
    {"set int",
     {},
     {"set", "-t", "int", "SYSTEM.app.port", "42"},
     "",
     "",
     "",
     0,
     {"--json", "stat", "SYSTEM.app.port"},
     "{\"key\":\"SYSTEM.app.port\",\"type\":\"int\",\"datatype\":1,\"size\":4,\"user\":\"{user}\","
     "\"group\":\"{group}\",\"permissions\":{\"user\":63,\"group\":63,\"other\":3},"
     "\"letters\":\"rewcds/rewcds/re----\",\"children\":0}\n"},
    {"set long",
     {},
     {"set", "-t", "long", "SYSTEM.app.big", "-9999999"},
     "",
     "",
     "",
     0,
     {"--json", "get", "SYSTEM.app.big"},
     "{\"key\":\"SYSTEM.app.big\",\"type\":\"long\",\"value\":-9999999}\n"},
    {"set long out of range",
     {},
     {"set", "-t", "long", "SYSTEM.app.big", "123456789"},
     "",
     "",
     "kvt: the long value 123456789 does not fit: a long holds 8 bytes of decimal text "
     "(-9999999 to 99999999)\n",
     2,
     {"exists", "SYSTEM.app.big"},
     ""},
    {"set unknown type",
     {},
     {"set", "-t", "float", "SYSTEM.app.x", "1"},
     "",
     "",
     "kvt: --type: float not in {text,int,long,list} (see kvt set --help)\n",
     2},
    {"set text from standard input",
     {},
     {"set", "SYSTEM.app.name", "-"},
     "red\nline",
     "",
     "",
     0,
     {"get", "--raw", "SYSTEM.app.name"},
     "red\nline"},
    {"set list from standard input",
     {},
     {"set", "-t", "list", "SYSTEM.app.hosts", "-"},
     "a\nb\n",
     "",
     "",
     0,
     {"get", "SYSTEM.app.hosts"},
     "a\nb\n"},
    {"set list with an empty item",
     {},
     {"set", "-t", "list", "SYSTEM.app.hosts", "a", "", "b"},
     "",
     "",
     "kvt: list item 2 is empty; the list layout cannot hold an empty item\n",
     2,
     {"get", "SYSTEM.app.hosts"},
     "n1\nn2\n"},
    {"set several values of a text",
     {},
     {"set", "SYSTEM.app.name", "a", "b"},
     "",
     "",
     "kvt: a text value is one VALUE; use --type list for several\n",
     2},
    {"set a missing file",
     {},
     {"set", "SYSTEM.app.name", "--file", "/nonexistent/v"},
     "",
     "",
     "kvt: cannot read /nonexistent/v: No such file or directory\n",
     2},
    {"set USER_OWNED without a user",
     {},
     {"set", "-s", "USER_OWNED", "SYSTEM.app.new", "v"},
     "",
     "",
     "kvt: security type USER_OWNED needs --user\n",
     2,
     {"exists", "SYSTEM.app.new"},
     ""},
    {"set outside the top-level key",
     {},
     {"set", "OTHER.x", "v"},
     "",
     "",
     "kvt: \"OTHER.x\" is not below the top-level key SYSTEM (kvt takes full names such as "
     "SYSTEM.app.port)\n",
     2},
    {"set creates the keys above",
     {},
     {"set", "SYSTEM.a.b.c", "v"},
     "",
     "",
     "",
     0,
     {"ls", "-r", "SYSTEM.a"},
     "SYSTEM.a.b\nSYSTEM.a.b.c\n"},
    {"set USER_OWNED",
     {},
     {"set", "-s", "USER_OWNED", "-u", "daemon", "SYSTEM.app.new", "v"},
     "",
     "",
     "",
     0,
     {"tree", "-o", "-p", "SYSTEM.app.new"},
     "SYSTEM.app.new  [daemon:]  63/52/3 rewcds/--w-ds/re----\n"},
    {"set json",
     {},
     {"--json", "set", "SYSTEM.app.name", "x"},
     "",
     "{\"key\":\"SYSTEM.app.name\",\"written\":true}\n",
     "",
     0},

    {"ls", {}, {"ls", "SYSTEM.app"}, "", "empty\nhosts\nname\nnode\nport\n", "", 0},
    {"ls recursive",
     {},
     {"ls", "-r", "SYSTEM"},
     "",
     "SYSTEM.app\nSYSTEM.app.empty\nSYSTEM.app.hosts\nSYSTEM.app.name\nSYSTEM.app.node\n"
     "SYSTEM.app.port\n",
     "",
     0},
    {"ls json",
     {},
     {"--json", "ls", "SYSTEM.app"},
     "",
     "[\"empty\",\"hosts\",\"name\",\"node\",\"port\"]\n",
     "",
     0},
    {"ls missing key",
     {},
     {"ls", "SYSTEM.nope"},
     "",
     "",
     "kvt: PRKV-4: key SYSTEM.nope does not exist\n",
     1},
    {"tree values",
     {},
     {"tree", "-v", "SYSTEM"},
     "",
     "SYSTEM\n"
     "\u2514\u2500\u2500 app\n"
     "    \u251c\u2500\u2500 empty = \n"
     "    \u251c\u2500\u2500 hosts = [n1, n2]\n"
     "    \u251c\u2500\u2500 name = blue\n"
     "    \u251c\u2500\u2500 node\n"
     "    \u2514\u2500\u2500 port = 7100\n",
     "",
     0},
    {"tree depth",
     {},
     {"tree", "--depth", "1", "-o", "SYSTEM"},
     "",
     "SYSTEM  [{user}:{group}]\n\u2514\u2500\u2500 app  [{user}:{group}]  \u2026\n",
     "",
     0},
    {"tree perms",
     {},
     {"tree", "--perms", "--depth", "0", "SYSTEM.app.name"},
     "",
     "SYSTEM.app.name  63/63/3 rewcds/rewcds/re----\n",
     "",
     0},
    {"owner", {}, {"owner", "SYSTEM.app.name"}, "", "{user} {group}\n", "", 0},
    {"owner of an OPEN key",
     {},
     {"create", "-s", "OPEN", "SYSTEM.open"},
     "",
     "",
     "",
     0,
     {"owner", "SYSTEM.open"},
     "- -\n"},
    {"get --list of older scripts",
     {},
     {"get", "--list", "SYSTEM.app.hosts"},
     "",
     "n1\nn2\n",
     "",
     0},
    {"exists yes", {}, {"exists", "SYSTEM.app.name"}, "", "", "", 0},
    {"exists no", {}, {"exists", "SYSTEM.app.nope"}, "", "", "", 1},
    {"exists json",
     {},
     {"--json", "exists", "SYSTEM.app.nope"},
     "",
     "{\"key\":\"SYSTEM.app.nope\",\"exists\":false}\n",
     "",
     1},

    {"create",
     {},
     {"create", "SYSTEM.new.deep"},
     "",
     "",
     "",
     0,
     {"ls", "-r", "SYSTEM.new"},
     "SYSTEM.new.deep\n"},
    {"create an existing key",
     {},
     {"create", "SYSTEM.app.name"},
     "",
     "",
     "kvt: PRKV-8: key SYSTEM.app.name exists already\n",
     3},
    {"create OPEN",
     {},
     {"create", "-s", "OPEN", "SYSTEM.open"},
     "",
     "",
     "",
     0,
     {"tree", "-o", "-p", "SYSTEM.open"},
     "SYSTEM.open  [:]  63/63/63 rewcds/rewcds/rewcds\n"},

    {"rm",
     {},
     {"rm", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"ls", "SYSTEM.app"},
     "empty\nhosts\nnode\nport\n"},
    {"rm the top-level key",
     {},
     {"rm", "-r", "--force", "SYSTEM"},
     "",
     "",
     "kvt: PRKV-24: key SYSTEM is a top-level key and cannot be deleted\n",
     2,
     {"ls", "SYSTEM"},
     "app\n"},
    {"rm a key with sub-keys",
     {},
     {"rm", "SYSTEM.app"},
     "",
     "",
     "kvt: PRKV-10: key SYSTEM.app has sub-keys; only a recursive delete removes it\n",
     2,
     {"exists", "SYSTEM.app"},
     ""},
    {"rm a small sub-tree", {}, {"rm", "-r", "SYSTEM.app"}, "", "", "", 0, {"ls", "SYSTEM"}, ""},
    {"rm a missing key",
     {},
     {"rm", "SYSTEM.nope"},
     "",
     "",
     "kvt: PRKV-4: key SYSTEM.nope does not exist\n",
     1},
    {"rm a large sub-tree without --force",
     {"k1", "k2", "k3", "k4", "k5", "k6"},
     {"rm", "-r", "SYSTEM.app"},
     "",
     "",
     "kvt: rm -r of SYSTEM.app would delete 18 keys; give --force to do it without asking\n",
     2,
     {"ls", "SYSTEM"},
     "app\n"},
    {"rm a large sub-tree with --force",
     {"k1", "k2", "k3", "k4", "k5", "k6"},
     {"rm", "-r", "--force", "SYSTEM.app"},
     "",
     "",
     "",
     0,
     {"ls", "SYSTEM"},
     ""},
    {"rm dry run",
     {},
     {"rm", "-r", "--dry-run", "SYSTEM.app"},
     "",
     "delete SYSTEM.app\ndelete SYSTEM.app.empty\ndelete SYSTEM.app.hosts\ndelete "
     "SYSTEM.app.name\ndelete SYSTEM.app.node\ndelete SYSTEM.app.port\n",
     "",
     0,
     {"ls", "SYSTEM"},
     "app\n"},

    {"stat",
     {},
     {"stat", "SYSTEM.app.port"},
     "",
     "key:         SYSTEM.app.port\n"
     "type:        int (data type 1)\n"
     "size:        4 bytes\n"
     "user:        {user}\n"
     "group:       {group}\n"
     "permissions: 63/63/3 rewcds/rewcds/re----\n"
     "sub-keys:    0\n",
     "",
     0},
    {"stat json",
     {},
     {"--json", "stat", "SYSTEM.app.empty"},
     "",
     "{\"key\":\"SYSTEM.app.empty\",\"type\":\"text\",\"datatype\":3,\"size\":1,\"user\":\"{user}"
     "\","
     "\"group\":\"{group}\",\"permissions\":{\"user\":63,\"group\":63,\"other\":3},"
     "\"letters\":\"rewcds/rewcds/re----\",\"children\":0}\n",
     "",
     0},
    {"chmod numbers",
     {},
     {"chmod", "63/52/3", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"tree", "-p", "SYSTEM.app.name"},
     "SYSTEM.app.name  63/52/3 rewcds/--w-ds/re----\n"},
    {"chmod letters",
     {},
     {"chmod", "o=rew---,g=re----", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"tree", "-p", "SYSTEM.app.name"},
     "SYSTEM.app.name  63/3/7 rewcds/re----/rew---\n"},
    {"chmod recursive",
     {},
     {"chmod", "-r", "o=0", "SYSTEM.app"},
     "",
     "",
     "",
     0,
     {"tree", "-p", "--depth", "1", "SYSTEM.app"},
     "SYSTEM.app  63/63/0 rewcds/rewcds/------\n"
     "\u251c\u2500\u2500 empty  63/63/0 rewcds/rewcds/------\n"
     "\u251c\u2500\u2500 hosts  63/63/0 rewcds/rewcds/------\n"
     "\u251c\u2500\u2500 name  63/63/0 rewcds/rewcds/------\n"
     "\u251c\u2500\u2500 node  63/63/0 rewcds/rewcds/------\n"
     "\u2514\u2500\u2500 port  63/63/0 rewcds/rewcds/------\n"},
    {"chmod malformed",
     {},
     {"chmod", "99/1/1", "SYSTEM.app.name"},
     "",
     "",
     "kvt: permissions \"99/1/1\" are neither USER/GROUP/OTHER (each 0..63 or six letters of "
     "rewcds) nor u=..,g=..,o=..\n",
     2,
     {"tree", "-p", "SYSTEM.app.name"},
     "SYSTEM.app.name  63/63/3 rewcds/rewcds/re----\n"},
    {"chown user and group",
     {},
     {"chown", "daemon:staff", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"tree", "-o", "SYSTEM.app.name"},
     "SYSTEM.app.name  [daemon:staff]\n"},
    {"chown by numeric ids",
     {},
     {"chown", "1:50", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"owner", "SYSTEM.app.name"},
     "daemon staff\n"},
    {"chown group only",
     {},
     {"chown", ":adm", "SYSTEM.app.name"},
     "",
     "",
     "",
     0,
     {"tree", "-o", "SYSTEM.app.name"},
     "SYSTEM.app.name  [{user}:adm]\n"},
    {"chown a name too long",
     {},
     {"chown", "a234567890123456789012345678901234567890123456789012345678901234",
      "SYSTEM.app.name"},
     "",
     "",
     "kvt: the user name \"a234567890123456789012345678901234567890123456789012345678901234\" "
     "is 64 bytes long; at most 63 are allowed\n",
     2},

    {"cp",
     {},
     {"cp", "SYSTEM.app", "SYSTEM.copy"},
     "",
     "",
     "",
     0,
     {"tree", "-v", "SYSTEM.copy"},
     "SYSTEM.copy\n"
     "\u251c\u2500\u2500 empty = \n"
     "\u251c\u2500\u2500 hosts = [n1, n2]\n"
     "\u251c\u2500\u2500 name = blue\n"
     "\u251c\u2500\u2500 node\n"
     "\u2514\u2500\u2500 port = 7100\n"},
    {"cp into its own sub-tree",
     {},
     {"cp", "SYSTEM.app", "SYSTEM.app.sub"},
     "",
     "",
     "kvt: cannot copy SYSTEM.app into its own sub-tree\n",
     2,
     {"exists", "SYSTEM.app.sub"},
     ""},
    {"cp dry run",
     {},
     {"cp", "--dry-run", "SYSTEM.app", "SYSTEM.copy"},
     "",
     "create SYSTEM.copy\ncreate SYSTEM.copy.empty\ncreate SYSTEM.copy.hosts\ncreate "
     "SYSTEM.copy.name\ncreate SYSTEM.copy.node\ncreate SYSTEM.copy.port\n",
     "",
     0,
     {"exists", "SYSTEM.copy"},
     ""},
    {"cp a missing source",
     {},
     {"cp", "SYSTEM.nope", "SYSTEM.copy"},
     "",
     "",
     "kvt: PRKV-4: key SYSTEM.nope does not exist\n",
     1},
    {"mv",
     {},
     {"mv", "SYSTEM.app.name", "SYSTEM.app.title"},
     "",
     "",
     "",
     0,
     {"get", "SYSTEM.app.title"},
     "blue\n"},
    {"mv into its own sub-tree",
     {},
     {"mv", "SYSTEM.app", "SYSTEM.app.node.app"},
     "",
     "",
     "kvt: cannot move SYSTEM.app into its own sub-tree\n",
     2,
     {"ls", "SYSTEM"},
     "app\n"},
    {"mv below a missing key",
     {},
     {"mv", "SYSTEM.app", "SYSTEM.a.b"},
     "",
     "",
     "kvt: PRKV-4: key SYSTEM.a does not exist\n",
     1,
     {"ls", "SYSTEM"},
     "app\n"},
    {"mv onto an existing key",
     {},
     {"mv", "SYSTEM.app.name", "SYSTEM.app.port"},
     "",
     "",
     "kvt: PRKV-8: key SYSTEM.app.port exists already\n",
     3,
     {"get", "SYSTEM.app.port"},
     "7100\n"},
    {"cp onto the top-level key",
     {},
     {"cp", "SYSTEM.app", "SYSTEM"},
     "",
     "",
     "kvt: nothing can be copied onto the top-level key\n",
     2,
     {"owner", "SYSTEM"},
     "{user} {group}\n"},
    {"mv dry run",
     {},
     {"mv", "-n", "SYSTEM.app", "SYSTEM.moved"},
     "",
     "move SYSTEM.app to SYSTEM.moved\n",
     "",
     0,
     {"ls", "SYSTEM"},
     "app\n"},
    {"mv the top-level key",
     {},
     {"mv", "SYSTEM", "SYSTEM.x"},
     "",
     "",
     "kvt: the top-level key cannot be moved\n",
     2},

    {"import a missing file",
     {},
     {"import", "/nonexistent/doc.json"},
     "",
     "",
     "kvt: cannot read /nonexistent/doc.json: No such file or directory\n",
     2},
    {"import from standard input",
     {},
     {"import", "-"},
     "{\"key\":\"SYSTEM.in\",\"type\":\"list\",\"values\":[\"a\"],\"children\":[{\"name\":\"x\","
     "\"type\":\"long\",\"value\":5}]}",
     "",
     "",
     0,
     {"tree", "-v", "SYSTEM.in"},
     "SYSTEM.in = [a]\n\u2514\u2500\u2500 x = 5\n"},
    {"import dry run",
     {},
     {"import", "-n", "-"},
     "{\"key\":\"SYSTEM.app\",\"type\":\"none\",\"children\":[{\"name\":\"x\",\"type\":\"none\"},"
     "{\"name\":\"name\",\"type\":\"none\"}]}",
     "update SYSTEM.app\nupdate SYSTEM.app.name\ncreate SYSTEM.app.x\n",
     "",
     0,
     {"get", "SYSTEM.app.name"},
     "blue\n"},
    {"import into",
     {},
     {"--json", "import", "--into", "SYSTEM.other", "-"},
     "{\"type\":\"text\",\"value\":\"v\"}",
     "{\"key\":\"SYSTEM.other\",\"created\":1,\"updated\":0,\"dry_run\":false}\n",
     "",
     0,
     {"get", "SYSTEM.other"},
     "v\n"},
};

// For each row: new store, extra keys, command, comparison, then the optional check on the same
// store. The results are compared with EXPECT, so one failing row does not keep the later ones
// from running.
TEST_F(kvt_command, table) {
  for (const row &r : kRows) {
    SCOPED_TRACE(r.label);
    SetUp();  // a fresh store per row
    // ASSERT here ends the whole table test, because a row whose keys could not be made would fail
    // for a misleading reason.
    for (const std::string &name : r.setup)
      for (const char *sub : {"a", "b"})
        ASSERT_EQ(kvt({"create", "SYSTEM.app." + name + sub}).status, 0);
    outcome o = kvt(r.command, r.input);
    // The expected text is expanded and the output is left as it is, so a literal {user} printed
    // by kvt would not match.
    EXPECT_EQ(o.out, expand(r.out));
    EXPECT_EQ(o.err, expand(r.err));
    EXPECT_EQ(o.status, r.status);
    // The command may have failed by design; the check then shows that the old value is still
    // there, as when the refused int 12345 leaves 7100 in place.
    if (!r.check.empty()) {
      EXPECT_EQ(kvt(r.check).out, expand(r.check_out)) << "after the command";
    }
  }
}

// chown takes only what the user and group databases know; each refusal is
// one line and leaves the key as it was.
TEST_F(kvt_command, chown_refuses_unknown_owners) {
  // One store serves all the cases, since none of them may change it. Comparing the export from
  // before with the one at the end covers them all at once.
  const std::string before = snapshot();
  // The pairs are an owner argument and the exact refusal. In root:nosuchgroup the user part is
  // good, so the message is about the group. 4000000000 is below 2^32 and is refused as an unknown
  // id, not as a malformed number. The newline in "a\nb" has to come out as a backslash and an n,
  // or the refusal would take two lines.
  const std::pair<const char *, const char *> cases[] = {
      {"nosuchuser",
       "kvt: no user is named \"nosuchuser\" (kvt takes user names of the user "
       "database, or their numeric ids)\n"},
      {"root:nosuchgroup",
       "kvt: no group is named \"nosuchgroup\" (kvt takes group names of the "
       "group database, or their numeric ids)\n"},
      {"4000000000", "kvt: no user has the id 4000000000\n"},
      {"a\nb",
       "kvt: no user is named \"a\\nb\" (kvt takes user names of the user database, or "
       "their numeric ids)\n"},
      {"a:b:c", "kvt: chown takes USER, USER:GROUP or :GROUP, not \"a:b:c\"\n"},
      {"root:", "kvt: chown takes USER, USER:GROUP or :GROUP, not \"root:\"\n"},
      {":", "kvt: chown takes USER, USER:GROUP or :GROUP, not \":\"\n"},
  };
  for (const auto &[owner, err] : cases) {
    outcome o = kvt({"chown", owner, "SYSTEM.app.name"});
    EXPECT_EQ(o.status, 2) << owner;
    EXPECT_EQ(o.err, err);
  }
  // set -u must refuse an unknown user as well. The snapshot after it would also show
  // SYSTEM.app.new if the key had been created before the refusal.
  EXPECT_EQ(kvt({"set", "-u", "nosuchuser", "SYSTEM.app.new", "v"}).status, 2);
  EXPECT_EQ(snapshot(), before);
}

// Owners that other programs stored (the client takes any text) still come
// out of owner as two fields that split back.
TEST_F(kvt_command, owner_output_splits_into_two_fields) {
  // The client library is used directly because chown refuses names that the user database does
  // not have, so kvt itself could not store these.
  prkvt_ctx ctx = 0;
  char text[PRKVT_ERROR_TEXT];
  // Tells the library how large the text buffer is; on failure the buffer holds the message that
  // the assertion prints.
  uint64_t length = sizeof text;
  ASSERT_EQ(prkvt_open_ctx(&ctx, store_.c_str(), -1, text, &length, 0), 0) << text;
  prkvt_key k = 0;
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.app.name"), 0);
  // The braces set every field to zero, so the group and other permissions stay 0 and only the
  // fields assigned below differ.
  sec_attr s{};
  s.user_perm = 63;
  // A space, which would split the field in two, and an escape character that starts a terminal
  // control sequence. The hex escape ends at the "[", which is not a hex digit.
  std::strcpy(s.user_name, "a b\x1b[2J");
  // A lone "-" is what owner prints for a name that is not set, as the row for an OPEN key shows,
  // so a group really called "-" has to look different.
  std::strcpy(s.group_name, "-");
  ASSERT_EQ(prkvt_set_key_security(ctx, k, s), 0);
  // The key and the context are given back before kvt runs, so the command reads what was stored
  // with no other user of the store.
  prkvt_close_key(ctx, k);
  prkvt_terminate(ctx);
  // Within the names the space becomes \x20, the escape character \x1b and the lone dash \x2d.
  // That leaves one real space in the line, the separator.
  EXPECT_EQ(kvt({"owner", "SYSTEM.app.name"}).out, "a\\x20b\\x1b[2J \\x2d\n");
  // JSON strings mark their own ends, so the space and the dash stay as they are and only the
  // control character is escaped.
  EXPECT_EQ(kvt({"--json", "owner", "SYSTEM.app.name"}).out,
            "{\"key\":\"SYSTEM.app.name\",\"user\":\"a b\\u001b[2J\",\"group\":\"-\"}\n");
}

// The commands that only read write nothing in the store's files: the file,
// its -wal and its -shm keep their bytes and their times, when their owner
// runs them and when another user (nobody) who may only read the store does.
TEST_F(kvt_command, read_only_commands_write_nothing) {
  struct file_state {
    std::string bytes;
    timespec mtime{};
    // Both parts are needed: a write of the same bytes shows only in the time, and a change within
    // the clock's resolution shows only in the bytes.
    bool operator==(const file_state &o) const {
      return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  // Reads the three files in a fixed order, so two results can be compared element by element.
  auto files = [&] {
    std::vector<file_state> states;
    // SQLite keeps its write-ahead log and the index shared between processes in these two files
    // beside the database. All three must exist, so a reading command that removed one would fail
    // the stat below.
    for (const char *suffix : {"", "-wal", "-shm"}) {
      std::string name = store_ + suffix;
      struct stat st {};
      EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
      std::ifstream in(name, std::ios::binary);
      // st_mtim has nanoseconds, where st_mtime would hide a write made within the same second.
      states.push_back({std::string(std::istreambuf_iterator<char>(in), {}), st.st_mtim});
    }
    return states;
  };
  // One call of each reading command. Since none of them changes the store, the same list can run
  // again under the next launcher.
  const std::vector<args> commands{{"get", "SYSTEM.app.name"},   {"ls", "-r", "SYSTEM"},
                                   {"tree", "-v", "SYSTEM"},     {"export", "SYSTEM"},
                                   {"stat", "SYSTEM.app.port"},  {"owner", "SYSTEM.app.name"},
                                   {"exists", "SYSTEM.app.node"}};
  // The outer braces make a list with one element, an empty launcher, which means that kvt is run
  // directly by this process's user.
  std::vector<args> launchers{{}};
  // Only root can start a process as another user; for anyone else the test still covers the
  // owner's half.
  if (geteuid() == 0) {
    // Others may read the store and enter its directory, nothing more.
    chmod(dir_.path().c_str(), 0755);
    // The two side files need the same read permission as the database, because SQLite consults
    // them when it reads a database in this mode.
    for (const char *suffix : {"", "-wal", "-shm"}) chmod((store_ + suffix).c_str(), 0644);
    launchers.push_back(as_nobody(kvt_for_others()));
  }
  // Taken after the last write and before the first reading command, so each comparison below is
  // with the state that no reader has touched.
  const std::vector<file_state> before = files();
  // Times a write would change differ from these even on a coarse clock.
  usleep(20000);
  for (const args &launcher : launchers) {
    for (const args &a : commands) {
      // The failure message names both the user and the sub-command, such as "nobody: ls".
      SCOPED_TRACE((launcher.empty() ? "owner: " : "nobody: ") + a[0]);
      outcome o = run_kvt(store_, a, {}, {}, launcher);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      // Compared after every command and not once at the end, so a failure points to the command
      // that wrote.
      EXPECT_TRUE(files() == before);
    }
  }
}

// kvt on a file store maps no library that only a zk:// store's secret
// needs (libcrypto is loaded when a secret is first digested): the loader's
// own trace of what it loads shows libsqlite3, and no libcrypto.
TEST_F(kvt_command, a_file_store_loads_no_digest_library) {
  // LD_DEBUG=libs makes the glibc loader report each library it searches for and loads, on
  // standard error. That is why standard error is not expected to be empty here.
  outcome o = run_kvt(store_, {"get", "SYSTEM.app.name"}, {}, {"LD_DEBUG=libs"});
  EXPECT_EQ(o.status, 0) << o.err;
  // This shows that the trace was really written. Without it, the missing libcrypto in the next
  // check would prove nothing.
  EXPECT_NE(o.err.find("libsqlite3"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("libcrypto"), std::string::npos) << o.err;
}

// A dry run meets the rights the real run needs: run by another user
// (nobody), rm, cp, mv and import fail as the real commands fail where that
// user lacks a right, pass where the keys are OPEN, and change nothing.
TEST_F(kvt_command, dry_runs_meet_the_rights_of_the_real_run) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  // Made by the test's own user, with all rights for everyone. These two keys are what nobody may
  // delete and copy at the end of the test.
  ASSERT_EQ(kvt({"create", "-s", "OPEN", "SYSTEM.open"}).status, 0);
  ASSERT_EQ(kvt({"create", "-s", "OPEN", "SYSTEM.open.a"}).status, 0);
  // SQLite may need to create files beside the database when it writes, so the directory itself is
  // opened too. What stops nobody is then the rights of the keys and not those of the files.
  chmod(dir_.path().c_str(), 0777);
  // The store's -wal and -shm stay beside it: they are opened to all too.
  for (const char *suffix : {"", "-wal", "-shm"}) chmod((store_ + suffix).c_str(), 0666);
  const std::string before = snapshot();
  // The launcher runs the copy of kvt in place of the one it is given.
  const args launcher = as_nobody(kvt_for_others());
  // Runs kvt as nobody on the same store, with standard input as an option for the import case.
  auto nobody = [&](const args &a, const std::string &input = {}) {
    return run_kvt(store_, a, input, {}, launcher);
  };
  const std::string doc = R"({"key": "SYSTEM.app.x", "type": "text", "value": "v"})";
  struct attempt {
    args command;
    const char *input;
  };
  // The fixture's keys give others only re----, 3 of 63, so each command needs a right that nobody
  // lacks. cp and mv have one end below SYSTEM.open, where everything is allowed, which shows that
  // the other end is checked too.
  for (const attempt &a :
       {attempt{{"rm", "-r", "SYSTEM.app"}, ""}, attempt{{"rm", "SYSTEM.app.name"}, ""},
        attempt{{"cp", "SYSTEM.open", "SYSTEM.app.copy"}, ""},
        attempt{{"mv", "SYSTEM.app.name", "SYSTEM.open.name"}, ""},
        attempt{{"import", "-"}, doc.c_str()}}) {
    // The second word is added because two of the attempts are rm.
    SCOPED_TRACE(a.command[0] + " " + a.command[1]);
    // The real command may run first on the shared store because it has to fail without changing
    // anything; the dry run then meets the same keys.
    outcome real = nobody(a.command, a.input);
    args dry = a.command;
    // The option goes right after the sub-command, so rm -r SYSTEM.app becomes rm --dry-run -r
    // SYSTEM.app.
    dry.insert(dry.begin() + 1, "--dry-run");
    outcome tried = nobody(dry, a.input);
    EXPECT_EQ(real.status, 3) << real.err;
    EXPECT_NE(real.err.find("PRKV-13: permission denied: user nobody"), std::string::npos)
        << real.err;
    // Compared with the real run and not with fixed text, so the two must agree even when the
    // wording of the message changes.
    EXPECT_EQ(tried.status, real.status);
    EXPECT_EQ(tried.err, real.err);
    // A refused dry run prints no part of its plan, such as the keys it listed before it met the
    // missing right.
    EXPECT_EQ(tried.out, "");
  }
  // Only the dry run is tried where nobody has the rights, since the real one would delete the
  // keys that the cp below needs and change the snapshot.
  outcome allowed = nobody({"rm", "-r", "--dry-run", "SYSTEM.open"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "delete SYSTEM.open\ndelete SYSTEM.open.a\n");
  outcome copied = nobody({"cp", "-n", "SYSTEM.open.a", "SYSTEM.open.b"});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, "create SYSTEM.open.b\n");
  EXPECT_EQ(snapshot(), before);
}

// tree and ls write nothing a terminal would act on: control characters
// escaped, long values cut with a marker (whole with --full), keys cut off
// by --depth marked, in JSON too.
TEST_F(kvt_command, output_is_safe_for_a_terminal) {
  ASSERT_EQ(kvt({"set", "SYSTEM.app.ctl", "a\nb\x1b[2Jc\\d"}).status, 0);
  // The value holds a newline, an escape character and one backslash. The backslash is doubled in
  // the output, so a \n that was typed as two characters cannot be taken for an escaped newline.
  EXPECT_EQ(kvt({"tree", "-v", "SYSTEM.app.ctl"}).out, "SYSTEM.app.ctl = a\\nb\\x1b[2Jc\\\\d\n");
  // List items from standard input end at each newline, so the tab stays inside the first item and
  // has to be escaped when shown.
  EXPECT_EQ(kvt({"set", "-t", "list", "SYSTEM.app.hosts", "-"}, "n\t1\nn2\n").status, 0);
  EXPECT_EQ(kvt({"tree", "-v", "SYSTEM.app.hosts"}).out, "SYSTEM.app.hosts = [n\\t1, n2]\n");

  // Cut after 64 bytes of shown text, never inside an escape.
  std::string long_value = std::string(63, 'x') + "\x1b" + std::string(10, 'y');
  ASSERT_EQ(kvt({"set", "SYSTEM.app.long", long_value}).status, 0);
  // The value has 63+1+10 = 74 bytes. The escape character is shown as the four characters \x1b,
  // which would reach 67 and pass the limit of 64, so the text stops after the 63 x. The number in
  // the marker counts the bytes stored, not the characters shown.
  EXPECT_EQ(kvt({"tree", "-v", "SYSTEM.app.long"}).out,
            "SYSTEM.app.long = " + std::string(63, 'x') + "\u2026 (74 bytes)\n");
  EXPECT_EQ(kvt({"tree", "-v", "--full", "SYSTEM.app.long"}).out,
            "SYSTEM.app.long = " + std::string(63, 'x') + "\\x1b" + std::string(10, 'y') + "\n");

  // Depth 0 prints the key alone; the ellipsis says that it has sub-keys which are not shown.
  EXPECT_EQ(kvt({"tree", "-d", "0", "SYSTEM"}).out, "SYSTEM  \u2026\n");
  std::string cut = kvt({"--json", "tree", "-d", "1", "SYSTEM"}).out;
  EXPECT_NE(cut.find("\"name\": \"app\",\n"), std::string::npos) << cut;
  // An empty children list alone would look like a key without sub-keys, so a key cut off by the
  // depth also carries "cut".
  EXPECT_NE(cut.find("\"children\": [],\n      \"cut\": true"), std::string::npos) << cut;
  // Without a depth nothing is cut, and the member is left out altogether instead of being written
  // as false.
  EXPECT_EQ(kvt({"--json", "tree", "SYSTEM"}).out.find("\"cut\""), std::string::npos);
}

// Two lower-case digits for each byte, the high half first, so byte 0xED gives "ed". The result
// goes into an SQL blob literal, which keeps the raw bytes of the name out of the shell command.
std::string hex(const std::string &bytes) {
  std::string s;
  // The loop variable is unsigned because a plain char may be negative for bytes from 0x80 up, and
  // the shift would then give an index outside the digits. The comma joins both appends into the
  // loop's one statement.
  for (unsigned char b : bytes) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
  return s;
}

// A key named in CESU-8 (as other clients made them) is listed so that it
// never looks like its UTF-8 spelling, and stays readable; a new key cannot
// be named so, neither by kvt nor at the client.
TEST_F(kvt_command, names_that_are_not_utf8_are_shown_apart_and_not_made) {
  // CESU-8 writes the character as its two UTF-16 surrogates, D83D and DE00, in three bytes each:
  // ED A0 BD and ED B8 80. UTF-8 writes it as the four bytes on the next line.
  const std::string cesu = "SYSTEM.app.\xED\xA0\xBD\xED\xB8\x80";  // U+1F600 in CESU-8
  const std::string utf8 = "SYSTEM.app.\xF0\x9F\x98\x80";
  // Written straight into the store file, as an older client could have.
  std::string insert =
      "sqlite3 " + store_ +
      " \"INSERT INTO kvt_keys(path, id, parent, user_perm, group_perm, other_perm, user_name, "
      "group_name, vtype, value) SELECT X'" +
      hex(cesu) +
      "', CAST(value AS INTEGER), (SELECT id FROM kvt_keys WHERE path = CAST('SYSTEM.app' AS "
      "BLOB)), 63, 63, 3, 'root', 'root', 3, X'6f6c6400' FROM kvt_meta WHERE name = 'next_id'; "
      "UPDATE kvt_meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE name = "
      "'next_id';\"";
  // Needs the sqlite3 command-line tool. The statements take the new key's id from next_id in
  // kvt_meta and then raise that number by one; without the second step the id would still count
  // as free for the key made next.
  ASSERT_EQ(std::system(insert.c_str()), 0);
  ASSERT_EQ(kvt({"set", utf8, "new"}).status, 0);
  // The two spellings appear as two entries, the first with its bytes escaped. The order is that
  // of the bytes: ED sorts before F0, and the plain letters before both.
  EXPECT_EQ(kvt({"ls", "SYSTEM.app"}).out,
            "empty\nhosts\nname\nnode\nport\n\\xed\\xa0\\xbd\\xed\\xb8\\x80\n\xF0\x9F\x98\x80\n");
  // JSON text has to be valid Unicode, so the odd name becomes an object with the escaped form and
  // the exact bytes in hex, from which a script can rebuild it. Ordinary names stay plain strings.
  EXPECT_EQ(
      kvt({"--json", "ls", "SYSTEM.app"}).out,
      "[\"empty\",\"hosts\",\"name\",\"node\",\"port\",{\"name\":\"\\\\xed\\\\xa0\\\\xbd\\\\xed"
      "\\\\xb8\\\\x80\",\"name_hex\":\"eda0bdedb880\"},\"\xF0\x9F\x98\x80\"]\n");
  EXPECT_EQ(kvt({"get", cesu}).out, "old\n");
  EXPECT_EQ(kvt({"set", cesu, "changed"}).status, 0) << "an existing key stays writable";

  // A name not yet in the store, which makes this a request to create a key and not to write one.
  // The message escapes the bytes too, both in the full name and in the component at fault.
  outcome refused = kvt({"set", "SYSTEM.app.x\xED\xA0\xBD\xED\xB8\x80", "v"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(
      refused.err,
      "kvt: malformed key name \"SYSTEM.app.x\\xed\\xa0\\xbd\\xed\\xb8\\x80\": the name "
      "\"x\\xed\\xa0\\xbd\\xed\\xb8\\x80\" holds a surrogate (CESU-8 or Java's modified UTF-8); "
      "new keys take UTF-8 only\n");
  // A move gives a key a new name, so it must meet the same rule as creation. ED A0 80 is a single
  // surrogate, D800, without its partner.
  EXPECT_EQ(kvt({"mv", utf8, "SYSTEM.app.y\xED\xA0\x80"}).status, 2);

  prkvt_ctx ctx = 0;
  char text[PRKVT_ERROR_TEXT];
  uint64_t length = sizeof text;
  ASSERT_EQ(prkvt_open_ctx(&ctx, store_.c_str(), -1, text, &length, 0), 0) << text;
  prkvt_key top = 0, made = 0, moved = 0, key = 0;
  ASSERT_EQ(prkvt_open_key(ctx, &top, "SYSTEM"), 0);
  sec_attr s{};
  int32_t reserved = 0;
  // The first name ends in a surrogate pair, the second in the lone low surrogate DC00. Both must
  // be refused by the library itself, so programs other than kvt are held to the rule as well.
  for (const char *name : {"app.z\xED\xA0\xBD\xED\xB8\x80", "SYSTEM.lone\xED\xB0\x80"})
    EXPECT_EQ(prkvt_create_key(ctx, top, name, s, &made, &reserved), PRKVT_E_NAME_TEXT) << name;
  // Opening the key by its UTF-8 name also shows that the refused mv above left it where it was.
  ASSERT_EQ(prkvt_open_key(ctx, &key, utf8.c_str()), 0);
  EXPECT_EQ(prkvt_move_key(ctx, key, top, "m\xED\xA0\x80", &moved, 0), PRKVT_E_NAME_TEXT);
  // Only making a name is restricted; looking one up still works, or keys made earlier could no
  // longer be reached.
  EXPECT_EQ(prkvt_open_key(ctx, &made, cesu.c_str()), 0) << "an existing name is still found";
  prkvt_terminate(ctx);
}

// Only a decimal integer exactly as documented: digits, a "-" before a
// negative one, no "+", leading zero, space or newline (from a file or
// standard input one final newline ends the line).
TEST_F(kvt_command, integers_are_strict) {
  // Each text is one that a lenient parser might accept or round off. "12\n" is refused as an
  // argument, though the same bytes from standard input would pass. "-" means standard input,
  // which is empty here, so it is the empty text that gets refused.
  for (const char *text : {" 12", "12 ", "+12", "012", "12\n", "-0", "1e3", "0x10", "", "-"}) {
    SCOPED_TRACE(text);
    outcome o = kvt({"set", "-t", "int", "SYSTEM.app.port", text});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("is not a decimal integer"), std::string::npos) << o.err;
    // Exactly one newline, even for the value that contains one: the message has to show it
    // escaped.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
  }
  // -999 and 9999 are the ends of the range, since an int holds four bytes of decimal text and the
  // minus sign takes one of them.
  for (const auto &[text, stored] : {std::pair<const char *, const char *>{"0", "0"},
                                     {"-999", "-999"},
                                     {"9999", "9999"},
                                     {"-12", "-12"}}) {
    ASSERT_EQ(kvt({"set", "-t", "int", "SYSTEM.app.port", text}).status, 0) << text;
    EXPECT_EQ(kvt({"get", "SYSTEM.app.port"}).out, std::string(stored) + "\n");
  }
  // The final newline is taken as the end of the line and dropped, so 123 is stored. The key held
  // an int before; setting it as a long replaces the type as well.
  EXPECT_EQ(kvt({"set", "-t", "long", "SYSTEM.app.port", "-"}, "123\n").status, 0);
  EXPECT_EQ(kvt({"get", "SYSTEM.app.port"}).out, "123\n");
  // Only one newline is dropped. The second stays in the value, and "123\n" is not a decimal
  // integer.
  EXPECT_EQ(kvt({"set", "-t", "long", "SYSTEM.app.port", "-"}, "123\n\n").status, 2);
  EXPECT_EQ(kvt({"set", "-t", "long", "SYSTEM.app.port", "-"}, " 123").status, 2);
}

// An empty KVT_REGISTRY (an unset variable in a script) is refused, not
// taken for the default store.
TEST_F(kvt_command, an_empty_registry_variable_is_refused) {
  // A child process of its own is used because run_kvt would name a store, and here the choice has
  // to come from the environment. The changes to the environment stay in the child.
  kvt::testing::subprocess child([&] {
    setenv("KVT_REGISTRY", "", 1);
    // With HOME in the temporary directory and XDG_DATA_HOME unset, a default store would be made
    // below dir_, where the test can look for it and where it cannot touch the user's real one.
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(KVT_COMMAND, KVT_COMMAND, "set", "SYSTEM.x", "v", static_cast<char *>(nullptr));
    // Reached only if execl fails. 127 differs from the expected 2, so a kvt that could not be
    // started is not taken for a refusal.
    return 127;
  });
  int status = 0;
  child.wait(&status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The exit status alone would not show whether a store was made before the refusal, so the
  // default place is looked at too.
  EXPECT_FALSE(std::ifstream(dir_.path() + "/.local/share/kvt/registry.db").good())
      << "no default store was made";
}

// kvt help [COMMAND] is --help; help that cannot be written is a failure.
TEST_F(kvt_command, help) {
  outcome main_help = kvt({"--help"});
  EXPECT_EQ(main_help.status, 0);
  EXPECT_NE(main_help.out.find("Usage: kvt [OPTIONS] SUBCOMMAND"), std::string::npos);
  // help and --help are compared with each other and not with fixed text, so a change to the help
  // needs no change here.
  EXPECT_EQ(kvt({"help"}).out, main_help.out);
  for (const char *sub : {"get", "set", "import", "watch", "log", "help"}) {
    outcome o = kvt({sub, "--help"});
    EXPECT_EQ(o.status, 0) << sub;
    EXPECT_EQ(kvt({"help", sub}).out, o.out) << sub;
  }
  // Every write to /dev/full fails as on a full disk. Buffered output may meet that error only
  // when it is flushed, so kvt has to check the flush as well to end with 3.
  for (const char *what : {"--help", "--version"}) {
    std::string command = std::string(KVT_COMMAND) + " " + what + " >/dev/full 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 3) << what;
  }
}

// The commands that only read never create a store: where there is none
// they say so and exit 3; init (and any writer) makes it.
TEST_F(kvt_command, reading_commands_on_a_missing_store_create_nothing) {
  // The directory is missing as well as the file, so a command that only prepared the directory
  // would be noticed too.
  const std::string missing = dir_.path() + "/none/registry.db";
  // watch is among them: it has to report the missing store and end, not wait for one to appear.
  for (const args &a : std::vector<args>{{"get", "SYSTEM"},
                                         {"exists", "SYSTEM"},
                                         {"ls", "SYSTEM"},
                                         {"tree", "SYSTEM"},
                                         {"stat", "SYSTEM"},
                                         {"export", "SYSTEM"},
                                         {"owner", "SYSTEM"},
                                         {"watch", "SYSTEM"},
                                         {"log"}}) {
    // Even exists answers 3 here and not 1, so a script can tell a missing store from a missing
    // key.
    outcome o = run_kvt(missing, a);
    EXPECT_EQ(o.status, 3) << a[0];
    EXPECT_EQ(o.err, "kvt: no registry store at " + missing + "\n") << a[0];
  }
  // Has to come before init, which makes the directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/none"));
  EXPECT_EQ(run_kvt(missing, {"init"}).status, 0);
  // The top-level key is there right after init, without any set or create.
  EXPECT_EQ(run_kvt(missing, {"exists", "SYSTEM"}).status, 0);
}

// kvt init --group: the store's files the group's, mode 0660; its own new
// directory the group's, set-group-id.
TEST_F(kvt_command, init_with_a_group_shares_the_store) {
  // An ordinary user can give files only to groups it belongs to, and the group used here is an
  // arbitrary number.
  if (geteuid() != 0) GTEST_SKIP() << "giving files to a group needs root here";
  const std::string shared = dir_.path() + "/shared/registry.db";
  outcome o = run_kvt(shared, {"init", "--group", "54323"});
  ASSERT_EQ(o.status, 0) << o.err;
  for (const char *suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat((shared + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_gid, 54323u) << suffix;
    // The mask 07777 drops the file type and keeps the set-id and sticky bits, so an extra bit
    // fails the comparison too. The files have to match exactly whatever the umask of the caller.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << suffix;
  }
  struct stat dir {};
  ASSERT_EQ(stat((dir_.path() + "/shared").c_str(), &dir), 0);
  // The leading 2 is the set-group-id bit: on Linux, files made later in the directory then take
  // its group and not that of the user who makes them, so the group can keep sharing the store.
  EXPECT_EQ(dir.st_mode & 07777, 02770u);
  EXPECT_EQ(dir.st_gid, 54323u);
  // Here an unknown group ends with 3, while chown answers 2 for one.
  EXPECT_EQ(run_kvt(shared, {"init", "--group", "no-such-group-here"}).status, 3);
}

// A walk (tree, ls -r, export) as a user who may not see everything goes
// on past what it may not see, one line on standard error for each such
// key, and ends with exit status 1; export marks the keys.
TEST_F(kvt_command, walks_pass_over_what_the_caller_may_not_see) {
  if (geteuid() != 0) GTEST_SKIP() << "runs kvt as nobody";
  // The recursive chmod comes first, as it would undo the narrower rights set after it. The right
  // r counts 1 and e counts 2, so others may read closed (1) but not list it, and may do neither
  // with secret and shut (0). hidden and inner exist only to show whether a name below such a key
  // gets out.
  for (const args &a : std::vector<args>{{"chmod", "-r", "63/63/3", "SYSTEM.app"},
                                         {"set", "SYSTEM.app.secret", "s"},
                                         {"chmod", "63/63/0", "SYSTEM.app.secret"},
                                         {"create", "SYSTEM.app.closed.hidden"},
                                         {"chmod", "63/63/1", "SYSTEM.app.closed"},
                                         {"create", "SYSTEM.app.shut.inner"},
                                         {"chmod", "63/63/0", "SYSTEM.app.shut"}})
    ASSERT_EQ(kvt(a).status, 0) << a[0];
  // The store open to the other user (its directory and files).
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  // The calls replace the mode as a whole, which makes it 0606: read and write for the owner and
  // for others. With the files open, only the rights of the keys hold nobody back.
  for (const char *suffix : {"", "-wal", "-shm"})
    std::filesystem::permissions(store_ + suffix, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_write);
  const args launcher = as_nobody(kvt_for_others());
  auto nobody = [&](const args &a) { return run_kvt(store_, a, {}, {}, launcher); };
  const std::string closed =
      "kvt: SYSTEM.app.closed: its sub-keys passed over: no enumerate right\n";
  // secret has no sub-keys, so only the missing read right is reported for it.
  const std::string secret = "kvt: SYSTEM.app.secret: passed over: no read right\n";
  const std::string shut_names =
      "kvt: SYSTEM.app.shut: its sub-keys passed over: no enumerate right\n";
  // A key withheld both ways: one line too.
  const std::string shut =
      "kvt: SYSTEM.app.shut: passed over with its sub-keys: no read or enumerate right\n";
  outcome o = nobody({"ls", "-r", "SYSTEM.app"});
  EXPECT_EQ(o.status, 1);
  // The messages follow the order of the walk, closed before shut. secret causes none here,
  // because its name is found by enumerating its parent and its value is not read.
  EXPECT_EQ(o.err, closed + shut_names) << "names alone need no read right";
  EXPECT_NE(o.out.find("SYSTEM.app.secret\n"), std::string::npos) << o.out;
  // Neither the names below closed nor those below shut may appear, even though the keys above
  // them are listed.
  EXPECT_EQ(o.out.find("hidden"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("inner"), std::string::npos) << o.out;
  o = nobody({"--json", "ls", "-r", "SYSTEM.app"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, closed + shut_names);
  // In JSON a key whose sub-keys were passed over becomes an object that says what was withheld,
  // so a script can see from standard output alone that the list has gaps. Other keys stay plain
  // strings.
  EXPECT_NE(o.out.find("{\"name\":\"SYSTEM.app.closed\",\"withheld\":[\"enumerate\"]}"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\"SYSTEM.app.secret\""), std::string::npos) << o.out;
  o = nobody({"tree", "-v", "SYSTEM.app"});
  EXPECT_EQ(o.status, 1);
  // With -v the walk reads values as well, so secret is now reported, and shut lacks both rights
  // and gets the combined line.
  EXPECT_EQ(o.err, closed + secret + shut);
  // name sorts after closed, so finding it shows that the walk went on after the first key it had
  // to pass over.
  EXPECT_NE(o.out.find("name = blue"), std::string::npos) << o.out;
  o = nobody({"export", "SYSTEM.app"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, closed + secret + shut);
  // secret is marked with "read" and, in the next check, closed with "enumerate", so a reader of
  // the export can tell a withheld value from a key that has none.
  EXPECT_NE(o.out.find("\"withheld\": [\n        \"read\"\n      ]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"withheld\": [\n        \"enumerate\"\n      ]"), std::string::npos)
      << o.out;
  // node can be read and listed by others, so nothing is withheld and the status is 0. The 1 above
  // comes from what a walk meets, not from being run by another user.
  o = nobody({"tree", "SYSTEM.app.node"});
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace kvt::testing
