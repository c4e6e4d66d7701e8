/*
 * Works out who the calling process is and whether a security record grants that identity a right.
 * identity_cache asks the system for the effective ids and hands back the identity last read while
 * they still match; otherwise read_identity turns the ids into names and the result replaces the
 * cached one. Holders of a replaced identity keep it alive through their shared_ptr. allowed()
 * compares names, not ids, and relies on the sorted groups that read_identity leaves.
 */
#include "registry/access.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "services/user_db.h"

namespace kvt::registry {

namespace {

// A uid without a user record gives its decimal text, such as "1234", and *primary then keeps what
// the caller put there: read_identity presets the effective gid.
std::string user_name(uid_t uid, gid_t *primary) {
  auto user = services::lookup_user(uid);
  if (!user) return std::to_string(uid);
  if (primary) *primary = user->primary_gid;
  return user->name;
}

std::string group_name(gid_t gid) {
  auto name = services::lookup_group(gid);
  return name ? *name : std::to_string(gid);
}

std::shared_ptr<const caller> read_identity(uid_t uid, gid_t gid, std::vector<gid_t> ids) {
  auto who = std::make_shared<caller>();
  who->uid = uid;
  who->gid = gid;
  who->superuser = who->uid == 0;
  gid_t primary = who->gid;
  who->user = user_name(who->uid, &primary);
  who->primary_group = group_name(primary);
  who->groups.push_back(who->primary_group);
  who->groups.push_back(group_name(who->gid));
  for (gid_t id : ids) who->groups.push_back(group_name(id));
  who->supplementary = std::move(ids);
  // allowed() searches the groups by bisection, and unique drops only adjacent duplicates, so the
  // sort must come before both.
  std::sort(who->groups.begin(), who->groups.end());
  who->groups.erase(std::unique(who->groups.begin(), who->groups.end()), who->groups.end());
  return who;
}

// The process's supplementary group ids, as the system gives them.
std::vector<gid_t> supplementary_groups(const gid_t *first, int n) {
  if (n >= 0) return std::vector<gid_t>(first, first + n);
  for (;;) {  // more than the caller's buffer holds
    int count = getgroups(0, nullptr);
    if (count <= 0) return {};
    std::vector<gid_t> ids(static_cast<size_t>(count));
    count = getgroups(count, ids.data());
    // A negative count means the call failed, as when groups were added after they were counted:
    // count again.
    if (count >= 0) {
      ids.resize(static_cast<size_t>(count));
      return ids;
    }
  }
}

}  // namespace

std::shared_ptr<const caller> identity_cache::current() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  gid_t ids[64];
  const int n = getgroups(64, ids);
  {
    std::shared_lock lock(mutex_);
    // n is negative for more than 64 groups; it must be ruled out before ids + n is formed, and
    // such a process looks its names up at each call.
    if (cached_ && cached_->uid == uid && cached_->gid == gid && n >= 0 &&
        std::equal(ids, ids + n, cached_->supplementary.begin(), cached_->supplementary.end()))
      return cached_;
  }
  auto fresh = read_identity(uid, gid, supplementary_groups(ids, n));
  std::unique_lock lock(mutex_);
  cached_ = fresh;
  return fresh;
}

std::shared_ptr<const caller> identity_cache::current_user() {
  const uid_t uid = geteuid();
  {
    std::shared_lock lock(mutex_);
    if (cached_ && cached_->uid == uid) return cached_;
  }
  return current();
}

bool groups_decide(const caller &who, const sec_attr &security) {
  return !who.superuser &&
         std::string_view(security.user_name, strnlen(security.user_name, 64)) != who.user;
}

bool allowed(const caller &who, const sec_attr &security, int right) {
  if (who.superuser) return true;
  std::string_view owner(security.user_name, strnlen(security.user_name, 64));
  std::string_view group(security.group_name, strnlen(security.group_name, 64));
  int32_t word;
  // The first match decides alone: an owner whose user word lacks the right is refused even when
  // the group or other word grants it.
  if (owner == who.user)
    word = security.user_perm;
  else if (!group.empty() && std::binary_search(who.groups.begin(), who.groups.end(), group))
    word = security.group_perm;
  else
    word = security.other_perm;
  return (word & right) != 0;
}

const char *right_name(int right) {
  switch (right) {
    case PRKVT_PERM_READ:
      return "read";
    case PRKVT_PERM_ENUMERATE:
      return "enumerate";
    case PRKVT_PERM_WRITE:
      return "write";
    case PRKVT_PERM_CREATE:
      return "create";
    case PRKVT_PERM_DELETE:
      return "delete";
    case PRKVT_PERM_SECURITY:
      return "change-security";
    default:
      return "unknown";
  }
}

}  // namespace kvt::registry
