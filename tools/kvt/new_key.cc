#include "kvt/new_key.h"

#include <optional>

#include "kvt/cli.h"
#include "kvt/owners.h"
#include "util/security_rules.h"

namespace kvt {

namespace rules = kvt::security;

void add_creation_options(CLI::App &app, creation &c, const char *default_type, const char *help,
                          bool owners) {
  c.security = default_type;
  std::vector<std::string> names;
  for (const rules::type_entry &t : rules::kTypes) names.emplace_back(t.name);
  app.add_option("-s,--security", c.security, help)->type_name("TYPE")->check(CLI::IsMember(names));
  if (!owners) return;
  app.add_option("-u,--user", c.user, "Owning user of a new key")->type_name("USER");
  app.add_option("-g,--group", c.group, "Owning group of a new key")->type_name("GROUP");
}

int32_t security_code(const std::string &name) { return rules::type_code(name).value(); }

rules::identity own_identity(const registry &r) {
  return {r.own_user().c_str(), r.own_group().c_str()};
}

void resolve_owners(creation &c) {
  if (!c.user.empty()) c.user = resolve_owner(c.user, false);
  if (!c.group.empty()) c.group = resolve_owner(c.group, true);
}

sec_attr requested_record(const registry &r, const std::string &name, const creation &c) {
  int32_t type = security_code(c.security);
  if (type == rules::kUserOwned && c.user.empty())
    throw usage_error("security type USER_OWNED needs --user");
  sec_attr parent{};
  if (type == rules::kInherited) {
    // The nearest existing key above: the keys between are created too.
    std::string above = parent_of(name);
    std::optional<key_handle> k;
    while (!(k = r.find(above))) above = parent_of(above);
    parent = r.security(*k);
  }
  sec_attr record{};
  rules::new_key_record(type, own_identity(r), &parent, &record);
  if (!c.user.empty()) rules::set_name(record.user_name, c.user);
  if (!c.group.empty()) rules::set_name(record.group_name, c.group);
  return record;
}

void create_secured(const registry &r, const std::string &name, const sec_attr &wanted,
                    const stored_value *value) {
  key_handle top = r.open(std::string(kTopLevel));
  rules::value_bytes v{};
  if (value) v = {value->type, value->bytes.data(), static_cast<int32_t>(value->bytes.size())};
  prkvt_key created = 0;
  int32_t reserved = 0;
  rules::secured made =
      rules::create_secured(r.ctx(), top.get(), name.c_str(), wanted, own_identity(r),
                            value ? &v : nullptr, &created, &reserved);
  key_handle k(r, made.create_rc == 0 ? created : 0);
  r.check(made.rc());
}

void adapt_copy(node &n, int32_t type, const registry &r) {
  sec_attr s = make_sec_attr(n.security.user.value_or(""), n.security.group.value_or(""), 0, 0, 0);
  rules::adapt_copy_record(type, own_identity(r), &s);
  n.security.user = user_of(s);
  n.security.group = group_of(s);
  for (node &c : n.children) adapt_copy(c, type, r);
}

}  // namespace kvt
