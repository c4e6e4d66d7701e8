#include "registry/location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kvt::registry {

namespace {

std::string home() {
  if (const char *h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return {};
}

}  // namespace

std::string store_path() {
  if (const char *p = std::getenv("KVT_REGISTRY"); p && *p) return p;
  if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
    return std::string(x) + "/kvt/registry.db";
  std::string h = home();
  if (h.empty()) return {};
  return h + "/.local/share/kvt/registry.db";
}

int make_parent_directories(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace kvt::registry
