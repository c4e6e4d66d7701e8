#include "kvt/show.h"

#include "util/utf8.h"

namespace kvt {
namespace {

// text (already escaped) cut to at most limit bytes, never inside an escape
// or a character.
std::string cut(const std::string &text, size_t limit) {
  size_t at = 0;
  while (at < text.size()) {
    size_t n = 1;
    if (text[at] == '\\') {
      n = at + 1 < text.size() && text[at + 1] == 'x' ? 4 : 2;
    } else {
      n = kvt::utf8::decode(reinterpret_cast<const unsigned char *>(text.data()) + at,
                            text.size() - at)
              .length;
      if (n == 0) n = 1;
    }
    if (at + n > limit) break;
    at += n;
  }
  return text.substr(0, at);
}

}  // namespace

std::string show_value(const stored_value &v, bool full) {
  decoded_value d = decode(v);
  std::string s;
  if (d.kind == "none") return {};
  if (d.kind == "text" || d.kind == "int" || d.kind == "long") {
    s = escaped(d.text);
  } else if (d.kind == "list") {
    s = "[";
    for (size_t i = 0; i < d.items.size(); ++i) s += (i ? ", " : "") + escaped(d.items[i]);
    s += "]";
  } else {
    return "<" + type_name(v.type) + ", " + std::to_string(v.bytes.size()) + " bytes>";
  }
  if (full || s.size() <= kShownValue) return s;
  size_t size = d.kind == "list" ? v.bytes.size() : d.text.size();
  return cut(s, kShownValue) + "\u2026 (" + std::to_string(size) + " bytes)";
}

std::string kind_of(const stored_value &v) {
  decoded_value d = decode(v);
  return d.kind == "raw" ? type_name(v.type) + " (raw)" : d.kind;
}

std::string perms_text(const std::array<int32_t, 3> &p) {
  return std::to_string(p[0]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[2]) + " " +
         perm_letters(p[0]) + "/" + perm_letters(p[1]) + "/" + perm_letters(p[2]);
}

}  // namespace kvt
