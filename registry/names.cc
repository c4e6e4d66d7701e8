#include "registry/names.h"

#include <cstring>

#include "platform/prkvt.h"
#include "util/utf8.h"

namespace kvt::registry {

namespace {

// A character of a name that is neither plain ASCII text nor '.': false
// when it is not text (malformed UTF-8, a control: C0, U+0000 in its
// modified form too, DEL and C1). Surrogates pass: Java's form of
// supplementary characters.
bool text_at(const unsigned char *p, size_t n, size_t *length) {
  kvt::utf8::sequence q = kvt::utf8::decode(p, n);
  if (q.length == 0) return false;
  if (q.code < 0x20 || (q.code >= 0x7F && q.code < 0xA0)) return false;
  *length = q.length;
  return true;
}

std::string_view first_component(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

// One pass over the bytes: the length, the text and the components' lengths
// (at least one component, none empty, none longer than
// PRKVT_MAX_COMPONENT), reported in that order of precedence.
uint32_t check_name(const char *name) {
  if (!name) return PRKVT_E_ARGUMENT;
  const auto *p = reinterpret_cast<const unsigned char *>(name);
  bool syntax = false;
  size_t start = 0, i = 0;
  size_t length = 0;  // of the whole name, once a character other than ASCII needs it
  for (unsigned char b; (b = p[i]) != '\0';) {
    if (i >= PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
    if (b == '.') {
      syntax |= i == start || i - start > PRKVT_MAX_COMPONENT;
      start = ++i;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (length == 0) {
      length = i + strnlen(name + i, PRKVT_MAX_NAME + 1 - i);
      if (length > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
    }
    size_t n = 0;
    if (!text_at(p + i, length - i, &n)) return PRKVT_E_NAME_TEXT;
    i += n;
  }
  syntax |= i == start || i - start > PRKVT_MAX_COMPONENT;
  return syntax ? PRKVT_E_NAME_SYNTAX : PRKVT_OK;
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
