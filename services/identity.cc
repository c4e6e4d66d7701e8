// Identity service: the effective user and its primary group, from the
// system's user and group databases.
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x53595349;  // "SYSI"

struct identity_ctx {
  uint32_t magic;
};

int fail(sysid_error *error, int code, int os_errno, const char *what) {
  if (error) {
    error->code = code;
    error->os_errno = os_errno;
    std::snprintf(error->text, sizeof error->text, "%s%s%s", what, os_errno ? ": " : "",
                  os_errno ? std::strerror(os_errno) : "");
  }
  return code;
}

int give_name(const char *name, sysid_error *error, char *buffer, uint32_t capacity,
              uint32_t *length) {
  size_t n = std::strlen(name);
  if (n + 1 > capacity) {
    *length = static_cast<uint32_t>(n);
    return fail(error, SYSID_ERR_TOO_SMALL, 0, "name does not fit the buffer");
  }
  std::memcpy(buffer, name, n + 1);
  *length = static_cast<uint32_t>(n);
  if (error) *error = sysid_error{};
  return SYSID_OK;
}

long buffer_size(int which) {
  long n = sysconf(which);
  return n > 0 ? n : 16384;
}

// The effective user's entry in the user database, or null.
passwd *effective_user(passwd &pw, std::vector<char> &work) {
  work.resize(static_cast<size_t>(buffer_size(_SC_GETPW_R_SIZE_MAX)));
  passwd *found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &pw, work.data(), work.size(), &found)) == ERANGE)
    work.resize(work.size() * 2);
  errno = rc;
  return rc == 0 ? found : nullptr;
}

int check(void *identity, sysid_error *error, char *buffer, uint32_t capacity, uint32_t *length) {
  if (!identity || !buffer || !length || capacity == 0)
    return fail(error, SYSID_ERR_ARGUMENT, 0, "null or empty argument");
  if (static_cast<identity_ctx *>(identity)->magic != kMagic)
    return fail(error, SYSID_ERR_NOT_INITIALISED, 0, "identity context not initialised");
  return SYSID_OK;
}

}  // namespace

extern "C" {

uint32_t sysid_meta_size(int /*version*/) { return sizeof(identity_ctx); }

int sysid_meta_init(void *identity, sysid_error *error, int /*flags*/) {
  if (!identity) return fail(error, SYSID_ERR_ARGUMENT, 0, "null identity context");
  static_cast<identity_ctx *>(identity)->magic = kMagic;
  return SYSID_OK;
}

int sysid_user_name(void *identity, sysid_error *error, int /*flags*/, char *buffer,
                    uint32_t capacity, uint32_t *length) {
  if (int rc = check(identity, error, buffer, capacity, length)) return rc;
  std::vector<char> work;
  passwd pw{};
  if (!effective_user(pw, work))
    return fail(error, SYSID_ERR_LOOKUP, errno, "effective user not found");
  return give_name(pw.pw_name, error, buffer, capacity, length);
}

int sysid_primary_group_name(void *identity, sysid_error *error, int /*flags*/, char *buffer,
                             uint32_t capacity, uint32_t *length) {
  if (int rc = check(identity, error, buffer, capacity, length)) return rc;
  // The primary group is the effective user's group in the user database;
  // a process may run under an effective group other than that one.
  std::vector<char> work;
  passwd pw{};
  gid_t gid = effective_user(pw, work) ? pw.pw_gid : getegid();
  std::vector<char> gwork(static_cast<size_t>(buffer_size(_SC_GETGR_R_SIZE_MAX)));
  group gr{}, *gfound = nullptr;
  int rc;
  while ((rc = getgrgid_r(gid, &gr, gwork.data(), gwork.size(), &gfound)) == ERANGE)
    gwork.resize(gwork.size() * 2);
  if (rc != 0 || !gfound) return fail(error, SYSID_ERR_LOOKUP, rc, "primary group not found");
  return give_name(gr.gr_name, error, buffer, capacity, length);
}
}
