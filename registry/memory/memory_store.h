// The in-memory store: a registry that lives in the process, for tests (see
// memory_store.cc and docs/registry-client.md).
#ifndef KVT_REGISTRY_MEMORY_MEMORY_STORE_H
#define KVT_REGISTRY_MEMORY_MEMORY_STORE_H

#include <memory>
#include <string>
#include <string_view>

#include "registry/store.h"

namespace kvt::registry {

// A location of this store: "mem:" (a new private store on every open) or
// "mem:NAME" (one store per name, shared by every context of the process
// that names it, kept until the process ends).
bool is_memory_location(std::string_view location);

// Opens the store at location, making it with SYSTEM owned by system_owner
// when it does not exist and options allow; else PRKVT_E_OPEN ("no registry
// store at <location>"; "mem:" alone never exists before it is opened).
std::unique_ptr<store> open_memory_store(const std::string &location, const sec_attr &system_owner,
                                         const open_options &options);

}  // namespace kvt::registry

#endif
