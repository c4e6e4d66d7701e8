// The embedded store: one SQLite database file (format 3, see
// sqlite_store.cc and docs/registry-client.md).
#ifndef KVT_REGISTRY_SQLITE_SQLITE_STORE_H
#define KVT_REGISTRY_SQLITE_SQLITE_STORE_H

#include <memory>
#include <string>

#include "registry/store.h"

namespace kvt::registry {

// Opens the store file at path: creates it and its missing directories (with
// SYSTEM owned by system_owner) when it does not exist and options allow,
// migrates a format-1 or format-2 file in place, refuses a file of a newer
// format (PRKVT_E_FORMAT) or one that is no store (PRKVT_E_NOT_A_STORE) and
// leaves it unchanged. Throws store_error.
std::unique_ptr<store> open_sqlite_store(const std::string &path, const sec_attr &system_owner,
                                         const open_options &options);

}  // namespace kvt::registry

#endif
