#include "services/utf8.h"

#include <cstdint>

namespace kvt::services {

std::optional<std::u16string> decode_utf8(const char *text, size_t length) {
  std::u16string out;
  out.reserve(length);
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  auto continuation = [&](size_t at) { return at < length && (s[at] & 0xC0) == 0x80; };
  while (i < length) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if (b == 0xC0 && i + 1 < length && s[i + 1] == 0x80) {
      out.push_back(0);  // modified UTF-8 form of U+0000
      i += 2;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(i + 1)) return std::nullopt;
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return std::nullopt;
      uint32_t c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      if (c < 0x800) return std::nullopt;  // overlong
      // Surrogates stand for themselves: that is how modified UTF-8 carries
      // supplementary characters (and how Java carries unpaired ones).
      out.push_back(static_cast<char16_t>(c));
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return std::nullopt;
      uint32_t c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                   (s[i + 3] & 0x3F);
      if (c < 0x10000 || c > 0x10FFFF) return std::nullopt;
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace kvt::services
