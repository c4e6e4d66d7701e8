#include "registry/names.h"

#include <cstring>

#include "platform/prkvt.h"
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

// At least one component, none empty (no "." at an end, none doubled), none
// longer than PRKVT_MAX_COMPONENT bytes.
bool well_formed(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (length == 0 || length > PRKVT_MAX_COMPONENT) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view first_component(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

uint32_t check_name(const char *name) {
  if (!name) return PRKVT_E_ARGUMENT;
  size_t n = std::strlen(name);
  if (n > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
  if (!is_text({name, n})) return PRKVT_E_NAME_TEXT;
  if (!well_formed({name, n})) return PRKVT_E_NAME_SYNTAX;
  return PRKVT_OK;
}

uint32_t check_new_name(const char *name) {
  if (uint32_t rc = check_name(name)) return rc;
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  for (size_t n = std::strlen(name), i = 0; i < n;) {
    kvt::utf8::sequence q = kvt::utf8::decode(p + i, n - i);
    if (q.code >= 0xD800 && q.code <= 0xDFFF) return PRKVT_E_NAME_TEXT;
    i += q.length;
  }
  return PRKVT_OK;
}

std::optional<std::string_view> relative_name(std::string_view parent, std::string_view name) {
  if (first_component(parent) != first_component(name)) return name;
  if (name.size() <= parent.size() + 1 || name.compare(0, parent.size(), parent) != 0 ||
      name[parent.size()] != '.')
    return std::nullopt;
  return name.substr(parent.size() + 1);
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
