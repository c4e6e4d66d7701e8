#include "kvt/new_key.h"

#include <cstring>
#include <map>
#include <optional>

#include "kvt/cli.h"

namespace kvt {
namespace {

const std::map<std::string, int> kSecurityTypes = {{"USER_OWNED", 1},    {"INHERITED", 2},
                                                   {"PROCESS_OWNED", 3}, {"PROCESS_GROUP_OWNED", 4},
                                                   {"OPEN", 5},          {"PRESERVED", 6}};

}  // namespace

void add_creation_options(CLI::App &app, creation &c, const char *default_type, const char *help,
                          bool owners) {
  c.security = default_type;
  app.add_option("-s,--security", c.security, help)
      ->type_name("TYPE")
      ->check(CLI::IsMember({"USER_OWNED", "INHERITED", "PROCESS_OWNED", "PROCESS_GROUP_OWNED",
                             "OPEN", "PRESERVED"}));
  if (!owners) return;
  app.add_option("-u,--user", c.user, "Owning user of a new key")->type_name("USER");
  app.add_option("-g,--group", c.group, "Owning group of a new key")->type_name("GROUP");
}

int security_code(const std::string &name) { return kSecurityTypes.at(name); }

void check_creation(const creation &c) {
  for (const auto *n : {&c.user, &c.group}) {
    std::string why = check_identity(*n, n == &c.user ? "user" : "group");
    if (!why.empty()) throw usage_error(why);
  }
}

sec_attr requested_record(const registry &r, const std::string &name, const creation &c) {
  int type = security_code(c.security);
  std::string user = r.own_user(), group = r.own_group();
  int32_t u = 63, g = 63, o = 3;
  if (type == 1) {
    if (c.user.empty()) throw usage_error("security type USER_OWNED needs --user");
    user.clear();
    group.clear();
    g = 52;
  } else if (type == 5) {
    user.clear();
    group.clear();
    o = 63;
  } else if (type == 2) {
    std::string parent = parent_of(name);
    std::optional<key_handle> k;
    while (!(k = r.find(parent))) parent = parent_of(parent);
    sec_attr s = r.security(*k);
    u = s.user_perm;
    g = s.group_perm;
    o = s.other_perm == 63 ? 3 : s.other_perm;
    group = group_of(s);
  }
  if (!c.user.empty()) user = c.user;
  if (!c.group.empty()) group = c.group;
  return make_sec_attr(user, group, u, g, o);
}

void create_secured(const registry &r, const std::string &name, const sec_attr &wanted,
                    const stored_value *value) {
  key_handle top = r.open(std::string(kTopLevel));
  if (group_of(wanted) == r.own_group()) {
    r.create(top, name, wanted, value);
    return;
  }
  sec_attr own = make_sec_attr(r.own_user(), r.own_group(), wanted.user_perm, wanted.group_perm,
                               wanted.other_perm);
  key_handle k = r.create(top, name, own, value);
  r.set_security(k, wanted);
}

}  // namespace kvt
