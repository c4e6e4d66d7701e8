// Key names: validation and splitting into components.
#ifndef KVT_REGISTRY_NAMES_H
#define KVT_REGISTRY_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::registry {

// 0 for a well-formed name, else the result code of its refusal: length,
// then text (UTF-8, the surrogate forms of Java's modified UTF-8 included,
// without control characters), then syntax. Takes no memory, so that its
// only failures are the name's.
uint32_t check_name(const char *name);

// check_name for the name of a key to be made: PRKVT_E_NAME_TEXT also for the
// surrogate forms (CESU-8, Java's modified UTF-8) that check_name lets pass
// so that existing keys so named stay readable; new names are UTF-8 only.
uint32_t check_new_name(const char *name);

// The part of a well-formed name below the key parent: the name itself when
// its first component is not the parent's (it is relative already), the rest
// after the parent's name and a "." when it starts with them, else none.
// Takes no memory.
std::optional<std::string_view> relative_name(std::string_view parent, std::string_view name);

std::vector<std::string_view> split(std::string_view name);

}  // namespace kvt::registry

#endif
