// Security records of the keys the binding creates, creation itself, and
// the copy of a sub-tree, by the rules the natives and kvt follow
// (util/security_rules.h).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "registry/retry.h"
#include "util/security_rules.h"

namespace kvt::binding {
namespace {

constexpr size_t kNameField = 64;

void check_name(const std::string &name, const char *what) {
  if (name.size() > kNameField - 1)
    refuse_argument(std::string("the ") + what + " name \"" + name + "\" is " +
                    std::to_string(name.size()) + " bytes long; at most " +
                    std::to_string(kNameField - 1) + " are allowed");
}

kvt::security::identity own() { return {process_user().c_str(), process_group().c_str()}; }

// Creates name below parent by the create-and-secure sequence, in one scope;
// again when the scope's end asks for it (PRKVT_E_RERUN: another client took
// the name meanwhile, and the create run again fails with PRKVT_E_EXISTS).
// Only a failure after the create abandons the scope (and with it a scope
// of the caller's that holds it).
prkvt_key create_below(prkvt_ctx ctx, prkvt_key parent, const char *name, const sec_attr &record,
                       int32_t type, const void *bytes, uint32_t size) {
  for (int attempt = 1;; ++attempt) {
    try {
      scope s(ctx);
      prkvt_key made = 0;
      int32_t reserved = 0;
      kvt::security::value_bytes v{type, bytes, static_cast<int32_t>(size)};
      kvt::security::secured done = kvt::security::create_secured(
          ctx, parent, name, record, own(), type == 0 ? nullptr : &v, &made, &reserved);
      key created(ctx, done.create_rc == 0 ? made : 0);
      if (done.create_rc != 0) {
        // The create failed and changed nothing: the scope ends, not
        // abandoned, so that a caller's scope around it (a transaction
        // whose write finds the key made meanwhile and sets it instead)
        // still commits.
        s.commit();
        check(ctx, done.create_rc);
      }
      check(ctx, done.rc());
      s.commit();
      created.forget();
      return made;
    } catch (const registry_failure &f) {
      if (f.code != PRKVT_E_RERUN || attempt == kvt::registry::kMaxAttempts) throw;
    }
  }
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
  kvt::security::set_name(r.user_name, user);
  kvt::security::set_name(r.group_name, group);
  return r;
}

sec_attr record_for(prkvt_ctx ctx, int32_t security_type, const char *parent, const char *user,
                    const char *group) {
  if (security_type == kvt::security::kUserOwned && (!user || !*user))
    refuse_argument("a USER_OWNED key needs the name of its user");
  sec_attr above{};
  if (security_type == kvt::security::kInherited) {
    key p(ctx, parent);
    check(ctx, prkvt_get_key_security(ctx, p.get(), &above));
  }
  sec_attr r{};
  if (!kvt::security::new_key_record(security_type, own(), &above, &r))
    refuse_argument("no security type " + std::to_string(security_type));
  if (user && *user) {
    check_name(user, "user");
    kvt::security::set_name(r.user_name, user);
  }
  if (group && *group) {
    check_name(group, "group");
    kvt::security::set_name(r.group_name, group);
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
  kvt::security::adapt_copy_record(security_type, own(), &record);
  check(ctx, prkvt_set_key_security(ctx, to.get(), record));
  s.commit();
}

}  // namespace kvt::binding
