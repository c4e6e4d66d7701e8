// One store file, many users: a group's shared store in a sticky directory
// (whichever user opens first, the others keep working, and nobody but the
// owner ever makes one of its files), a store that a user may only read,
// and a store on a read-only file system. The users are real ones, in
// child processes that the tests (run as root) start.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/prkvt.h"
#include "support/subprocess.h"
#include "support/temp_store.h"

namespace {

using kvt::testing::last_error;
using kvt::testing::security;
using kvt::testing::temp_dir;

constexpr gid_t kGroup = 54322;  // a group without a name: both users get it

struct user {
  uid_t uid;
  gid_t gid;
};

user find_user(const char *name) {
  passwd *p = getpwnam(name);
  return p ? user{p->pw_uid, p->pw_gid} : user{0, 0};
}

// A child process running fn as who (with the supplementary group kGroup);
// fn returns the failures it found. pipes: to wait for the parent's word.
class child {
 public:
  child(user who, std::function<std::string(child &)> fn) {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) std::abort();
    process_.emplace(kvt::testing::subprocess::piped([&](int out) {
      const gid_t groups[] = {kGroup};
      std::string result = setgroups(1, groups) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0
                               ? "cannot change user"
                               : fn(*this);
      ssize_t ignored = write(out, result.data(), result.size());
      (void)ignored;
      return 0;
    }));
    if (process_->pid() < 0) std::abort();
  }
  // Each side: one byte to the other, and a bounded wait for one.
  void tell_parent() { ignore(write(to_parent_[1], "x", 1)); }
  bool wait_parent() { return await(to_child_[0]); }
  void tell_child() { ignore(write(to_child_[1], "x", 1)); }
  bool wait_child() { return await(to_parent_[0]); }
  // The child's failures, once it ended.
  std::string result() {
    std::string out;
    int status = 0;
    process_->wait(&status, &out);
    if (!WIFEXITED(status)) out += "the child died\n";
    return out;
  }
  ~child() {
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) close(fd);
  }

 private:
  static void ignore(ssize_t) {}
  static bool await(int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return poll(&p, 1, 30000) == 1 && read(fd, &b, 1) == 1;
  }
  int to_child_[2], to_parent_[2];
  std::optional<kvt::testing::subprocess> process_;
};

prkvt_rc open_ctx(const std::string &file, prkvt_ctx *ctx, std::string *text) {
  char buf[1024] = {};
  uint64_t len = sizeof buf;
  prkvt_rc rc = prkvt_open_ctx(ctx, file.c_str(), -1, buf, &len, 0);
  *text = buf;
  return rc;
}

// "" when the key holds value, else what is wrong.
std::string expect_value(prkvt_ctx ctx, const char *name, const std::string &value) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name) != 0) return std::string(name) + ": " + last_error(ctx) + "\n";
  char buf[64] = {};
  int32_t type = 0;
  uint32_t size = sizeof buf;
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf, &size);
  prkvt_close_key(ctx, k);
  if (rc != 0) return std::string(name) + ": " + last_error(ctx) + "\n";
  return buf == value ? "" : std::string(name) + " holds " + buf + ", not " + value + "\n";
}

// Sets the key's value, creating it open to all when it is missing.
std::string put(prkvt_ctx ctx, const char *name, const std::string &value) {
  prkvt_key k, system;
  prkvt_rc rc = prkvt_open_key(ctx, &k, name);
  if (rc == 0) {
    rc = prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1));
    std::string text = last_error(ctx);
    prkvt_close_key(ctx, k);
    return rc == 0 ? "" : std::string("writing ") + name + ": " + text + "\n";
  } else if (rc == PRKVT_E_NO_KEY && (rc = prkvt_open_key(ctx, &system, "SYSTEM")) == 0) {
    sec_attr s = security("", "", 63, 63, 63);
    rc = prkvt_create_n_set_key(ctx, system, name, s, &k, nullptr, 3, value.c_str(),
                                static_cast<int32_t>(value.size() + 1));
    std::string text = last_error(ctx);
    if (rc == 0) prkvt_close_key(ctx, k);
    prkvt_close_key(ctx, system);
    return rc == 0 ? "" : std::string("writing ") + name + ": " + text + "\n";
  }
  return rc == 0 ? "" : std::string("writing ") + name + ": " + last_error(ctx) + "\n";
}

struct file_owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const file_owner &o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode;
  }
};

file_owner owner_of(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as other users";
    owner = find_user("daemon");
    other = find_user("nobody");
    ASSERT_NE(owner.uid, 0u);
    ASSERT_NE(other.uid, 0u);
    ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
  }
  temp_dir top;
  user owner{}, other{};
};

TEST_F(SharedStore, TwoUsersOfAGroupShareAStoreInAStickyDirectory) {
  const std::string dir = top.path() + "/shared";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string file = dir + "/registry.db";
  // The owner makes the store and shares it with the group.
  child setup(owner, [&](child &) {
    prkvt_ctx ctx;
    std::string text;
    if (open_ctx(file, &ctx, &text) != 0) return "open: " + text;
    std::string out;
    if (prkvt_share_store(ctx, std::to_string(kGroup).c_str(), 0) != 0)
      out += "share: " + last_error(ctx) + "\n";
    // SYSTEM: the group's too, so that its users make keys below it.
    prkvt_key system;
    if (prkvt_open_key(ctx, &system, "SYSTEM") != 0 ||
        prkvt_set_key_security(ctx, system, security("daemon", "54322", 63, 63, 3)) != 0)
      out += "SYSTEM: " + last_error(ctx) + "\n";
    prkvt_close_key(ctx, system);
    out += put(ctx, "SYSTEM.a", "from the owner");
    prkvt_terminate(ctx);
    return out;
  });
  ASSERT_EQ(setup.result(), "");
  const file_owner shared{owner.uid, kGroup, 0660};
  for (const char *suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(owner_of(file + suffix), shared) << suffix;
  EXPECT_EQ(owner_of(dir).mode, 01777u) << "a sticky directory is left as it is";

  // The other user opens first and keeps its context; the owner works
  // beside it; each sees the other's writes.
  child first(other, [&](child &c) {
    prkvt_ctx ctx;
    std::string text;
    if (open_ctx(file, &ctx, &text) != 0) return "open: " + text;
    std::string out = expect_value(ctx, "SYSTEM.a", "from the owner");
    out += put(ctx, "SYSTEM.b", "from the other user");
    c.tell_parent();
    if (!c.wait_parent()) out += "no word from the parent\n";
    out += expect_value(ctx, "SYSTEM.c", "from the owner, later");
    out += put(ctx, "SYSTEM.a", "changed by the other user");
    prkvt_terminate(ctx);
    return out;
  });
  ASSERT_TRUE(first.wait_child());
  child second(owner, [&](child &) {
    prkvt_ctx ctx;
    std::string text;
    if (open_ctx(file, &ctx, &text) != 0) return "open: " + text;
    std::string out = expect_value(ctx, "SYSTEM.b", "from the other user");
    out += put(ctx, "SYSTEM.c", "from the owner, later");
    prkvt_terminate(ctx);
    return out;
  });
  EXPECT_EQ(second.result(), "");
  first.tell_child();
  EXPECT_EQ(first.result(), "");

  // Afterwards the owner alone reads everything, and every file is still
  // the owner's: nobody else made one.
  child after(owner, [&](child &) {
    prkvt_ctx ctx;
    std::string text;
    if (open_ctx(file, &ctx, &text) != 0) return "open: " + text;
    std::string out = expect_value(ctx, "SYSTEM.a", "changed by the other user");
    out += expect_value(ctx, "SYSTEM.b", "from the other user");
    prkvt_terminate(ctx);
    return out;
  });
  EXPECT_EQ(after.result(), "");
  for (const char *suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(owner_of(file + suffix), shared) << suffix;
}

// A user who may read the file but not write it reads it, and sees the
// owner's later writes; its writes are refused.
TEST_F(SharedStore, AUserWhoMayOnlyReadReadsTheStore) {
  const std::string dir = top.path() + "/readable";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string file = dir + "/registry.db";
  // The reader is forked before this process opens its context (whose
  // threads could hold a lock at the fork); it opens the store once told.
  child reader(other, [&](child &c) {
    if (!c.wait_parent()) return std::string("no word from the parent\n");
    prkvt_ctx mine;
    std::string t;
    if (open_ctx(file, &mine, &t) != 0) return "open: " + t;
    std::string out = expect_value(mine, "SYSTEM.k", "v1");
    std::string refused = put(mine, "SYSTEM.k", "mine");
    if (refused.find("readonly") == std::string::npos)
      out += "a write was not refused as a write to a read-only store: " + refused + "\n";
    c.tell_parent();
    if (!c.wait_parent()) out += "no word from the parent\n";
    out += expect_value(mine, "SYSTEM.k", "v2");
    prkvt_terminate(mine);
    return out;
  });
  prkvt_ctx ctx;
  std::string text;
  ASSERT_EQ(open_ctx(file, &ctx, &text), 0u) << text;
  ASSERT_EQ(put(ctx, "SYSTEM.k", "v1"), "");
  for (const char *suffix : {"", "-wal", "-shm"})
    ASSERT_EQ(chmod((file + suffix).c_str(), 0644), 0) << suffix;
  reader.tell_child();
  ASSERT_TRUE(reader.wait_child());
  EXPECT_EQ(put(ctx, "SYSTEM.k", "v2"), "");
  reader.tell_child();
  EXPECT_EQ(reader.result(), "");
  prkvt_terminate(ctx);
}

// The store's own owner, with the file's mode read-only, reads it.
TEST_F(SharedStore, AStoreWhoseModeIsReadOnlyIsRead) {
  const std::string dir = top.path() + "/own";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chown(dir.c_str(), other.uid, other.gid), 0);
  const std::string file = dir + "/registry.db";
  child c(other, [&](child &) {
    prkvt_ctx ctx;
    std::string text;
    if (open_ctx(file, &ctx, &text) != 0) return "open: " + text;
    std::string out = put(ctx, "SYSTEM.k", "v");
    prkvt_terminate(ctx);
    if (chmod(file.c_str(), 0400) != 0) return std::string("chmod failed");
    if (open_ctx(file, &ctx, &text) != 0) return out + "open read-only: " + text;
    out += expect_value(ctx, "SYSTEM.k", "v");
    if (put(ctx, "SYSTEM.k", "w").empty()) out += "a write to a read-only file went through\n";
    prkvt_terminate(ctx);
    return out;
  });
  EXPECT_EQ(c.result(), "");
}

// A bind mount of the store's directory, read-only; unmounted at the end.
class read_only_mount {
 public:
  read_only_mount(const std::string &source, const std::string &target) : target_(target) {
    std::filesystem::create_directory(target);
    mounted_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_ &&
        mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      umount(target.c_str());
      mounted_ = false;
    }
  }
  ~read_only_mount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

// A store on a read-only file system is read: with its -wal and -shm, and
// also without them (a copy of the file alone), as long as no log is left
// to read.
TEST_F(SharedStore, AStoreOnAReadOnlyFileSystemIsRead) {
  const std::string source = top.path() + "/source", target = top.path() + "/ro";
  std::filesystem::create_directory(source);
  prkvt_ctx ctx;
  std::string text;
  ASSERT_EQ(open_ctx(source + "/registry.db", &ctx, &text), 0u) << text;
  ASSERT_EQ(put(ctx, "SYSTEM.k", "on disk"), "");
  prkvt_terminate(ctx);
  for (bool files_beside : {true, false}) {
    SCOPED_TRACE(files_beside ? "with -wal and -shm" : "the file alone");
    if (!files_beside) {
      std::filesystem::remove(source + "/registry.db-wal");
      std::filesystem::remove(source + "/registry.db-shm");
    }
    read_only_mount m(source, target);
    if (!m.mounted()) GTEST_SKIP() << "no bind mount here";
    ASSERT_EQ(open_ctx(target + "/registry.db", &ctx, &text), 0u) << text;
    EXPECT_EQ(expect_value(ctx, "SYSTEM.k", "on disk"), "");
    EXPECT_NE(put(ctx, "SYSTEM.k", "changed"), "") << "a write on a read-only file system";
    prkvt_terminate(ctx);
  }
}

}  // namespace
