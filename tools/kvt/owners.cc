#include "kvt/owners.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "kvt/cli.h"
#include "kvt/events.h"

namespace kvt {
namespace {

// The database's name for a name or an id, or nothing.
std::optional<std::string> lookup(const std::string &name, bool group, bool by_id, unsigned id) {
  std::vector<char> buffer(16384);
  for (int tries = 0; tries < 8; ++tries) {
    int rc;
    const char *found = nullptr;
    if (group) {
      struct group g, *out = nullptr;
      rc = by_id ? getgrgid_r(id, &g, buffer.data(), buffer.size(), &out)
                 : getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &out);
      if (out) found = g.gr_name;
    } else {
      struct passwd p, *out = nullptr;
      rc = by_id ? getpwuid_r(id, &p, buffer.data(), buffer.size(), &out)
                 : getpwnam_r(name.c_str(), &p, buffer.data(), buffer.size(), &out);
      if (out) found = p.pw_name;
    }
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found) return std::string(found);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_owner(const std::string &name, bool group) {
  const char *what = group ? "group" : "user";
  std::string why = check_identity(name, what);
  if (!why.empty()) throw usage_error(why);
  if (std::optional<std::string> found = lookup(name, group, false, 0)) return *found;
  unsigned id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  bool numeric = !name.empty() && ec == std::errc() && end == name.data() + name.size();
  if (numeric) {
    if (std::optional<std::string> found = lookup(name, group, true, id)) {
      why = check_identity(*found, what);
      if (!why.empty()) throw usage_error(why);
      return *found;
    }
    throw usage_error("no " + std::string(what) + " has the id " + name);
  }
  throw usage_error("no " + std::string(what) + " is named \"" + escaped(name) + "\" (kvt takes " +
                    what + " names of the " + (group ? "group" : "user") +
                    " database, or their numeric ids)");
}

std::string owner_field(const std::string &name) { return field_text(name); }

}  // namespace kvt
