// Owner names as chown, import and the -u/-g of new keys take them: names
// of the user and group databases, or their numeric ids (taken as the
// names they stand for).
#ifndef KVT_TOOLS_KVT_OWNERS_H
#define KVT_TOOLS_KVT_OWNERS_H

#include <string>

namespace kvt {

// The name to store for a user (group: false) or group: the name itself
// when the database has it, the database's name for a numeric id. Throws
// usage_error for anything else (an unknown name or id, a name no record
// can hold).
std::string resolve_owner(const std::string &name, bool group);

// An owner name as one field of text output: escaped (a space too), "-"
// for none, so that a line of fields always splits back into them.
std::string owner_field(const std::string &name);

}  // namespace kvt

#endif
