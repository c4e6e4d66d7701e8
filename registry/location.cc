/*
 * Builds the store's location from the environment, with the password database as the last source
 * of a home directory; it neither creates nor checks the path.
 */
#include "registry/location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kvt::registry {

namespace {

std::string home() {
  if (const char *h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // A user without an entry gives 0 with found null, so both are tested.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return {};
}

}  // namespace

std::string store_location() {
  if (const char *p = std::getenv("KVT_REGISTRY"); p && *p) return p;
  if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
    return std::string(x) + "/kvt/registry.db";
  std::string h = home();
  if (h.empty()) return {};
  return h + "/.local/share/kvt/registry.db";
}

}  // namespace kvt::registry
