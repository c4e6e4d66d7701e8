/*
 * Looks up users and groups by id with the reentrant system calls. Each lookup starts with the
 * buffer size the system suggests and doubles it while the call reports ERANGE. The call's result
 * goes to errno, so an empty answer with errno 0 means that there is no such entry.
 */
#include "services/user_db.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kvt::services {

namespace {

// sysconf gives -1 when it has no value to suggest.
size_t buffer_size(int which) {
  long n = sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

}  // namespace

std::optional<user_entry> lookup_user(uid_t uid) {
  std::vector<char> work(buffer_size(_SC_GETPW_R_SIZE_MAX));
  passwd pw{}, *found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, work.data(), work.size(), &found)) == ERANGE)
    work.resize(work.size() * 2);
  errno = rc;
  if (rc != 0 || !found) return std::nullopt;
  // The fields point into work, which ends with this function, so the strings are copied out.
  return user_entry{pw.pw_name, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

std::optional<std::string> lookup_group(gid_t gid) {
  std::vector<char> work(buffer_size(_SC_GETGR_R_SIZE_MAX));
  group gr{}, *found = nullptr;
  int rc;
  while ((rc = getgrgid_r(gid, &gr, work.data(), work.size(), &found)) == ERANGE)
    work.resize(work.size() * 2);
  errno = rc;
  if (rc != 0 || !found) return std::nullopt;
  return std::string(gr.gr_name);
}

}  // namespace kvt::services
