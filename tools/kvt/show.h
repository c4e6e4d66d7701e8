// Values and security words as kvt shows them to people.
#ifndef KVT_TOOLS_KVT_SHOW_H
#define KVT_TOOLS_KVT_SHOW_H

#include <array>
#include <cstdint>
#include <string>

#include "kvt/value.h"

namespace kvt {

// A value on one line: text, a number, [a, b] for a list, <type, N bytes>.
std::string show_value(const stored_value &v);
// The layout of a value: none, text, int, long, list or "TYPE (raw)".
std::string kind_of(const stored_value &v);
// "63/52/3 rewcds/--w-ds/re----".
std::string perms_text(const std::array<int32_t, 3> &p);

}  // namespace kvt

#endif
