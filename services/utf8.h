// Decoding of UTF-8, and of Java's modified UTF-8, to UTF-16.
#ifndef KVT_SERVICES_UTF8_H
#define KVT_SERVICES_UTF8_H

#include <cstddef>
#include <optional>
#include <string>

namespace kvt::services {

// Decodes standard UTF-8 and the forms of modified UTF-8 (C0 80 for U+0000,
// surrogates as 3-byte sequences); nothing else that is malformed: overlong
// forms, stray continuation bytes, truncated sequences, values past U+10FFFF.
std::optional<std::u16string> decode_utf8(const char *text, size_t length);

}  // namespace kvt::services

#endif
