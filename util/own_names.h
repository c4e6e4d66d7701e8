// The names of this process's user and primary group, from the identity
// service.
#ifndef KVT_UTIL_OWN_NAMES_H
#define KVT_UTIL_OWN_NAMES_H

#include <string>

namespace kvt::rules {

// The user's name (group false) or the primary group's (group true); empty
// when the service cannot tell.
std::string own_name(bool group);

}  // namespace kvt::rules

#endif
