// The one lookup of the system's user database: a user's name, primary
// group and home directory by user id. The identity service, the registry
// client's rights and its default store location all use it.
#ifndef KVT_SERVICES_USER_DB_H
#define KVT_SERVICES_USER_DB_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/export.h"

namespace kvt::services {

struct user_entry {
  std::string name;
  gid_t primary_gid = 0;
  std::string home;
};

// The entry of uid, or nothing when the database has none or fails (errno
// then holds the cause, 0 for "no such user").
KVT_API std::optional<user_entry> lookup_user(uid_t uid);

// The name of gid, or nothing (errno as above).
KVT_API std::optional<std::string> lookup_group(gid_t gid);

}  // namespace kvt::services

#endif
