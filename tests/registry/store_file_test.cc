// Where the store lives, what a new one holds, files that are no store, the
// modes of new files, and locations that cannot be turned against the
// process: links, and, for a privileged one, places other users control.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

#include "platform/prkvt.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::read_file;
using kvt::testing::temp_dir;

struct env_guard {
  explicit env_guard(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (auto [name, value] : vars) {
      const char *old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  ~env_guard() {
    for (auto &[name, value] : saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  std::vector<std::pair<const char *, std::optional<std::string>>> saved;
};

prkvt_rc init(prkvt_ctx *ctx, std::string *text = nullptr, int flags = 0) {
  char buf[1024] = {};
  uint64_t len = sizeof buf;
  prkvt_rc rc = prkvt_init_ext(ctx, -7, buf, &len, flags);
  if (text) *text = buf;
  return rc;
}

TEST(StoreFile, NewStoreHoldsSystemOwnedByTheCreator) {
  temp_dir dir;
  std::string file = dir.path() + "/deeper/still/registry.db";
  env_guard env{{"KVT_REGISTRY", file.c_str()}};
  prkvt_ctx ctx;
  ASSERT_EQ(init(&ctx), 0u) << "missing directories are created";
  prkvt_key k;
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), 0u);
  sec_attr s{};
  ASSERT_EQ(prkvt_get_key_security(ctx, k, &s), 0u);
  EXPECT_EQ(s.user_perm, 63);
  EXPECT_EQ(s.group_perm, 63);
  EXPECT_EQ(s.other_perm, 3);
  EXPECT_EQ(std::string(s.user_name), kvt::testing::process_user());
  EXPECT_EQ(std::string(s.group_name), kvt::testing::process_group());
  char name[265];
  uint32_t len = sizeof name;
  int32_t remaining;
  EXPECT_EQ(prkvt_enum_subkey(ctx, k, name, &len, &remaining), PRKVT_NO_MORE_SUBKEYS);
  prkvt_close_key(ctx, k);
  EXPECT_EQ(prkvt_terminate(ctx), 0u);
  EXPECT_EQ(prkvt_terminate(ctx), PRKVT_E_HANDLE);
  EXPECT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), PRKVT_E_HANDLE);

  // A second context on the existing store finds what the first wrote.
  ASSERT_EQ(init(&ctx), 0u);
  ASSERT_EQ(prkvt_open_key(ctx, &k, "SYSTEM"), 0u);
  prkvt_close_key(ctx, k);
  prkvt_terminate(ctx);
}

TEST(StoreFile, DefaultLocationFollowsXdgThenHome) {
  temp_dir dir;
  prkvt_ctx ctx;
  {
    env_guard env{{"KVT_REGISTRY", nullptr}, {"XDG_DATA_HOME", dir.path().c_str()}};
    ASSERT_EQ(init(&ctx), 0u);
    prkvt_terminate(ctx);
    EXPECT_EQ(access((dir.path() + "/kvt/registry.db").c_str(), F_OK), 0);
  }
  {
    env_guard env{
        {"KVT_REGISTRY", ""}, {"XDG_DATA_HOME", "relative/ignored"}, {"HOME", dir.path().c_str()}};
    ASSERT_EQ(init(&ctx), 0u);
    prkvt_terminate(ctx);
    EXPECT_EQ(access((dir.path() + "/.local/share/kvt/registry.db").c_str(), F_OK), 0);
  }
}

// A location with a scheme that no backend of this build claims is refused:
// by the store's name where the build was configured without it, as an
// unknown scheme otherwise; neither is taken for a file.
TEST(StoreFile, SchemesNoBackendOfThisBuildClaimsAreRefused) {
  struct refusal {
    const char *location;
    const char *text;
  };
  const refusal cases[] = {
      {"nosuch://h:1/kvt", "no registry backend for the scheme nosuch"},
#ifndef KVT_HAVE_ZOOKEEPER
      {"zk://127.0.0.1:1/kvt",
       "this build has no ZooKeeper store (zk:// locations): it was built with KVT_ZOOKEEPER=OFF"},
#endif
  };
  for (const refusal &c : cases) {
    env_guard env{{"KVT_REGISTRY", c.location}};
    prkvt_ctx ctx = 0;
    std::string text;
    EXPECT_EQ(init(&ctx, &text), PRKVT_E_OPEN) << c.location;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    const std::string scheme(c.location, std::string_view(c.location).find(':'));
    EXPECT_FALSE(std::filesystem::exists(scheme + ":")) << c.location;
  }
}

TEST(StoreFile, FilesThatAreNoStoreAreRefusedAndLeftUnchanged) {
  temp_dir dir;
  std::string text_file = dir.path() + "/notes.txt";
  std::ofstream(text_file) << "this is not a database, just some text that is long enough\n";
  std::string other_db = dir.path() + "/other.db";
  sqlite3 *db;
  ASSERT_EQ(sqlite3_open(other_db.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  for (const std::string &path : {text_file, other_db}) {
    std::string before = read_file(path);
    env_guard env{{"KVT_REGISTRY", path.c_str()}};
    prkvt_ctx ctx = 0;
    std::string text;
    EXPECT_EQ(init(&ctx, &text), PRKVT_E_NOT_A_STORE) << path;
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("is not a registry store"), std::string::npos) << text;
    EXPECT_EQ(read_file(path), before) << path;
    EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "no journal left beside it";
  }
}

TEST(StoreFile, InitRefusals) {
  temp_dir dir;
  std::string blocked = dir.path() + "/file";
  std::ofstream(blocked) << "x";
  std::string below_file = blocked + "/registry.db";
  env_guard env{{"KVT_REGISTRY", below_file.c_str()}};
  prkvt_ctx ctx;
  std::string text;
  EXPECT_EQ(init(&ctx, &text), PRKVT_E_OPEN);
  EXPECT_NE(text.find(below_file), std::string::npos) << text;
  EXPECT_EQ(init(&ctx, &text, 1), PRKVT_E_FLAGS);
  EXPECT_EQ(prkvt_init_ext(nullptr, 0, nullptr, nullptr, 0), PRKVT_E_ARGUMENT);
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

prkvt_rc open_at(const std::string &location, int flags, std::string *text) {
  prkvt_ctx ctx = 0;
  char buf[1024] = {};
  uint64_t len = sizeof buf;
  prkvt_rc rc = prkvt_open_ctx(&ctx, location.c_str(), -1, buf, &len, flags);
  if (text) *text = buf;
  if (rc == 0) {
    prkvt_key k;
    if (prkvt_open_key(ctx, &k, "SYSTEM") == 0) prkvt_close_key(ctx, k);
    prkvt_terminate(ctx);
  }
  return rc;
}

// A new store is private, whatever the umask: the file (and SQLite's -wal
// and -shm beside it) 0600, every directory made for it 0700.
TEST(StoreFile, NewStoresArePrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    temp_dir dir;
    mode_t old = umask(mask);
    std::string file = dir.path() + "/a/b/registry.db";
    std::string text;
    prkvt_rc rc = open_at(file, 0, &text);
    umask(old);
    ASSERT_EQ(rc, 0u) << text;
    EXPECT_EQ(mode_of(file), 0600u);
    for (const char *suffix : {"-wal", "-shm"}) {
      ASSERT_TRUE(exists(file + suffix)) << suffix << " stays in place";
      EXPECT_EQ(mode_of(file + suffix), 0600u) << suffix;
    }
    EXPECT_EQ(mode_of(dir.path() + "/a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() + "/a/b"), 0700u);
  }
}

// Work that only reads creates nothing: no file, no directory, and an
// empty file or a link to nothing is no store either.
TEST(StoreFile, OpeningOnlyAnExistingStoreCreatesNothing) {
  temp_dir dir;
  std::string empty = dir.path() + "/empty.db";
  std::ofstream(empty).close();
  std::string dangling = dir.path() + "/dangling.db";
  ASSERT_EQ(symlink((dir.path() + "/nowhere.db").c_str(), dangling.c_str()), 0);
  for (const std::string &path : {dir.path() + "/missing/registry.db", empty, dangling}) {
    std::string text;
    EXPECT_EQ(open_at(path, PRKVT_OPEN_EXISTING, &text), PRKVT_E_OPEN) << path;
    EXPECT_EQ(text, "no registry store at " + path);
  }
  EXPECT_FALSE(exists(dir.path() + "/missing"));
  EXPECT_FALSE(exists(dir.path() + "/nowhere.db"));
  EXPECT_FALSE(exists(empty + "-wal"));
  std::ifstream in(empty);
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof()) << "the empty file stays empty";
}

// Runs fn in a child process as user nobody; fn returns the failures.
std::string as_nobody(const std::function<std::string()> &fn) {
  return kvt::testing::child_failures([&] {
    passwd *nobody = getpwnam("nobody");
    return !nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                   setuid(nobody->pw_uid) != 0
               ? std::string("cannot become nobody")
               : fn();
  });
}

// Making a store never follows a link at its place: a link to nothing, or
// to an empty file that opening would turn into a store, is refused and
// left as it was, for every user.
TEST(StoreFile, AStoreIsNeverMadeThroughALink) {
  temp_dir top;
  // In a directory of the user's own: links there are the user's choice,
  // and still no store is made through one.
  auto check = [](const std::string &d) {
    std::string out;
    std::string target = d + "/target", victim = d + "/victim";
    int fd = open(victim.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    const std::pair<std::string, const char *> cases[] = {
        {target, "is a symbolic link to nothing"},
        {victim, "is a symbolic link to an empty file"},
    };
    for (const auto &[to, expected] : cases) {
      std::string link = d + "/link-to-" + to.substr(d.size() + 1);
      if (symlink(to.c_str(), link.c_str()) != 0) out += "symlink failed\n";
      std::string text;
      prkvt_rc rc = open_at(link, 0, &text);
      if (rc != PRKVT_E_OPEN || text.find(expected) == std::string::npos)
        out += link + ": " + std::to_string(rc) + " " + text + "\n";
    }
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) out += "the dangling link's target was made\n";
    if (stat(victim.c_str(), &st) != 0 || st.st_size != 0) out += "the empty file was written\n";
    return out;
  };
  EXPECT_EQ(check(top.path()), "");
  if (geteuid() == 0) {
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string theirs = top.path() + "/nobody";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
    EXPECT_EQ(as_nobody([&] { return check(theirs); }), "");
  }
}

// A privileged process refuses a location that another user controls or
// could have chosen: no file or directory is made or changed there.
TEST(StoreFile, APrivilegedProcessRefusesPlacesOtherUsersControl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t other = nobody->pw_uid;
  temp_dir dir;
  const std::string d = dir.path();
  // Elsewhere, trusted: an empty file and a directory that links lead to.
  std::string victim = d + "/victim";
  std::ofstream(victim).close();
  chmod(victim.c_str(), 0600);
  std::filesystem::create_directory(d + "/elsewhere");
  std::string good = d + "/good/registry.db";
  ASSERT_EQ(open_at(good, 0, nullptr), 0u);
  auto owned_dir = [&](const std::string &path, uid_t uid, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto link_owned = [&](const std::string &to, const std::string &at, uid_t uid) {
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0);
  };
  struct row {
    const char *label;
    std::function<void()> make;
    std::string location;
    std::string expected;  // in the refusal's text
  };
  const std::vector<row> rows = {
      {"a planted link in another user's directory",
       [&] {
         owned_dir(d + "/theirs", other, 0755);
         link_owned(victim, d + "/theirs/registry.db", other);
       },
       d + "/theirs/registry.db", d + "/theirs is owned by user nobody"},
      {"another user's link to a directory",
       [&] { link_owned(d + "/elsewhere", d + "/linked", other); }, d + "/linked/registry.db",
       d + "/linked is a symbolic link owned by user nobody"},
      {"a dangling link of another user",
       [&] { link_owned(d + "/elsewhere/new", d + "/dangling", other); },
       d + "/dangling/registry.db", d + "/dangling is a symbolic link owned by user nobody"},
      {"a directory every user may write", [&] { owned_dir(d + "/open", 0, 0777); },
       d + "/open/deeper/registry.db", d + "/open is writable by other users"},
      {"the store's own directory sticky and open to all (as /tmp)",
       [&] { owned_dir(d + "/sticky", 0, 01777); }, d + "/sticky/registry.db",
       d + "/sticky is writable by other users"},
      {"a store file another user owns",
       [&] { ASSERT_EQ(chown(good.c_str(), other, static_cast<gid_t>(-1)), 0); }, good,
       good + " is owned by user nobody"},
      {"a -wal file another user owns",
       [&] {
         ASSERT_EQ(chown(good.c_str(), 0, static_cast<gid_t>(-1)), 0);
         ASSERT_EQ(chown((good + "-wal").c_str(), other, static_cast<gid_t>(-1)), 0);
       },
       good, good + "-wal is owned by user nobody"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.label);
    r.make();
    if (HasFatalFailure()) return;
    std::string text;
    EXPECT_EQ(open_at(r.location, 0, &text), PRKVT_E_OPEN) << text;
    EXPECT_NE(text.find(r.expected), std::string::npos) << text;
    EXPECT_NE(text.find("a privileged process"), std::string::npos) << text;
  }
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the linked file was not made a store";
  EXPECT_TRUE(std::filesystem::is_empty(d + "/elsewhere")) << "nothing made where links lead";
  EXPECT_FALSE(exists(d + "/open/deeper"));
  EXPECT_FALSE(exists(d + "/sticky/registry.db"));
  // Links and places of its own or root's are followed and used.
  ASSERT_EQ(chown((good + "-wal").c_str(), 0, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(symlink(good.c_str(), (d + "/mine.db").c_str()), 0);
  std::string text;
  EXPECT_EQ(open_at(d + "/mine.db", 0, &text), 0u) << text;
  EXPECT_EQ(open_at(d + "/elsewhere/../good/registry.db", 0, &text), 0u) << text;
}

}  // namespace
