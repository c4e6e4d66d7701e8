#include "registry/names.h"

#include <cstring>

#include "platform/prkvt.h"
#include "util/keypath.h"

namespace kvt::registry {

namespace {

bool is_text(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  auto cont = [&](size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      if (b == 0xC2 && p[i + 1] < 0xA0) return false;  // C1 controls
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      if (b == 0xE0 && p[i + 1] < 0xA0) return false;  // overlong
      i += 3;  // surrogates (ED A0..BF) pass: Java's form of supplementary characters
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t check_name(platform_ctx *platform, const char *name) {
  if (!name) return PRKVT_E_ARGUMENT;
  size_t n = std::strlen(name);
  if (n > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
  if (!is_text({name, n})) return PRKVT_E_NAME_TEXT;
  if (u_check_keycomp(platform, name) != 0) return PRKVT_E_NAME_SYNTAX;
  return PRKVT_OK;
}

std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace kvt::registry
