#include "bridge/jtext.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvt::bridge {

namespace {

bool continuation(const unsigned char *p, size_t n, size_t at) {
  return at < n && (p[at] & 0xC0) == 0x80;
}

bool is_modified_utf8(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF && continuation(p, n, i + 1)) {
      if (b < 0xC2 && !(b == 0xC0 && p[i + 1] == 0x80)) return false;  // overlong
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(p, n, i + 1) && continuation(p, n, i + 2)) {
      if (b == 0xE0 && p[i + 1] < 0xA0) return false;  // overlong
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<jchar> decode_lenient(const unsigned char *p, size_t n) {
  std::vector<jchar> out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && continuation(p, n, i + 1)) {
      c = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(p, n, i + 1) && continuation(p, n, i + 2)) {
      uint32_t v = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      if (v >= 0x800) {
        c = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && continuation(p, n, i + 1) && continuation(p, n, i + 2) &&
               continuation(p, n, i + 3)) {
      uint32_t v = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                   (p[i + 3] & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        c = v;
        len = 4;
      }
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<jchar>(0xD800 | (c >> 10)));
      out.push_back(static_cast<jchar>(0xDC00 | (c & 0x3FF)));
    } else {
      out.push_back(static_cast<jchar>(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

jstring new_string_utf(JNIEnv *env, const char *text) {
  if (!text) return nullptr;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t n = std::strlen(text);
  if (is_modified_utf8(p, n)) return env->NewStringUTF(text);
  std::vector<jchar> units = decode_lenient(p, n);
  return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

}  // namespace kvt::bridge
