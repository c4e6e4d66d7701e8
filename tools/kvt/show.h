// Values, names and security words as kvt shows them to people: on one line,
// control characters and what is not UTF-8 escaped (\n, \x1b), long values
// cut with a marker.
#ifndef KVT_TOOLS_KVT_SHOW_H
#define KVT_TOOLS_KVT_SHOW_H

#include <array>
#include <cstdint>
#include <string>

#include "kvt/value.h"

namespace kvt {

// Shown text of a value longer than this is cut (unless shown in full).
inline constexpr size_t kShownValue = 64;

// A value on one line: text, a number, [a, b] for a list, <type, N bytes>;
// escaped, and cut after kShownValue bytes with "… (N bytes)" unless full.
std::string show_value(const stored_value &v, bool full);
// The layout of a value: none, text, int, long, list or "TYPE (raw)".
std::string kind_of(const stored_value &v);
// "63/52/3 rewcds/--w-ds/re----".
std::string perms_text(const std::array<int32_t, 3> &p);

}  // namespace kvt

#endif
