// chmod and chown: a change applied to the record of a key, or with -r to
// those of its whole sub-tree, in one call scope.
#ifndef KVT_TOOLS_KVT_CHANGE_SECURITY_H
#define KVT_TOOLS_KVT_CHANGE_SECURITY_H

#include <functional>
#include <string>

#include "kvt/command.h"

namespace kvt {

void change_security(const session &s, const std::string &key, bool recursive,
                     const std::function<void(sec_attr &)> &change);

}  // namespace kvt

#endif
