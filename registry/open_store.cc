// The backend for a store location, by its scheme: one row of kBackends per
// backend that this build has (KVT_ZOOKEEPER and the like in CMake); a
// location no row claims is a plain path, an SQLite file.
#include <string_view>

#include "registry/memory/memory_store.h"
#include "registry/sqlite/sqlite_store.h"
#include "registry/store.h"
#ifdef KVT_HAVE_ZOOKEEPER
#include "registry/zookeeper/zk_store.h"
#endif

namespace kvt::registry {

namespace {

struct backend {
  std::string_view scheme;  // the prefix of its locations
  std::unique_ptr<store> (*open)(const std::string &location, const sec_attr &system_owner,
                                 const open_options &options);
};

constexpr backend kBackends[] = {
#ifdef KVT_HAVE_ZOOKEEPER
    {"zk://", open_zookeeper_store},
#endif
    {"mem:", open_memory_store},
};

// A location of a backend that this build was configured without is refused
// by that store's name, not as an unknown scheme.
void refuse_left_out(std::string_view location) {
#ifndef KVT_HAVE_ZOOKEEPER
  if (location.starts_with("zk://"))
    throw store_error{PRKVT_E_OPEN,
                      "this build has no ZooKeeper store (zk:// locations): it was built with "
                      "KVT_ZOOKEEPER=OFF"};
#endif
  (void)location;
}

const backend *backend_for(std::string_view location) {
  for (const backend &b : kBackends)
    if (location.substr(0, b.scheme.size()) == b.scheme) return &b;
  return nullptr;
}

// Whether the location has the form "scheme://..." of a remote backend.
bool has_scheme(std::string_view location) {
  size_t scheme = location.find("://");
  return scheme != std::string_view::npos && location.find('/') > scheme;
}

}  // namespace

std::unique_ptr<store> open_store(const std::string &location, const sec_attr &system_owner,
                                  const open_options &options) {
  if (const backend *b = backend_for(location)) return b->open(location, system_owner, options);
  refuse_left_out(location);
  if (has_scheme(location))
    throw store_error{PRKVT_E_OPEN, "no registry backend for the scheme " +
                                        location.substr(0, location.find("://"))};
  return open_sqlite_store(location, system_owner, options);
}

bool is_file_location(const std::string &location) {
  return !backend_for(location) && !has_scheme(location);
}

}  // namespace kvt::registry
