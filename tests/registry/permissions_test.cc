// Rights as a caller that is not the superuser sees them: the checks run in
// a child process that drops to an unprivileged user when the tests run as
// root.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "platform/prkvt.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_store;

// Makes CAP_SETGID, kept through setuid (PR_SET_KEEPCAPS), effective again.
bool keep_setgid_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_SETGID;
  return syscall(SYS_capset, &header, data) == 0;
}

// A check run as an unprivileged user (with may_setgroups, one that keeps
// the right to change its groups) on a context of its own; it returns the
// failures it found, one a line.
using unprivileged_body = std::string (*)(prkvt_ctx);

std::string drop_and_run(unprivileged_body body, bool may_setgroups) {
  std::string out;
  if (geteuid() == 0) {
    passwd *nobody = getpwnam("nobody");
    if (may_setgroups && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) out = "no PR_SET_KEEPCAPS\n";
    if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
        setuid(nobody->pw_uid) != 0)
      out = "cannot drop privileges\n";
    else if (may_setgroups && !keep_setgid_capability())
      out = "cannot keep CAP_SETGID\n";
  }
  if (out.empty()) {
    prkvt_ctx ctx = 0;
    char text[1024] = {};
    uint64_t len = sizeof text;
    if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0)
      out = std::string("init failed: ") + text + "\n";
    else
      out = body(ctx);
  }
  return out;
}

// The checks by name; the name is the fresh child's argument.
std::map<std::string, std::pair<unprivileged_body, bool>> &unprivileged_bodies() {
  static std::map<std::string, std::pair<unprivileged_body, bool>> bodies;
  return bodies;
}

std::string run_unprivileged(const std::string &name, int) {
  auto it = unprivileged_bodies().find(name);
  return it == unprivileged_bodies().end() ? "no check " + name + "\n"
                                           : drop_and_run(it->second.first, it->second.second);
}

const bool g_runner = kvt::testing::register_fresh_child("unprivileged", run_unprivileged);

// Registers body as name, at static initialization.
bool unprivileged_check(const char *name, unprivileged_body body, bool may_setgroups = false) {
  return g_runner &&
         unprivileged_bodies().emplace(name, std::make_pair(body, may_setgroups)).second;
}

// Runs the check registered as name in a fresh process (started, not only
// forked, beside this process's live context) with the store of
// KVT_REGISTRY.
std::string as_unprivileged(const char *name) {
  return kvt::testing::fresh_child_failures("unprivileged", name, "child died\n");
}

// Owners that the unprivileged caller is not and is not in.
constexpr const char *kOther = "kvt-other-user";
constexpr const char *kOtherGroup = "kvt-other-group";

std::string unprivileged_user() {
  if (geteuid() != 0) return kvt::testing::process_user();
  passwd *p = getpwnam("nobody");
  return p ? p->pw_name : "nobody";
}

std::string unprivileged_group() {
  if (geteuid() != 0) return kvt::testing::process_group();
  passwd *p = getpwnam("nobody");
  group *g = p ? getgrgid(p->pw_gid) : nullptr;
  return g ? g->gr_name : "nogroup";
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prkvt_open_key(ctx, &system, "SYSTEM"), 0u);
    // SYSTEM itself: all rights to everyone, so that only the keys below
    // decide.
    ASSERT_EQ(prkvt_set_key_security(ctx, system, security(kOther, kOtherGroup, 63, 63, 63)), 0u);
  }
  void TearDown() override { prkvt_close_key(ctx, system); }

  void make(const char *name, const sec_attr &s, const char *value = "old") {
    prkvt_key k;
    ASSERT_EQ(prkvt_create_n_set_key(ctx, system, name, s, &k, nullptr, 3, value,
                                     static_cast<int32_t>(std::strlen(value) + 1)),
              0u)
        << name << ": " << last_error(ctx);
    prkvt_close_key(ctx, k);
  }
  bool exists(const char *name) {
    prkvt_key k;
    if (prkvt_open_key(ctx, &k, name) != 0) return false;
    prkvt_close_key(ctx, k);
    return true;
  }

  temp_store store;
  prkvt_ctx ctx = store.ctx();
  prkvt_key system = 0;
};

// What one operation on one key gives the unprivileged caller.
struct rights_case {
  const char *key;
  const char *operation;
  prkvt_rc rc;
};

std::string run_operation(prkvt_ctx ctx, const rights_case &c) {
  prkvt_key k = 0, out = 0, target = 0;
  std::string full = std::string("SYSTEM.") + c.key;
  if (prkvt_open_key(ctx, &k, full.c_str()) != 0) return full + ": open failed\n";
  prkvt_open_key(ctx, &target, "SYSTEM.target");
  std::string op = c.operation;
  char buf[64];
  int32_t type = 0, remaining = 0;
  uint32_t size = sizeof buf;
  sec_attr s{};
  prkvt_rc rc;
  if (op == "read")
    rc = prkvt_get_value(ctx, k, &type, buf, &size);
  else if (op == "security")
    rc = prkvt_get_key_security(ctx, k, &s);
  else if (op == "enumerate")
    rc = prkvt_enum_subkey(ctx, k, buf, &size, &remaining);
  else if (op == "write")
    rc = prkvt_set_value(ctx, k, 3, "new", 4);
  else if (op == "create")
    rc = prkvt_create_key(ctx, k, "child.grandchild", s, &out, nullptr);
  else if (op == "delete")
    rc = prkvt_delete_key(ctx, k, 1);
  else if (op == "secure")
    rc = prkvt_set_key_security(ctx, k, s);
  else if (op == "move")
    rc = prkvt_move_key(ctx, k, target, "moved", &out, 0);
  else if (op == "move-into")
    rc = prkvt_move_key(ctx, target, k, "moved", &out, 0);
  else
    return "unknown operation " + op + "\n";
  std::string text = last_error(ctx);
  std::ostringstream why;
  if (op == "write") {  // the same right by the key's name
    prkvt_rc by_name = prkvt_set_value_by_name(ctx, full.c_str(), 3, "new", 4);
    if (by_name != rc)
      why << full << " write by name: " << by_name << " (" << last_error(ctx) << "), by handle "
          << rc << "\n";
  }
  prkvt_close_key(ctx, k);
  prkvt_close_key(ctx, target);
  if (out) prkvt_close_key(ctx, out);
  if (rc != c.rc)
    why << full << " " << op << ": " << rc << " (" << text << "), wanted " << c.rc << "\n";
  if (rc == PRKVT_E_ACCESS && text.find(full) == std::string::npos)
    why << full << " " << op << ": the refusal does not name the key: " << text << "\n";
  return why.str();
}

// The operations of EachRightGuardsItsOperations and what each gives.
const rights_case kEachRightCases[] = {
    {"foreign", "read", 0},
    {"foreign", "security", 0},
    {"foreign", "enumerate", 0},
    {"foreign", "write", PRKVT_E_ACCESS},
    {"foreign", "create", PRKVT_E_ACCESS},
    {"foreign", "delete", PRKVT_E_ACCESS},
    {"foreign", "secure", PRKVT_E_ACCESS},
    {"foreign", "move", PRKVT_E_ACCESS},
    {"foreign", "move-into", PRKVT_E_ACCESS},
    {"closed", "read", PRKVT_E_ACCESS},
    {"closed", "security", PRKVT_E_ACCESS},
    {"closed", "enumerate", PRKVT_E_ACCESS},
    {"mine", "write", 0},
    {"mine", "create", 0},
    {"ours", "write", 0},
    {"ours", "secure", 0},
    {"userword", "read", PRKVT_E_ACCESS},
    {"userword", "write", PRKVT_E_ACCESS},
};
const bool g_each_right = unprivileged_check("each-right", [](prkvt_ctx c) {
  std::string out;
  for (const auto &rc : kEachRightCases) out += run_operation(c, rc);
  return out;
});

TEST_F(Permissions, EachRightGuardsItsOperations) {
  const std::string me = unprivileged_user(), my_group = unprivileged_group();
  make("foreign", security(kOther, kOtherGroup, 63, 63, 3));  // others: read, enumerate
  make("foreign.sub", security(kOther, kOtherGroup, 63, 63, 3));
  make("closed", security(kOther, kOtherGroup, 63, 63, 0));             // others: nothing
  make("mine", security(me.c_str(), kOtherGroup, 63, 0, 0));            // the user word applies
  make("ours", security(kOther, my_group.c_str(), 0, 63, 0));           // the group word applies
  make("userword", security(me.c_str(), my_group.c_str(), 0, 63, 63));  // user word wins
  make("target", security(kOther, kOtherGroup, 63, 63, 63));
  store.share();

  std::string failures = as_unprivileged("each-right");
  EXPECT_EQ(failures, "");
  EXPECT_EQ(prkvt_set_value(ctx, system, 3, "x", 2), 0u) << "the superuser passes every check";
  // Every refused change left the registry as it was.
  char buf[16];
  int32_t type;
  uint32_t size = sizeof buf;
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM.foreign"), 0u);
  ASSERT_EQ(prkvt_get_value(ctx, k, &type, buf, &size), 0u);
  EXPECT_STREQ(buf, "old");
  prkvt_close_key(ctx, k);
  EXPECT_TRUE(exists("SYSTEM.foreign.sub"));
  EXPECT_FALSE(exists("SYSTEM.foreign.child"));
  EXPECT_TRUE(exists("SYSTEM.mine.child.grandchild"));
}

const bool g_recursive_delete = unprivileged_check("recursive-delete", [](prkvt_ctx c) {
  std::string out;
  out += run_operation(c, {"tree", "delete", PRKVT_E_ACCESS});
  out += run_operation(c, {"free", "delete", 0});
  return out;
});

TEST_F(Permissions, RecursiveDeleteNeedsTheRightOnEveryKey) {
  const std::string me = unprivileged_user();
  sec_attr deletable = security(me.c_str(), kOtherGroup, 63, 0, 0);
  make("tree", deletable);
  make("tree.a", deletable);
  make("tree.a.locked", security(kOther, kOtherGroup, 63, 63, 3));
  make("tree.b", deletable);
  make("free", deletable);
  make("free.x", deletable);
  store.share();
  std::string failures = as_unprivileged("recursive-delete");
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(exists("SYSTEM.tree.b")) << "a refused recursive delete deletes nothing";
  EXPECT_TRUE(exists("SYSTEM.tree.a.locked"));
  EXPECT_FALSE(exists("SYSTEM.free"));
}

const bool g_nearest_ancestor = unprivileged_check("nearest-ancestor", [](prkvt_ctx c) {
  std::string out;
  prkvt_key gate, k;
  prkvt_open_key(c, &gate, "SYSTEM.gate");
  sec_attr s = security(unprivileged_user().c_str(), "", 63, 0, 0);
  if (prkvt_create_key(c, gate, "new.deeper", s, &k, nullptr) != 0)
    out += "create below gate: " + last_error(c) + "\n";
  else
    prkvt_close_key(c, k);
  if (prkvt_create_key(c, gate, "inner.x", s, &k, nullptr) != PRKVT_E_ACCESS)
    out += "create below gate.inner was not refused\n";
  prkvt_close_key(c, gate);
  out += run_operation(c, {"movable", "move", 0});  // target grants create
  return out;
});

TEST_F(Permissions, CreationChecksTheNearestExistingAncestor) {
  const std::string me = unprivileged_user();
  make("gate", security(kOther, kOtherGroup, 63, 63, 8));  // others may only create
  make("gate.inner", security(kOther, kOtherGroup, 63, 63, 0));
  make("target", security(kOther, kOtherGroup, 63, 63, 8));
  make("movable", security(me.c_str(), kOtherGroup, 63, 0, 0));
  store.share();
  std::string failures = as_unprivileged("nearest-ancestor");
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(exists("SYSTEM.gate.new.deeper"));
  EXPECT_FALSE(exists("SYSTEM.gate.inner.x"));
  EXPECT_TRUE(exists("SYSTEM.target.moved"));
}

// A group id without a name: the client names it by its number.
constexpr gid_t kGroup = 54321;

const bool g_supplementary_groups = unprivileged_check(
    "supplementary-groups",
    [](prkvt_ctx c) {
      std::string out;
      prkvt_key k;
      prkvt_key owned;
      if (prkvt_open_key(c, &k, "SYSTEM.grouped") != 0) return "open failed\n" + last_error(c);
      if (prkvt_open_key(c, &owned, "SYSTEM.owned") != 0) return "open failed\n" + last_error(c);
      // Each read of the group's key follows one of a key that the caller
      // owns, whose rights its groups do not decide.
      auto read = [&](const char *when, prkvt_rc want) {
        char buf[16];
        int32_t type;
        uint32_t size = sizeof buf;
        prkvt_rc rc = prkvt_get_value(c, owned, &type, buf, &size);
        if (rc != 0) out += std::string(when) + ", owned: " + std::to_string(rc) + "\n";
        size = sizeof buf;
        rc = prkvt_get_value(c, k, &type, buf, &size);
        if (rc != want)
          out += std::string(when) + ": " + std::to_string(rc) + " " + last_error(c) + "\n";
      };
      const gid_t in[] = {kGroup};
      read("in no group", PRKVT_E_ACCESS);
      if (setgroups(1, in) != 0) return std::string("setgroups failed\n");
      read("in the key's group", 0);
      if (setgroups(0, nullptr) != 0) return std::string("setgroups failed\n");
      read("out of it again", PRKVT_E_ACCESS);
      if (setgroups(1, in) != 0) return std::string("setgroups failed\n");
      read("back in it", 0);
      prkvt_close_key(c, owned);
      prkvt_close_key(c, k);
      return out;
    },
    true);

// A change of the supplementary groups (setgroups, the effective user and
// group unchanged) is seen at the next call of the same context, also
// after a call that the caller's user alone decided.
TEST_F(Permissions, ChangesOfSupplementaryGroupsAreSeenAtTheNextCall) {
  if (geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  ASSERT_EQ(getgrgid(kGroup), nullptr);
  make("grouped", security(kOther, std::to_string(kGroup).c_str(), 63, PRKVT_PERM_READ, 0));
  make("owned", security(unprivileged_user().c_str(), kOtherGroup, PRKVT_PERM_READ, 0, 0));
  store.share();
  std::string failures = as_unprivileged("supplementary-groups");
  EXPECT_EQ(failures, "");
}

const bool g_read_tree = unprivileged_check("read-tree", [](prkvt_ctx c) {
  prkvt_key k;
  if (prkvt_open_key(c, &k, "SYSTEM.walk") != 0) return "open: " + last_error(c);
  std::string out;
  auto take = [](void *arg, const prkvt_tree_key *key) {
    auto *o = static_cast<std::string *>(arg);
    *o += std::string(key->name) + " " + std::to_string(key->withheld) + " " +
          (key->value ? std::string(static_cast<const char *>(key->value)) : "-") + "\n";
    return 0;
  };
  if (prkvt_read_tree(c, k, -1, PRKVT_TREE_VALUES, take, &out) != 0)
    out += "read_tree: " + last_error(c);
  prkvt_close_key(c, k);
  return out;
});

// A sub-tree read passes over what the caller may not see: a key it may not
// read is given without its record and value, the sub-keys of one it may
// not enumerate are not given (the key says so); neither fails the read.
TEST_F(Permissions, ReadTreePassesOverWhatTheCallerMayNotSee) {
  make("walk", security(kOther, kOtherGroup, 63, 63, 3));
  make("walk.closed", security(kOther, kOtherGroup, 63, 63, PRKVT_PERM_READ));
  make("walk.closed.hidden", security(kOther, kOtherGroup, 63, 63, 3));
  make("walk.leaf", security(kOther, kOtherGroup, 63, 63, PRKVT_PERM_READ));
  make("walk.open", security(kOther, kOtherGroup, 63, 63, 3));
  make("walk.open.c", security(kOther, kOtherGroup, 63, 63, 3));
  make("walk.secret", security(kOther, kOtherGroup, 63, 63, PRKVT_PERM_ENUMERATE));
  make("walk.secret.s", security(kOther, kOtherGroup, 63, 63, 3));
  store.share();
  std::string got = as_unprivileged("read-tree");
  EXPECT_EQ(got,
            "SYSTEM.walk 0 old\n"
            "SYSTEM.walk.closed 2 old\n"
            "SYSTEM.walk.leaf 0 old\n"
            "SYSTEM.walk.open 0 old\n"
            "SYSTEM.walk.open.c 0 old\n"
            "SYSTEM.walk.secret 1 -\n"
            "SYSTEM.walk.secret.s 0 old\n");
}

}  // namespace
