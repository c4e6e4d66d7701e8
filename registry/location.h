// Where the store lives.
#ifndef KVT_REGISTRY_LOCATION_H
#define KVT_REGISTRY_LOCATION_H

#include <string>

namespace kvt::registry {

// KVT_REGISTRY, else $XDG_DATA_HOME/kvt/registry.db (an absolute
// XDG_DATA_HOME only), else $HOME/.local/share/kvt/registry.db. Empty when
// none can be found.
std::string store_path();

// Creates the missing directories above path; 0 or an errno value.
int make_parent_directories(const std::string &path);

}  // namespace kvt::registry

#endif
