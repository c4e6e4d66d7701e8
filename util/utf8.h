// The one UTF-8 decoder of the libraries and the kvt command: the services'
// conversion to UTF-16, the client's name checks, the bridge's and the
// binding's conversions between Java's modified UTF-8 and standard UTF-8, and
// kvt's text checks all take their sequences from here.
#ifndef KVT_UTIL_UTF8_H
#define KVT_UTIL_UTF8_H

#include <cstddef>
#include <cstdint>

namespace kvt::utf8 {

struct sequence {
  uint32_t code;  // the code point; a surrogate for the 3-byte form of one
  size_t length;  // the bytes it takes; 0 when they are no well-formed sequence
};

// The sequence at the start of p[0, n), n > 0. Accepted: standard UTF-8 and
// the two forms that modified UTF-8 adds, C0 80 for U+0000 and surrogates
// (U+D800..U+DFFF) as 3-byte sequences. Refused (length 0): overlong forms,
// stray continuation bytes, truncated sequences, values past U+10FFFF.
sequence decode(const unsigned char *p, size_t n);

constexpr bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace kvt::utf8

#endif
