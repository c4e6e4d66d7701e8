// The security of keys that set and create make: the security type and the
// owners given on the command line, the record they request, and the
// create-and-secure sequence.
#ifndef KVT_TOOLS_KVT_NEW_KEY_H
#define KVT_TOOLS_KVT_NEW_KEY_H

#include <CLI/CLI.hpp>
#include <string>

#include "kvt/registry.h"

namespace kvt {

struct creation {
  std::string security = "PROCESS_OWNED";
  std::string user, group;
};

// -s/--security with its default; -u/--user and -g/--group when owners is set.
void add_creation_options(CLI::App &app, creation &c, const char *default_type, const char *help,
                          bool owners);
// The number of a security type name that -s accepted.
int32_t security_code(const std::string &name);

// Takes the given owners as the user and group databases name them; throws
// usage_error for names they do not know.
void resolve_owners(creation &c);

// The record of a new key: the type's words and owners, the given user and
// group on top.
sec_attr requested_record(const registry &r, const std::string &name, const creation &c);

// Creates a key (and any missing keys above it) with the requested record:
// directly when its group is the process's, otherwise first with the
// process's own user and group and the requested record applied afterwards.
void create_secured(const registry &r, const std::string &name, const sec_attr &wanted,
                    const stored_value *value);

// The owners of a copy of n's sub-tree made with the security type.
void adapt_copy(node &n, int32_t type, const registry &r);

}  // namespace kvt

#endif
