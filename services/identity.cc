// Identity service: the effective user and its primary group, from the
// system's user and group databases.
#include "platform/identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/user_db.h"

namespace {

constexpr uint32_t kMagic = 0x53595349;  // "SYSI"

// Lives in memory that the caller provides, sysid_meta_size() bytes of it. The magic number shows
// that sysid_meta_init() has run on that memory.
struct identity_ctx {
  uint32_t magic;
};

// Fills the error record if there is one and hands the code back, so that a caller can report and
// return in one statement. With os_errno 0 the text is just what, without a system message.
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
  // The terminator must fit too: "root" needs a capacity of 5. With 4, the length is set to 4 and
  // nothing is copied, so the caller can retry with length + 1.
  if (n + 1 > capacity) {
    *length = static_cast<uint32_t>(n);
    return fail(error, SYSID_ERR_TOO_SMALL, 0, "name does not fit the buffer");
  }
  std::memcpy(buffer, name, n + 1);
  *length = static_cast<uint32_t>(n);
  if (error) *error = sysid_error{};
  return SYSID_OK;
}

// The shared argument check of both name calls, which return at once on a nonzero result. The null
// tests come first because the magic number is read through the pointer.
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
  auto user = kvt::services::lookup_user(geteuid());
  // lookup_user() leaves its cause in errno. A user who simply does not exist gives 0, and the
  // error text then carries no system message.
  if (!user) return fail(error, SYSID_ERR_LOOKUP, errno, "effective user not found");
  return give_name(user->name.c_str(), error, buffer, capacity, length);
}

int sysid_primary_group_name(void *identity, sysid_error *error, int /*flags*/, char *buffer,
                             uint32_t capacity, uint32_t *length) {
  if (int rc = check(identity, error, buffer, capacity, length)) return rc;
  // The primary group is the effective user's group in the user database;
  // a process may run under an effective group other than that one.
  auto user = kvt::services::lookup_user(geteuid());
  // A user id without a database entry does not fail here: the process's effective group stands in
  // for the primary group.
  gid_t gid = user ? user->primary_gid : getegid();
  auto name = kvt::services::lookup_group(gid);
  if (!name) return fail(error, SYSID_ERR_LOOKUP, errno, "primary group not found");
  return give_name(name->c_str(), error, buffer, capacity, length);
}
}
