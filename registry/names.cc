#include "registry/names.h"

#include <cstring>

#include "platform/prkvt.h"
#include "util/keypath.h"
#include "util/utf8.h"

namespace kvt::registry {

namespace {

bool is_text(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    kvt::utf8::sequence q = kvt::utf8::decode(p + i, n - i);
    if (q.length == 0) return false;
    // Controls: C0 (U+0000 in its modified form too), DEL and C1. Surrogates
    // pass: Java's form of supplementary characters.
    if (q.code < 0x20 || (q.code >= 0x7F && q.code < 0xA0)) return false;
    i += q.length;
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
