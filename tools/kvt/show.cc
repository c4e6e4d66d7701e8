#include "kvt/show.h"

namespace kvt {

std::string show_value(const stored_value &v) {
  decoded_value d = decode(v);
  if (d.kind == "none") return {};
  if (d.kind == "text" || d.kind == "int" || d.kind == "long") return d.text;
  if (d.kind == "list") {
    std::string s = "[";
    for (size_t i = 0; i < d.items.size(); ++i) s += (i ? ", " : "") + d.items[i];
    return s + "]";
  }
  return "<" + type_name(v.type) + ", " + std::to_string(v.bytes.size()) + " bytes>";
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
