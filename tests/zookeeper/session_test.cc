// The ZooKeeper session layer against a real server: configuration, names,
// the secret and its ACL, request sizes, the fence and new sessions. Lost
// replies are made at the link seam (zoo_amulti wrapped), everything else is
// the server's own behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "registry/zookeeper/zk_codec.h"
#include "registry/zookeeper/zk_config.h"
#include "registry/zookeeper/zk_session.h"
#include "support/temp_store.h"
#include "zk_fixture.h"

// zoo_amulti as the store calls it: by default the real one; scripted, the
// request is lost before it is sent, or its reply is lost after it applied.
enum class lose { nothing, request, reply };
// A one-shot order to the wrapper below: the next multi takes it and sets it back to nothing. It
// is atomic because the test that sets it and the code that sends the multi need not be on the
// same thread.
std::atomic<lose> g_lose{lose::nothing};
// Counts the calls that reach the wrapper, those it then loses included, so an unchanged count
// shows that a write was turned down before it got to the client library.
std::atomic<int> g_multis{0};

// Carries the caller's completion and its data through the client library while the reply is being
// falsified. The wrapper allocates it and the substitute completion deletes it.
struct lost_reply {
  void_completion_t done;
  const void *data;
};

extern "C" int __real_zoo_amulti(zhandle_t *, int, const zoo_op_t *, zoo_op_result_t *,
                                 void_completion_t, const void *);
// With the linker's symbol wrapping, a call to zoo_amulti lands here and the __real_ name reaches
// the library's own function. The signature must therefore stay exactly that of the C API.
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_amulti(zhandle_t *zh, int count,
                                                                        const zoo_op_t *ops,
                                                                        zoo_op_result_t *results,
                                                                        void_completion_t done,
                                                                        const void *data) {
  ++g_multis;
  // The exchange reads and clears the order in one step, so a single multi is hit. Whatever the
  // session sends afterwards to settle the outcome goes through normally.
  switch (g_lose.exchange(lose::nothing)) {
    case lose::request:
      // The loss is reported by the return value and done is not called, which is how the C client
      // reports a request it did not queue. Nothing reaches the server.
      return ZCONNECTIONLOSS;
    case lose::reply:
      // The real multi is sent and the server applies it. The substitute completion drops the true
      // result code, its unnamed first parameter, and hands the caller ZCONNECTIONLOSS instead.
      return __real_zoo_amulti(
          zh, count, ops, results,
          [](int, const void *d) {
            // The C API passes the completion data as a pointer to const, so the const has to be
            // cast away before the object can be deleted.
            auto *l = static_cast<lost_reply *>(const_cast<void *>(d));
            // The caller's completion runs before the delete, since both the function pointer and
            // its data are read out of l.
            l->done(ZCONNECTIONLOSS, l->data);
            delete l;
          },
          new lost_reply{done, data});
    case lose::nothing:
      break;
  }
  return __real_zoo_amulti(zh, count, ops, results, done, data);
}

// The handles that pipelined gets went out on, while g_handles_on is set.
std::atomic<bool> g_handles_on{false};
std::mutex g_handles_mutex;  // guards g_handles
// Being a set, it holds a handle once however many gets used it, so its size is the number of
// connections that carried them.
std::set<zhandle_t *> g_handles;

extern "C" int __real_zoo_aget(zhandle_t *, const char *, int, data_completion_t, const void *);
extern "C" __attribute__((visibility("default"))) int __wrap_zoo_aget(zhandle_t *zh,
                                                                      const char *path, int watch,
                                                                      data_completion_t done,
                                                                      const void *data) {
  // The flag is tested before the mutex is taken, so gets outside the measured stretch pass
  // without locking.
  if (g_handles_on) {
    std::lock_guard lock(g_handles_mutex);
    g_handles.insert(zh);
  }
  return __real_zoo_aget(zh, path, watch, done, data);
}

// Under LeakSanitizer: the client library keeps the completion record of a
// multi whose connection the server dropped (the oversized request below);
// that leak is the library's.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  // LeakSanitizer matches the pattern as a part of the function names on the allocating stack, so
  // it covers what is allocated beneath the wrapper as well as beneath the library's function.
  return "leak:zoo_amulti\n";
}

namespace {

namespace zk = kvt::registry::zk;
using kvt::registry::kMaxAttempts;
using kvt::registry::retry_on_conflict;
using kvt::registry::store_error;
using kvt::testing::fresh_chroot;
using kvt::testing::raw_zk;
using kvt::testing::temp_dir;
using kvt::testing::zk_hosts;

// Gathers a session's diagnostics for the test to search. The function from fn() keeps a pointer
// to this object, so a logged must outlive the session it is given to; the tests declare it first
// for that reason.
struct logged {
  std::vector<std::pair<int, std::string>> lines;
  zk::session::diag_fn fn() {
    return [this](int level, const std::string &text) { lines.emplace_back(level, text); };
  }
  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the part twice
  // still counts once.
  int count(const std::string &part) const {
    int n = 0;
    for (const auto &[level, text] : lines) n += text.find(part) != std::string::npos;
    return n;
  }
};

// Fills the config directly instead of going through parse_config, so the location syntax plays no
// part in the session tests. An empty secret_file means an open store.
zk::config config_for(const std::string &chroot, const std::string &secret_file = "",
                      int timeout_ms = 4000) {
  zk::config c;
  c.hosts = zk_hosts();
  c.chroot = chroot;
  c.session_timeout_ms = timeout_ms;
  c.secret_file = secret_file;
  return c;
}

// Turns an expected failure into a value to compare: 0 when f returns, otherwise the code of its
// store_error. An exception of another type passes through and fails the test.
uint32_t code_of(const std::function<void()> &f) {
  try {
    f();
  } catch (const store_error &e) {
    return e.code;
  }
  return 0;
}

// The counterpart of code_of for the message. An empty result means that f did not throw, or threw
// without a text.
std::string text_of(const std::function<void()> &f) {
  try {
    f();
  } catch (const store_error &e) {
    return e.message;
  }
  return "";
}

// Writes the text as given, with no newline added. The mode is set by chmod after the stream has
// closed, because the umask would alter a mode given at creation and a read-only file could not be
// opened for writing.
std::string write_secret(const temp_dir &dir, const std::string &name, const std::string &text,
                         mode_t mode) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
  return path;
}

// A write, sent again while the fence shows it was not applied (bounded).
zk::write_outcome until_applied(zk::session &s, const std::vector<zk::write_op> &ops) {
  zk::write_outcome out = s.write(ops);
  // A failed index equal to ops.size() lies one past the caller's own ops, so it means the fence.
  // With one op, failed 1 is sent again, while failed 0 is a version conflict of that op and ends
  // the loop. At most 101 writes are made.
  for (int i = 0; i < 100 && out.rc == ZBADVERSION && out.failed == ops.size(); ++i)
    out = s.write(ops);
  return out;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvt::testing::zk_dir().empty()) GTEST_SKIP() << "KVT_ZK_TEST_DIR is not set";
    // The order is global to the process, so one left unused by an earlier test would otherwise
    // lose the first multi of this one.
    g_lose = lose::nothing;
  }
};

TEST(Location, ParsesHostsChrootAndEnvironment) {
  // A null timeout means that the variable is unset. The last three fields are compared just for
  // rows whose code is 0; the refused rows fill them with blanks.
  struct row {
    const char *label, *location, *timeout;
    uint32_t code;
    const char *hosts, *chroot;
    int timeout_ms;
  } rows[] = {
      {"default chroot", "zk://127.0.0.1:2181", nullptr, 0, "127.0.0.1:2181", "/kvt", 10000},
      {"root means default", "zk://h:1/", nullptr, 0, "h:1", "/kvt", 10000},
      {"ensemble and chroot", "zk://a:1,b:2,c:3/apps/reg", "2500", 0, "a:1,b:2,c:3", "/apps/reg",
       2500},
      {"no port", "zk://host/kvt", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"no hosts", "zk:///kvt", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"empty host in list", "zk://a:1,,b:2", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"credentials", "zk://user:pw@h:1/kvt", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"trailing slash", "zk://h:1/kvt/", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"dot component", "zk://h:1/a/../b", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"the server's own tree", "zk://h:1/zookeeper/x", nullptr, PRKVT_E_OPEN, "", "", 0},
      {"timeout not a number", "zk://h:1", "soon", PRKVT_E_OPEN, "", "", 0},
      {"timeout too short", "zk://h:1", "10", PRKVT_E_OPEN, "", "", 0},
  };
  // The environment belongs to the process, so each row sets or clears the variable itself and
  // does not inherit the value of the row before.
  for (const auto &r : rows) {
    if (r.timeout)
      setenv(zk::kSessionTimeoutVar, r.timeout, 1);
    else
      unsetenv(zk::kSessionTimeoutVar);
    zk::config c;
    uint32_t code = code_of([&] { c = zk::parse_config(r.location); });
    EXPECT_EQ(code, r.code) << r.label;
    if (code == 0) {
      EXPECT_EQ(c.hosts, r.hosts) << r.label;
      EXPECT_EQ(c.chroot, r.chroot) << r.label;
      EXPECT_EQ(c.session_timeout_ms, r.timeout_ms) << r.label;
    }
  }
  unsetenv(zk::kSessionTimeoutVar);
}

// KVT_ZK_GROUP: off, or the multis of combined writes in flight at once.
TEST(Location, GroupSettingIsOffOrTheMultisInFlight) {
  // Both ends of the range are tried from either side: 1 and 32 are taken, 0 and 33 refused. A
  // setting of 0 in flight is written "off", not "0", and "2x" shows that trailing characters are
  // not ignored.
  struct row {
    const char *value;
    uint32_t code;
    size_t in_flight;
  } rows[] = {
      {nullptr, 0, zk::kDefaultGroupInFlight},
      {"off", 0, 0},
      {"1", 0, 1},
      {"32", 0, 32},
      {"0", PRKVT_E_OPEN, 0},
      {"33", PRKVT_E_OPEN, 0},
      {"2x", PRKVT_E_OPEN, 0},
      {"on", PRKVT_E_OPEN, 0},
  };
  for (const auto &r : rows) {
    if (r.value)
      setenv(zk::kGroupVar, r.value, 1);
    else
      unsetenv(zk::kGroupVar);
    zk::config c;
    uint32_t code = code_of([&] { c = zk::parse_config("zk://h:1"); });
    EXPECT_EQ(code, r.code) << (r.value ? r.value : "unset");
    if (code == 0) {
      EXPECT_EQ(c.group_in_flight, r.in_flight) << (r.value ? r.value : "unset");
    }
  }
  // Cleared so that later tests in the same process do not parse under the last row's value.
  unsetenv(zk::kGroupVar);
}

TEST(Names, EscapingIsReversibleAndLeavesOnlySafeBytes) {
  const std::string cases[] = {"plain",
                               "with space",
                               "a/b",
                               "100%",
                               "%41",
                               "caf\xC3\xA9",
                               "\xF0\x9F\x98\x80",
                               "\xC2\x85",
                               "\xEF\xBF\xBD",
                               "\xEE\x80\x80",
                               "\xFF\xFE",
                               "~!@#$^&*()",
                               "..x",
                               "-",
                               "%-meta"};
  for (const auto &name : cases) {
    std::string e = zk::escape(name);
    // The allowed bytes are the printable ASCII ones without the space, and without the slash,
    // which would split the name into two path components.
    for (char c : e) EXPECT_TRUE(c >= 0x21 && c <= 0x7E && c != '/') << name;
    // The prefix "%-" belongs to the store's own nodes. Escaping cannot produce it, since a
    // percent sign is written as "%25" and a hyphen is no hex digit; even the key name "%-meta"
    // therefore starts with "%25" once escaped.
    EXPECT_NE(e.substr(0, 2), "%-") << name;
    auto back = zk::unescape(e);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, name);
  }
  // Each escape is a percent sign and the byte's value in two upper-case hex digits: the space is
  // 0x20, the slash 0x2F and the percent sign 0x25.
  EXPECT_EQ(zk::escape("a b/%"), "a%20b%2F%25");
  // Names escape never writes are no keys: the store's own, lower-case hex,
  // an escaped byte that needs none, a cut escape.
  for (const char *node : {"%-meta", "%2f", "%41", "%2", "a%"})
    EXPECT_FALSE(zk::unescape(node).has_value()) << node;
}

TEST(Digest, MatchesTheServersScheme) {
  EXPECT_EQ(zk::base64(zk::sha1("abc")), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(zk::base64(zk::sha1("")), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  // A SHA-1 digest has 20 bytes, which base64 turns into seven groups of four characters, the last
  // one padded: 28. The input of 1000 bytes takes the hash over several of its 64-byte blocks.
  EXPECT_EQ(zk::base64(zk::sha1(std::string(1000, 'a'))).size(), 28u);
  // ZooKeeper's digest ids have the form user:hash, and the user is fixed to kvt here. The servers
  // compare the whole id, so another user name would lock out stores already made.
  EXPECT_EQ(zk::digest_id("s3cret").substr(0, 4), "kvt:");
}

TEST(Secret, FileModeAndContentAreChecked) {
  temp_dir dir;
  struct row {
    const char *label, *text;
    mode_t mode;
    uint32_t code;
  } rows[] = {
      {"owner only", "s3cret\n", 0600, 0},
      {"group may read", "s3cret", 0640, 0},
      {"read-only", "s3cret", 0400, 0},
      {"others may read", "s3cret", 0644, PRKVT_E_OPEN},
      {"group may write", "s3cret", 0660, PRKVT_E_OPEN},
      {"executable", "s3cret", 0700, PRKVT_E_OPEN},
      {"empty", "", 0600, PRKVT_E_OPEN},
      {"empty first line", "\nsecond", 0600, PRKVT_E_OPEN},
  };
  int n = 0;
  for (const auto &r : rows) {
    // Every row gets a file of its own, s0, s1 and so on, because a file left read-only by one row
    // could not be rewritten by the next.
    std::string path = write_secret(dir, "s" + std::to_string(n++), r.text, r.mode);
    std::string secret;
    try {
      secret = zk::read_secret(path);
      // Reached only if the secret was accepted, so a row that expects a refusal fails here by its
      // nonzero code.
      EXPECT_EQ(r.code, 0u) << r.label;
      // The first row's text ends in a newline and still gives "s3cret": the line end is not part
      // of the secret.
      EXPECT_EQ(secret, "s3cret") << r.label;
    } catch (const store_error &e) {
      EXPECT_EQ(e.code, r.code) << r.label;
      // The message has to name the file so that an operator can find it, but must not quote what
      // is in it.
      EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << r.label;
      EXPECT_NE(e.message.find(path), std::string::npos) << r.label;
    }
  }
  EXPECT_EQ(code_of([&] { zk::read_secret(dir.path() + "/missing"); }), PRKVT_E_OPEN);
}

TEST_F(Session, OpenStoreSaysOnceThatItRunsOnTheOpenAcl) {
  logged log;
  std::string root = fresh_chroot("open");
  {
    // The nodes listed in the parameters are made together with a new store, so /SYSTEM can be
    // read at once without a write by the test.
    zk::session s(config_for(root), log.fn(),
                  zk::open_params{{{zk::write_op::create, "/SYSTEM", "x"}}, true, {}});
    EXPECT_FALSE(s.secured());
    std::string data;
    EXPECT_EQ(s.get("/SYSTEM", &data, nullptr), ZOK);
    EXPECT_EQ(data, "x");
    EXPECT_EQ(s.get(zk::kMetaNode, &data, nullptr), ZOK);
    EXPECT_EQ(data, zk::kFormatMarker);
    EXPECT_EQ(s.get("/absent", &data, nullptr), ZNONODE);
  }
  // Counted before the second session opens, because that one writes to the same log.
  EXPECT_EQ(log.count("open ACL"), 1);
  // Opened again: the store is there, the initial nodes are not made again.
  zk::session again(config_for(root), log.fn(),
                    zk::open_params{{{zk::write_op::create, "/OTHER", ""}}, true, {}});
  Stat st{};
  EXPECT_EQ(again.exists("/OTHER", &st), ZNONODE);
}

TEST_F(Session, SecretGuardsTheStoreAndNeverTravelsInTheLog) {
  temp_dir dir;
  std::string secret = write_secret(dir, "secret", "correct horse\n", 0600);
  std::string wrong = write_secret(dir, "wrong", "battery staple\n", 0600);
  std::string root = fresh_chroot("secured");
  logged log;
  {
    zk::session s(config_for(root, secret), log.fn(),
                  zk::open_params{{{zk::write_op::create, "/SYSTEM", "x"}}, true, {}});
    EXPECT_TRUE(s.secured());
    // The owner's write goes through on the secured store, so the refusals below come from the
    // missing credentials and not from the nodes themselves.
    EXPECT_EQ(s.write({{zk::write_op::set, "/SYSTEM", "y"}}).rc, ZOK);
  }
  // Another client without our credentials: refused everywhere below.
  raw_zk other(zk_hosts());
  ASSERT_TRUE(other.connected());
  char buf[16];
  int len = sizeof buf;
  EXPECT_EQ(zoo_get(other.get(), (root + "/SYSTEM").c_str(), 0, buf, &len, nullptr), ZNOAUTH);
  // Version -1 matches any version, which leaves the ACL as the reason for a refusal.
  EXPECT_EQ(zoo_set(other.get(), root.c_str(), "z", 1, -1), ZNOAUTH);
  // Nor delete any node the store needs (a delete needs the parent's right).
  for (const char *node : {zk::kMetaNode, "/SYSTEM", zk::kFenceDir, zk::kLeaseDir})
    EXPECT_EQ(zoo_delete(other.get(), (root + node).c_str(), -1), ZNOAUTH) << node;
  // Our client without the secret, or with another: never opened.
  EXPECT_EQ(code_of([&] { zk::session s(config_for(root), log.fn()); }), PRKVT_E_AUTH);
  EXPECT_EQ(code_of([&] { zk::session s(config_for(root, wrong), log.fn()); }), PRKVT_E_AUTH);
  // The log is shared by the session that opened and the two that were refused, so both the right
  // and the wrong secret are looked for in the lines of them all.
  for (const auto &[level, text] : log.lines) {
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
    EXPECT_EQ(text.find("battery"), std::string::npos) << text;
  }
  EXPECT_EQ(log.count("open ACL"), 0);  // refused before it could say so
}

// With a secret, a chroot open to anyone (a store made without a secret, or
// nodes made by others) is refused, never used; an open of an existing store
// only finds none where there is none.
TEST_F(Session, SecretNeverUsesAnOpenChrootAndExistingOnlyFindsNoStore) {
  temp_dir dir;
  std::string secret = write_secret(dir, "secret", "correct horse\n", 0600);
  logged log;
  std::string open = fresh_chroot("open-store");
  { zk::session s(config_for(open), log.fn()); }
  // The same open is made twice, here for its message and below for its code, since each helper
  // returns one of the two.
  std::string text = text_of([&] { zk::session s(config_for(open, secret), log.fn()); });
  EXPECT_NE(text.find("without the ACL of the secret"), std::string::npos) << text;
  EXPECT_NE(text.find("kvt export"), std::string::npos) << "the way out: " << text;
  EXPECT_EQ(code_of([&] { zk::session s(config_for(open, secret), log.fn()); }), PRKVT_E_AUTH);
  std::string bare = fresh_chroot("bare");
  raw_zk other(zk_hosts());
  // The result is ignored on purpose: the parent may exist already from an earlier test. The
  // create of the chroot below it is the one that is asserted.
  zoo_create(other.get(), "/kvt-test", nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  ASSERT_EQ(zoo_create(other.get(), bare.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0),
            ZOK);
  EXPECT_EQ(code_of([&] { zk::session s(config_for(bare, secret), log.fn()); }), PRKVT_E_AUTH);
  // Existing stores only: a missing chroot, and an empty one, hold none.
  zk::open_params existing;
  existing.create = false;
  // The second root exists but holds nothing, also after the refused open with the secret above,
  // so a missing chroot and an empty one must give the same message.
  for (const std::string &root : {fresh_chroot("missing"), bare}) {
    std::string none = text_of([&] { zk::session s(config_for(root), log.fn(), existing); });
    EXPECT_EQ(none, "no registry store at zk://" + zk_hosts() + root);
  }
  Stat st{};
  // Neither the refused open nor the one limited to existing stores may leave a marker behind, or
  // the chroot would pass for a store next time.
  EXPECT_EQ(zoo_exists(other.get(), (bare + zk::kMetaNode).c_str(), 0, &st), ZNONODE);
  // The counterpart to the two refusals: with the same parameters, a store that does exist opens.
  EXPECT_EQ(code_of([&] { zk::session s(config_for(open), log.fn(), existing); }), 0u);
}

TEST_F(Session, ChrootOfOtherNodesIsNoStore) {
  std::string root = fresh_chroot("foreign");
  raw_zk other(zk_hosts());
  zoo_create(other.get(), "/kvt-test", nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  ASSERT_EQ(zoo_create(other.get(), root.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0),
            ZOK);
  // A child that is not the store's, with no marker node beside it, makes the chroot somebody
  // else's. An empty chroot would not do for this case.
  ASSERT_EQ(
      zoo_create(other.get(), (root + "/app").c_str(), "1", 1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0),
      ZOK);
  logged log;
  EXPECT_EQ(code_of([&] { zk::session s(config_for(root), log.fn()); }), PRKVT_E_NOT_A_STORE);
  std::string newer = fresh_chroot("newer");
  zoo_create(other.get(), newer.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  // The marker node is there but its text names a format this code does not know, which gives a
  // different code from a chroot without a marker. The length 24 is that of the text without its
  // terminating zero.
  zoo_create(other.get(), (newer + zk::kMetaNode).c_str(), "kvt-registry zookeeper 9", 24,
             &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  EXPECT_EQ(code_of([&] { zk::session s(config_for(newer), log.fn()); }), PRKVT_E_FORMAT);
}

TEST_F(Session, NoServerIsAClearFailure) {
  zk::config c = config_for(fresh_chroot("none"), "", 1000);
  c.hosts = "127.0.0.1:1";
  logged log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { zk::session s(c, log.fn()); }), PRKVT_E_OPEN);
  // The bound is three times the session timeout of 1000 ms set above, so the open has to give up
  // by itself and not wait on for a server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(Session, FailedMultiAppliesNothingAndNamesItsOp) {
  logged log;
  zk::session s(config_for(fresh_chroot("multi")), log.fn(),
                zk::open_params{{{zk::write_op::create, "/a", "1"}}, true, {}});
  // The last field of an op is the version it expects. /a is at version 0 after its create, so
  // expecting 7 fails the second op, index 1, and the create of /b before it is undone.
  auto r = s.write({{zk::write_op::create, "/b", "2"}, {zk::write_op::set, "/a", "3", 7}});
  EXPECT_EQ(r.rc, ZBADVERSION);
  EXPECT_EQ(r.failed, 1u);
  Stat st{};
  EXPECT_EQ(s.exists("/b", &st), ZNONODE);
  r = s.write({{zk::write_op::create, "/b", "2"}, {zk::write_op::set, "/a", "3", 0}});
  ASSERT_EQ(r.rc, ZOK);
  // One stat for each op the caller gave; what the session adds to the request does not show.
  ASSERT_EQ(r.stats.size(), 2u);
  EXPECT_EQ(r.stats[1].version, 1);
  EXPECT_EQ(s.write({{zk::write_op::create, "/b", ""}}).rc, ZNODEEXISTS);
  EXPECT_EQ(s.write({{zk::write_op::remove, "/zz", ""}}).rc, ZNONODE);
  // The ops of a multi see the effects of those before them: /b has just got a child, so its
  // removal fails and the child is not made either.
  EXPECT_EQ(s.write({{zk::write_op::create, "/b/c", ""}, {zk::write_op::remove, "/b", ""}}).rc,
            ZNOTEMPTY);
}

// A get gives the node's bytes at their size and its stat, from an empty
// node to the largest one request can make.
TEST_F(Session, GetGivesEachNodeAsWrittenAtItsSize) {
  logged log;
  zk::session s(config_for(fresh_chroot("get")), log.fn());
  zk::write_op largest{zk::write_op::create, "/largest", ""};
  // A create and a set differ in their fixed bytes, so the data is sized for the tighter one, less
  // one byte for the later set. With overheads of 100 and 90 in a limit of 1000, it would be
  // min(900, 910) - 1 = 899 bytes, and the set then carries 900.
  zk::write_op rewrite{zk::write_op::set, "/largest", "", 0};
  // Made, then set one byte longer: both within one request.
  largest.data.assign(std::min(zk::kMaxRequest - s.request_size({largest}),
                               zk::kMaxRequest - s.request_size({rewrite})) -
                          1,
                      'L');
  // The explicit length 3 keeps the zero byte inside the string; taken as a C string it would end
  // after the first letter.
  std::string binary = std::string("a\0b", 3) + std::string(70000, '\xff');
  const zk::write_op made[] = {{zk::write_op::create, "/empty", ""},
                               {zk::write_op::create, "/one", "1"},
                               {zk::write_op::create, "/binary", binary},
                               largest};
  for (const auto &op : made) {
    SCOPED_TRACE(op.path + ", " + std::to_string(op.data.size()) + " bytes");
    ASSERT_EQ(s.write({op}).rc, ZOK);
    // Expecting version 0 shows that the node is fresh from its create, and the set brings it to
    // the version 1 checked below.
    ASSERT_EQ(s.write({{zk::write_op::set, op.path, op.data + "+", 0}}).rc, ZOK);
    // Filled beforehand so that a get which appended, or left old bytes in place, would show in
    // the comparison.
    std::string data = "left over";
    Stat st{};
    ASSERT_EQ(s.get(op.path, &data, &st), ZOK);
    EXPECT_EQ(data, op.data + "+");
    EXPECT_EQ(st.dataLength, static_cast<int32_t>(op.data.size() + 1));
    EXPECT_EQ(st.version, 1);
  }
  std::string data = "kept";
  EXPECT_EQ(s.get("/absent", &data, nullptr), ZNONODE);
  // On a missing node the caller's string is left as it was.
  EXPECT_EQ(data, "kept");
}

// A large read without watches, spread over connections of its own beside
// the session's, gives every answer in the order asked, on an open store
// and on one secured by a secret (each connection authenticated).
TEST_F(Session, LargeReadIsSpreadAndGivesEachAnswerInOrder) {
  temp_dir dir;
  std::string secret = write_secret(dir, "secret", "correct horse\n", 0600);
  for (const std::string &secret_file : {std::string(), secret}) {
    SCOPED_TRACE(secret_file.empty() ? "open" : "secured");
    logged log;
    zk::session s(config_for(fresh_chroot("spread"), secret_file), log.fn(),
                  zk::open_params{{{zk::write_op::create, "/n", ""}}, true, {}});
    constexpr int kNodes = 5000;
    // The nodes are made 1000 to a multi, which keeps each request within the size limit and still
    // needs just five writes.
    for (int from = 0; from < kNodes; from += 1000) {
      std::vector<zk::write_op> made;
      for (int i = from; i < from + 1000; ++i)
        made.push_back({zk::write_op::create, "/n/" + std::to_string(i), "v" + std::to_string(i)});
      ASSERT_EQ(s.write(made).rc, ZOK);
    }
    std::vector<std::string> paths;
    // An absent path follows every hundredth node, giving 5050 paths in all. The gaps make an
    // answer that slipped by one place show up as a wrong code or value.
    for (int i = 0; i < kNodes; ++i) {
      paths.push_back("/n/" + std::to_string(i));
      if (i % 100 == 0) paths.push_back("/n/absent" + std::to_string(i));
    }
    {
      // The lock lives in a block of its own because the wrapped gets take the same mutex: held
      // across get_many, it would block them for good.
      std::lock_guard lock(g_handles_mutex);
      g_handles.clear();
    }
    g_handles_on = true;
    auto got = s.get_many(paths);
    auto lists = s.children_many(paths);
    g_handles_on = false;
    ASSERT_EQ(got.size(), paths.size());
    ASSERT_EQ(lists.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      bool absent = paths[i].find("absent") != std::string::npos;
      ASSERT_EQ(got[i].rc, absent ? ZNONODE : ZOK) << paths[i];
      ASSERT_EQ(lists[i].rc, got[i].rc) << paths[i];
      if (!absent) {
        // Dropping the three characters of "/n/" leaves the number the value was made from, so
        // "/n/42" must give "v42".
        ASSERT_EQ(got[i].data, "v" + paths[i].substr(3)) << paths[i];
      }
      ASSERT_TRUE(lists[i].names.empty()) << paths[i];
    }
    std::lock_guard lock(g_handles_mutex);
    EXPECT_GT(g_handles.size(), 1u) << "read on one connection";
  }
}

// The computed size is the server's: a request of exactly the limit is taken;
// one byte more is refused here, and the server would indeed have dropped it.
TEST_F(Session, RequestSizeIsExactAndTooLargeIsRefusedBeforeSending) {
  logged log;
  zk::session s(config_for(fresh_chroot("size")), log.fn(),
                zk::open_params{{{zk::write_op::create, "/a", ""}}, true, {}});
  std::vector<zk::write_op> ops = {{zk::write_op::set, "/a", std::string(1000, 'x')}};
  // A data byte adds exactly one byte to the request, as its length field has a fixed size, so
  // what is missing to the limit can be appended in one go.
  size_t fill = zk::kMaxRequest - s.request_size(ops);
  ops[0].data.append(fill, 'x');
  ASSERT_EQ(s.request_size(ops), zk::kMaxRequest);
  // These ops are measured and not sent, so it does not matter that some of their paths do not
  // exist.
  std::vector<zk::write_op> mixed = {{zk::write_op::create, "/n", "data"},
                                     {zk::write_op::remove, "/a/b", ""},
                                     {zk::write_op::check, "/c", "", 3},
                                     ops[0]};
  // The size of a request without ops is the fixed part, counted once; each op then adds its own
  // bytes.
  size_t sum = s.request_size({});
  for (const auto &op : mixed) sum += s.op_bytes(op);
  EXPECT_EQ(s.request_size(mixed), sum) << "the size of a request is the sum of its parts";
  EXPECT_EQ(s.write(ops).rc, ZOK);
  ops[0].data.push_back('x');
  // Taken just before the refused write, so that an equal count afterwards proves the refusal came
  // before any multi was sent.
  int before = g_multis;
  EXPECT_EQ(code_of([&] { s.write(ops); }), PRKVT_E_TOO_LARGE);
  EXPECT_EQ(g_multis, before);
  // Sent anyway, the same request ends the connection.
  raw_zk raw(zk_hosts());
  std::string path = s.settings().chroot + "/a";
  // The second op stands in for the fence write that the session adds to its requests, so the raw
  // request is as long as the one refused above.
  std::string fence_path =
      s.settings().chroot + zk::kFenceDir + "/0123456789abcdef0123456789abcdef";
  std::string stamp(34, 'w');
  zoo_op_t zops[2];
  zoo_op_result_t results[2];
  zoo_set_op_init(&zops[0], path.c_str(), ops[0].data.data(), static_cast<int>(ops[0].data.size()),
                  -1, nullptr);
  zoo_set_op_init(&zops[1], fence_path.c_str(), stamp.data(), 34, -1, nullptr);
  // A server that had read the request would answer with a result for its ops; a lost connection
  // means that it hung up instead.
  EXPECT_EQ(zoo_multi(raw.get(), 2, zops, results), ZCONNECTIONLOSS);
}

TEST_F(Session, FenceSettlesALostReply) {
  logged log;
  zk::session s(config_for(fresh_chroot("fence")), log.fn(),
                zk::open_params{{{zk::write_op::create, "/a", "0"}}, true, {}});
  struct row {
    const char *label;
    lose what;
    int rc;
    bool settled;
    const char *value;
  } rows[] = {
      {"request lost: not applied, and never will be", lose::request, ZBADVERSION, false, "0"},
      {"reply lost: applied", lose::reply, ZOK, true, "1"},
      {"nothing lost", lose::nothing, ZOK, false, "2"},
  };
  // Advances only on a write that reported success. The first row tries "1" and leaves "0", the
  // second writes "1" again and it sticks, and the third writes "2".
  int next = 1;
  for (const auto &r : rows) {
    g_lose = r.what;
    std::string value = std::to_string(next);
    auto out = s.write({{zk::write_op::set, "/a", value}});
    EXPECT_EQ(out.rc, r.rc) << r.label;
    // Settled marks a success that was established through the fence after the reply went missing,
    // so a plain success leaves it false.
    EXPECT_EQ(out.settled, r.settled) << r.label;
    if (out.rc == ZOK) ++next;
    std::string data;
    s.get("/a", &data, nullptr);
    EXPECT_EQ(data, r.value) << r.label;
  }
  EXPECT_GE(log.count("settling it by the fence"), 2);
}

TEST_F(Session, UnreachableServersLeaveTheOutcomeUnknown) {
  // A server of its own, since halting the shared one would stall the other tests.
  kvt::testing::private_servers servers(1);
  ASSERT_TRUE(servers.started());
  zk::config c = config_for(fresh_chroot("unknown"), "", 1000);
  c.hosts = servers.hosts();
  logged log;
  zk::session s(c, log.fn(), zk::open_params{{{zk::write_op::create, "/a", "0"}}, true, {}});
  ASSERT_EQ(s.write({{zk::write_op::set, "/a", "1"}}).rc, ZOK);
  ASSERT_EQ(servers.control("halt", 1), 0);
  // The request is dropped and the halted server cannot be asked about the fence either, so the
  // session has no way to tell whether the write applied.
  g_lose = lose::request;
  uint32_t code = code_of([&] { s.write({{zk::write_op::set, "/a", "2"}}); });
  // The server is resumed before the code is checked, so that it is not left halted whatever the
  // outcome.
  ASSERT_EQ(servers.control("cont", 1), 0);
  EXPECT_EQ(code, PRKVT_E_OUTCOME);
  // Once the server serves again (a while on a loaded machine: a write gives
  // up after twice the session timeout), the next write learns the marker
  // again and goes through.
  ASSERT_EQ(kvt::testing::zk_control("wait", servers.dir()), 0);
  EXPECT_EQ(until_applied(s, {{zk::write_op::set, "/a", "3"}}).rc, ZOK);
}

TEST_F(Session, ExpiredSessionIsReplacedOnTheNextCall) {
  logged log;
  temp_dir dir;
  std::string secret = write_secret(dir, "secret", "expiry", 0600);
  zk::session s(config_for(fresh_chroot("expire"), secret), log.fn(),
                zk::open_params{{{zk::write_op::create, "/a", "0"}}, true, {}});
  std::atomic<int> renewals{0};
  s.on_watch([&](int type, const std::string &path) {
    // A new session is announced as an event of type 0 with an empty path, which sets it apart
    // from the events of nodes.
    if (type == 0 && path.empty()) ++renewals;
  });
  // The generation and the id are read before the expiry, to be compared with those of the session
  // that replaces this one.
  uint64_t generation = s.generation();
  clientid_t id = s.client_id();
  kvt::testing::expire_session(zk_hosts(), id);
  std::string data;
  EXPECT_EQ(s.get("/a", &data, nullptr), ZOK);  // authenticated again: the ACL lets it read
  EXPECT_EQ(s.generation(), generation + 1);
  EXPECT_NE(s.client_id().client_id, id.client_id);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(s.write({{zk::write_op::set, "/a", "1"}}).rc, ZOK);
  // Expired between two writes: the write still lands once.
  kvt::testing::expire_session(zk_hosts(), s.client_id());
  // The earlier set took /a from version 0 to 1, and this write expects 1. Had it applied and been
  // sent again, the second attempt would find version 2 and fail on its own op.
  EXPECT_EQ(until_applied(s, {{zk::write_op::set, "/a", "2", 1}}).rc, ZOK);
  s.get("/a", &data, nullptr);
  EXPECT_EQ(data, "2");
}

TEST_F(Session, WatchEventsArriveBelowTheChroot) {
  logged log;
  zk::session s(config_for(fresh_chroot("watch")), log.fn(),
                zk::open_params{{{zk::write_op::create, "/a", "0"}}, true, {}});
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  s.on_watch([&](int type, const std::string &path) {
    std::lock_guard lock(m);
    // Other kinds of event also come through this callback, so just data changes are recorded.
    if (type == ZOO_CHANGED_EVENT) seen.push_back(path);
    cv.notify_all();
  });
  std::string data;
  // The last argument leaves a watch on the node. It has to be set before the write, which is
  // otherwise not reported.
  ASSERT_EQ(s.get("/a", &data, nullptr, true), ZOK);
  ASSERT_EQ(s.write({{zk::write_op::set, "/a", "1"}}).rc, ZOK);
  std::unique_lock lock(m);
  // The predicate is checked before waiting, so an event that came before this line is not missed.
  // A timeout needs no check here because the size assertion below then fails.
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); });
  // A ZooKeeper data watch fires once, so a single change may give no second event.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "/a");
}

TEST(Conflict, RetriesAreBoundedThenFailWithTheirCode) {
  int tries = 0;
  // The function returns true when it is done and false to be called again: two false results and
  // then a true one make three tries.
  retry_on_conflict("three", [&] { return ++tries == 3; });
  EXPECT_EQ(tries, 3);
  tries = 0;
  // The comparison is never true, but evaluating it still counts the try, so the total can be
  // checked against the limit.
  uint32_t code = code_of([&] { retry_on_conflict("never", [&] { return ++tries < 0; }); });
  EXPECT_EQ(code, PRKVT_E_CONFLICT);
  EXPECT_EQ(tries, kMaxAttempts);
}

}  // namespace
