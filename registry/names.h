// Key names: validation and splitting into components.
#ifndef KVT_REGISTRY_NAMES_H
#define KVT_REGISTRY_NAMES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace kvt::registry {

// 0 for a well-formed name, else the result code of its refusal: length,
// then text (UTF-8, the surrogate forms of Java's modified UTF-8 included,
// without control characters), then syntax.
uint32_t check_name(platform_ctx *platform, const char *name);

std::vector<std::string_view> split(std::string_view name);

}  // namespace kvt::registry

#endif
