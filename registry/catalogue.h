// The client's message catalogue: one text per result code, with printf
// placeholders that the failing call fills.
#ifndef KVT_REGISTRY_CATALOGUE_H
#define KVT_REGISTRY_CATALOGUE_H

#include <cstddef>

#include "platform/messages.h"

namespace kvt::registry {

const msg_entry *catalogue(size_t *count);

}  // namespace kvt::registry

#endif
