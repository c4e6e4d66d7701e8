// Security records of the keys the binding creates, creation itself, and
// the copy of a sub-tree.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding.h"

namespace kvt::binding {
namespace {

constexpr size_t kNameField = 64;

void set_field(char (&field)[kNameField], const std::string &name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), name.size());
}

void check_name(const std::string &name, const char *what) {
  if (name.size() > kNameField - 1)
    refuse_argument(std::string("the ") + what + " name \"" + name + "\" is " +
                    std::to_string(name.size()) + " bytes long; at most " +
                    std::to_string(kNameField - 1) + " are allowed");
}

std::string field(const char (&f)[kNameField]) { return std::string(f, strnlen(f, sizeof f)); }

// Creates name below parent; a record whose group is not the process's own
// is given after the key is made with the process's own group, in one scope.
prkvt_key create_below(prkvt_ctx ctx, prkvt_key parent, const char *name, const sec_attr &record,
                       int32_t type, const void *bytes, uint32_t size) {
  bool own_group = field(record.group_name) == process_group();
  sec_attr first = record;
  if (!own_group) {
    set_field(first.user_name, process_user());
    set_field(first.group_name, process_group());
  }
  scope s(ctx);
  prkvt_key made = 0;
  int32_t reserved = 0;
  prkvt_rc rc = type == 0 ? prkvt_create_key(ctx, parent, name, first, &made, &reserved)
                          : prkvt_create_n_set_key(ctx, parent, name, first, &made, &reserved, type,
                                                   bytes, static_cast<int32_t>(size));
  check(ctx, rc);
  key created(ctx, made);
  if (!own_group) check(ctx, prkvt_set_key_security(ctx, created.get(), record));
  s.commit();
  created.forget();
  return made;
}

std::vector<std::string> sub_keys(prkvt_ctx ctx, prkvt_key k) {
  std::vector<std::string> names;
  for (;;) {
    char name[PRKVT_MAX_COMPONENT + 2] = {};
    uint32_t length = sizeof name;
    int32_t remaining = 0;
    prkvt_rc rc = prkvt_enum_subkey(ctx, k, name, &length, &remaining);
    if (rc == PRKVT_NO_MORE_SUBKEYS) break;
    check(ctx, rc);
    names.emplace_back(name);
  }
  return names;
}

void copy_below(prkvt_ctx ctx, prkvt_key source, const std::string &source_name,
                prkvt_key destination) {
  // On the heap: a walk as deep as names allow must fit a small thread stack.
  auto held = std::make_unique<value>();
  value &v = *held;
  for (const std::string &sub : sub_keys(ctx, source)) {
    std::string name = source_name + "." + sub;
    key from(ctx, name.c_str());
    sec_attr record{};
    check(ctx, prkvt_get_key_security(ctx, from.get(), &record));
    read_value(ctx, from.get(), v);
    key to(ctx, create_below(ctx, destination, sub.c_str(), record, v.type, v.data(), v.size));
    copy_below(ctx, from.get(), name, to.get());
  }
}

bool within(const char *name, const char *base) {
  size_t n = std::strlen(base);
  return std::strncmp(name, base, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

}  // namespace

sec_attr make_record(int32_t user_perm, int32_t group_perm, int32_t other_perm,
                     const std::string &user, const std::string &group) {
  check_name(user, "user");
  check_name(group, "group");
  sec_attr r{};
  r.user_perm = user_perm;
  r.group_perm = group_perm;
  r.other_perm = other_perm;
  set_field(r.user_name, user);
  set_field(r.group_name, group);
  return r;
}

sec_attr record_for(prkvt_ctx ctx, int32_t security_type, const char *parent, const char *user,
                    const char *group) {
  sec_attr r{};
  switch (security_type) {
    case 1:  // USER_OWNED
      if (!user || !*user) refuse_argument("a USER_OWNED key needs the name of its user");
      r = make_record(63, 52, 3, "", "");
      break;
    case 2: {  // INHERITED
      key p(ctx, parent);
      check(ctx, prkvt_get_key_security(ctx, p.get(), &r));
      set_field(r.user_name, process_user());
      if (r.other_perm == 63) r.other_perm = 3;
      break;
    }
    case 3:
    case 4:
    case 6:  // PROCESS_OWNED, PROCESS_GROUP_OWNED, PRESERVED
      r = make_record(63, 63, 3, process_user(), process_group());
      break;
    case 5:  // OPEN
      r = make_record(63, 63, 63, "", "");
      break;
    default:
      refuse_argument("no security type " + std::to_string(security_type));
  }
  if (user && *user) {
    check_name(user, "user");
    set_field(r.user_name, user);
  }
  if (group && *group) {
    check_name(group, "group");
    set_field(r.group_name, group);
  }
  return r;
}

prkvt_key create(prkvt_ctx ctx, const char *name, const sec_attr &record, int32_t type,
                 const void *bytes, uint32_t size) {
  const char *dot = std::strchr(name, '.');
  std::string top = dot ? std::string(name, static_cast<size_t>(dot - name)) : std::string(name);
  key parent(ctx, top.c_str());
  return create_below(ctx, parent.get(), name, record, type, bytes, size);
}

void copy_tree(prkvt_ctx ctx, const char *source, const char *destination, int32_t security_type) {
  if (security_type < 1 || security_type > 6)
    refuse_argument("no security type " + std::to_string(security_type));
  if (within(destination, source))
    refuse_argument(std::string("the destination ") + destination + " lies within the source " +
                    source);
  scope s(ctx);
  key from(ctx, source);
  key to(ctx, destination);
  value v;
  read_value(ctx, from.get(), v);
  check(ctx, prkvt_set_value(ctx, to.get(), v.type, v.data(), static_cast<int32_t>(v.size)));
  sec_attr record{};
  check(ctx, prkvt_get_key_security(ctx, from.get(), &record));
  copy_below(ctx, from.get(), source, to.get());
  if (security_type == 2 || security_type == 3 || security_type == 4)
    set_field(record.user_name, process_user());
  if (security_type == 3 || security_type == 4) set_field(record.group_name, process_group());
  check(ctx, prkvt_set_key_security(ctx, to.get(), record));
  s.commit();
}

}  // namespace kvt::binding
