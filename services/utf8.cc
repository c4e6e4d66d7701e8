#include "services/utf8.h"

#include <cstdint>

#include "util/utf8.h"

namespace kvt::services {

std::optional<std::u16string> decode_utf8(const char *text, size_t length) {
  std::u16string out;
  out.reserve(length);
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < length;) {
    kvt::utf8::sequence q = kvt::utf8::decode(s + i, length - i);
    if (q.length == 0) return std::nullopt;
    if (q.code >= 0x10000) {
      uint32_t c = q.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      // Surrogates stand for themselves: that is how modified UTF-8 carries
      // supplementary characters (and how Java carries unpaired ones).
      out.push_back(static_cast<char16_t>(q.code));
    }
    i += q.length;
  }
  return out;
}

}  // namespace kvt::services
