#include "registry/location.h"

#include <unistd.h>

#include <cstdlib>

#include "services/user_db.h"

namespace kvt::registry {

namespace {

std::string home() {
  if (const char *h = std::getenv("HOME"); h && *h) return h;
  auto user = services::lookup_user(geteuid());
  return user ? user->home : std::string();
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
