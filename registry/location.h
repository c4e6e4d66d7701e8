// Where the store lives.
#ifndef KVT_REGISTRY_LOCATION_H
#define KVT_REGISTRY_LOCATION_H

#include <string>

namespace kvt::registry {

// The store's location: KVT_REGISTRY (a file path, or a backend's
// "scheme://..." location), else $XDG_DATA_HOME/kvt/registry.db (an absolute
// XDG_DATA_HOME only), else $HOME/.local/share/kvt/registry.db. Empty when
// none can be found.
std::string store_location();

}  // namespace kvt::registry

#endif
