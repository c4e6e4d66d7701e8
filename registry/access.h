// Rights: who the caller is, and what a security record grants it.
#ifndef KVT_REGISTRY_ACCESS_H
#define KVT_REGISTRY_ACCESS_H

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/prkvt.h"

namespace kvt::registry {

// The effective identity of the calling process.
struct caller {
  uid_t uid = 0;
  gid_t gid = 0;
  bool superuser = false;
  std::string user;
  std::string primary_group;         // empty when the system knows none
  std::vector<std::string> groups;   // primary and supplementary group names
  std::vector<gid_t> supplementary;  // the ids as getgroups gave them
};

// The identity, read again whenever the effective user or group or the
// supplementary groups change (setgroups): each look costs three system
// calls, no lookup of names.
class identity_cache {
 public:
  std::shared_ptr<const caller> current();
  // The identity as far as the effective user goes (the user's name,
  // whether it is the superuser), in one system call: the last identity
  // read when it is of the same user, whose groups may be older than the
  // process's; otherwise current(). A decision that groups take (see
  // groups_decide) needs current().
  std::shared_ptr<const caller> current_user();

 private:
  std::shared_mutex mutex_;
  std::shared_ptr<const caller> cached_;
};

// The permission word that applies to the caller: the user word when the key
// belongs to the caller's user, else the group word when the caller is in the
// key's group, else the other word.
bool allowed(const caller &who, const sec_attr &security, int right);

// Whether allowed() looks at the caller's groups for this record: not for
// the superuser, nor for the key's owner.
bool groups_decide(const caller &who, const sec_attr &security);

const char *right_name(int right);

}  // namespace kvt::registry

#endif
