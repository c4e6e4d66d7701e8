// The backend for a store location, by its scheme.
#include <cstring>

#include "registry/memory/memory_store.h"
#include "registry/sqlite/sqlite_store.h"
#include "registry/store.h"
#include "registry/zookeeper/zk_config.h"
#include "registry/zookeeper/zk_store.h"

namespace kvt::registry {

std::unique_ptr<store> open_store(const std::string &location, const sec_attr &system_owner,
                                  const open_options &options) {
  // A location "scheme://..." names a remote backend; add each one here.
  if (zk::is_zk_location(location)) return open_zookeeper_store(location, system_owner, options);
  if (is_memory_location(location)) return open_memory_store(location, system_owner, options);
  size_t scheme = location.find("://");
  if (scheme != std::string::npos && location.find('/') > scheme)
    throw store_error{PRKVT_E_OPEN,
                      "no registry backend for the scheme " + location.substr(0, scheme)};
  return open_sqlite_store(location, system_owner, options);
}

bool is_file_location(const std::string &location) {
  size_t scheme = location.find("://");
  return !zk::is_zk_location(location) && !is_memory_location(location) &&
         (scheme == std::string::npos || location.find('/') < scheme);
}

}  // namespace kvt::registry
