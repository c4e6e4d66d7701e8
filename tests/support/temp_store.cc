/*
 * Gives a test a store of its own with an open context, plus helpers that read values, errors and
 * files and build security records. A temp_store chooses its location, publishes it in
 * KVT_REGISTRY and then initialises the context, so the variable must be set first. It is shared
 * by the whole process, and the end of any temp_store unsets it.
 */
#include "support/temp_store.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvt::testing {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

temp_dir::temp_dir() {
  char name[] = "/tmp/kvt-test-XXXXXX";
  path_ = mkdtemp(name);
}

temp_dir::~temp_dir() {
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// KVT_TEST_BACKEND: the name of the backend that the default temp_store uses
// (so that a suite written for one store runs over another); unset, a file.
std::unique_ptr<store_location> backend_from_environment() {
  const char *name = std::getenv("KVT_TEST_BACKEND");
  if (!name || !*name) return nullptr;
  for (const auto &b : backends())
    if (b.name == name) return b.make();
  // A wrong name fails the test, which then goes on with the default file.
  ADD_FAILURE() << "KVT_TEST_BACKEND names no backend: " << name;
  return nullptr;
}

}  // namespace

// file_ is computed from location_ or dir_, so both must be declared before it in the class.
temp_store::temp_store()
    : location_(backend_from_environment()),
      file_(location_ ? location_->location() : dir_.path() + "/registry.db") {
  setenv("KVT_REGISTRY", file_.c_str(), 1);
  char text[1024] = {};
  uint64_t len = sizeof text;
  prkvt_rc rc = prkvt_init_ext(&ctx_, 0, text, &len, 0);
  // An ASSERT returns from its function and cannot be used in a constructor, so a failed start is
  // only recorded.
  EXPECT_EQ(rc, 0u) << text;
}

temp_store::temp_store(const backend &b) : location_(b.make()), file_(location_->location()) {
  setenv("KVT_REGISTRY", file_.c_str(), 1);
  char text[1024] = {};
  uint64_t len = sizeof text;
  prkvt_rc rc = prkvt_init_ext(&ctx_, 0, text, &len, 0);
  EXPECT_EQ(rc, 0u) << text;
}

temp_store::~temp_store() {
  // Members are destroyed after this body, so the context ends before its file or directory is
  // removed.
  if (ctx_) prkvt_terminate(ctx_);
  unsetenv("KVT_REGISTRY");
}

void temp_store::share() const {
  namespace fs = std::filesystem;
  // SQLite creates journal files beside the database, so other users need write access to the
  // directory as well. Only files present now are opened up.
  fs::permissions(dir_.path(), fs::perms::all);
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::group_write |
                                      fs::perms::others_read | fs::perms::others_write);
}

std::string last_error(prkvt_ctx ctx) {
  char text[1024];
  uint32_t len = sizeof text;
  int32_t code = 0;
  return prkvt_get_last_error(ctx, &code, text, &len) == 0 ? std::string(text) : std::string();
}

// The key is closed on success and on error alike. The returned size sets the string's length, so
// NUL bytes in a value are kept.
std::string value_of(prkvt_ctx ctx, const std::string &name) {
  prkvt_key k;
  if (prkvt_open_key(ctx, &k, name.c_str()) != 0) return "<missing>";
  char buf[1024] = {};
  int32_t type = 0;
  uint32_t size = sizeof buf;
  prkvt_rc rc = prkvt_get_value(ctx, k, &type, buf, &size);
  prkvt_close_key(ctx, k);
  return rc ? "<error>" : std::string(buf, size);
}

sec_attr security(const char *user, const char *group, int32_t user_perm, int32_t group_perm,
                  int32_t other_perm) {
  sec_attr s;
  // With the record zeroed, copying at most size - 1 bytes leaves each name ended by a NUL even
  // when it is cut.
  std::memset(&s, 0, sizeof s);
  s.user_perm = user_perm;
  s.group_perm = group_perm;
  s.other_perm = other_perm;
  std::strncpy(s.user_name, user, sizeof s.user_name - 1);
  std::strncpy(s.group_name, group, sizeof s.group_name - 1);
  return s;
}

sec_attr own_security() { return security(process_user().c_str(), process_group().c_str()); }

std::string process_user() {
  passwd *pw = getpwuid(geteuid());
  // A user without a passwd entry is given as the number in text.
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// Takes the primary group from the passwd entry, not the effective group id; empty when either
// lookup finds nothing.
std::string process_group() {
  passwd *pw = getpwuid(geteuid());
  group *gr = pw ? getgrgid(pw->pw_gid) : nullptr;
  return gr ? gr->gr_name : std::string();
}

}  // namespace kvt::testing
