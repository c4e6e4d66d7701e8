#include "util/utf8.h"

namespace kvt::utf8 {

namespace {

bool continuation(const unsigned char *p, size_t n, size_t at) {
  return at < n && (p[at] & 0xC0) == 0x80;
}

}  // namespace

sequence decode(const unsigned char *p, size_t n) {
  constexpr sequence kMalformed{0, 0};
  if (n == 0) return kMalformed;
  unsigned char b = p[0];
  if (b < 0x80) return {b, 1};
  if (b == 0xC0 && n > 1 && p[1] == 0x80) return {0, 2};  // modified UTF-8's U+0000
  if (b >= 0xC2 && b <= 0xDF) {
    if (!continuation(p, n, 1)) return kMalformed;
    return {((b & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!continuation(p, n, 1) || !continuation(p, n, 2)) return kMalformed;
    uint32_t c = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (c < 0x800) return kMalformed;  // overlong
    return {c, 3};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!continuation(p, n, 1) || !continuation(p, n, 2) || !continuation(p, n, 3))
      return kMalformed;
    uint32_t c =
        ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (c < 0x10000 || c > 0x10FFFF) return kMalformed;
    return {c, 4};
  }
  return kMalformed;
}

}  // namespace kvt::utf8
