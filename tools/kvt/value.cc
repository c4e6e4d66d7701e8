#include "kvt/value.h"

#include <charconv>
#include <cstring>

#include "util/utf8.h"

namespace kvt {
namespace {

size_t width_of(int32_t type) { return type == kTypeInt ? 4 : 8; }

// Canonical decimal text: "0", or an optional "-" and digits without a
// leading zero.
bool canonical_integer(std::string_view text, int64_t &number) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return std::to_string(number) == text;
}

std::string quoted(std::string_view text) { return "\"" + escaped(text) + "\""; }

// The sequence at text[i], by the libraries' one decoder.
kvt::utf8::sequence sequence_at(std::string_view text, size_t i) {
  return kvt::utf8::decode(reinterpret_cast<const unsigned char *>(text.data()) + i,
                           text.size() - i);
}

bool is_control(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

checked<stored_value> pack_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {{}, "a text value cannot hold a NUL byte"};
  if (text.size() + 1 > kMaxValue)
    return {{},
            "a text value of " + std::to_string(text.size()) + " bytes is too large; at most " +
                std::to_string(kMaxValue - 1) + " are allowed"};
  stored_value v{kTypeText, std::string(text)};
  v.bytes.push_back('\0');
  return {v, {}};
}

namespace {

checked<stored_value> does_not_fit(int32_t type, const std::string &text) {
  const char *range = type == kTypeInt ? "-999 to 9999" : "-9999999 to 99999999";
  return {{},
          "the " + type_name(type) + " value " + text +
              " does not fit: " + (type == kTypeInt ? "an int" : "a long") + " holds " +
              std::to_string(width_of(type)) + " bytes of decimal text (" + range + ")"};
}

}  // namespace

checked<stored_value> pack_integer(int32_t type, int64_t number) {
  std::string text = std::to_string(number);
  if (text.size() > width_of(type)) return does_not_fit(type, text);
  stored_value v{type, text};
  v.bytes.resize(width_of(type), '\0');
  return {v, {}};
}

checked<stored_value> pack_integer(int32_t type, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  bool decimal = !digits.empty() &&
                 digits.find_first_not_of("0123456789") == std::string_view::npos &&
                 (digits.size() == 1 || digits.front() != '0') && text != "-0";
  if (!decimal)
    return {{},
            quoted(text) +
                " is not a decimal integer (digits, a \"-\" before a negative one; no \"+\", "
                "leading zero or space)"};
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size())
    return does_not_fit(type, std::string(text));
  return pack_integer(type, number);
}

checked<stored_value> pack_list(const std::vector<std::string> &items) {
  stored_value v{kTypeList, {}};
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty())
      return {{},
              "list item " + std::to_string(i + 1) +
                  " is empty; the list layout cannot hold an empty item"};
    if (items[i].find('\0') != std::string::npos)
      return {{}, "list item " + std::to_string(i + 1) + " holds a NUL byte"};
    v.bytes += items[i];
    v.bytes.push_back('\0');
  }
  if (!items.empty()) v.bytes.push_back('\0');
  if (v.bytes.size() > kMaxValue)
    return {{},
            "the list takes " + std::to_string(v.bytes.size()) + " bytes; at most " +
                std::to_string(kMaxValue) + " are allowed"};
  return {v, {}};
}

decoded_value decode(const stored_value &value) {
  decoded_value d;
  d.kind = "raw";
  const std::string &b = value.bytes;
  switch (value.type) {
    case kTypeNone:
      if (b.empty()) d.kind = "none";
      break;
    case kTypeText:
      if (!b.empty() && b.back() == '\0' && b.find('\0') == b.size() - 1 &&
          well_formed_utf8(std::string_view(b).substr(0, b.size() - 1))) {
        d.kind = "text";
        d.text = b.substr(0, b.size() - 1);
      }
      break;
    case kTypeInt:
    case kTypeLong: {
      if (b.size() != width_of(value.type)) break;
      size_t nul = b.find('\0');
      std::string text = b.substr(0, nul);
      if (nul != std::string::npos && b.find_first_not_of('\0', nul) != std::string::npos) break;
      if (!canonical_integer(text, d.number)) break;
      d.kind = value.type == kTypeInt ? "int" : "long";
      d.text = text;
      break;
    }
    case kTypeList: {
      std::vector<std::string> items;
      size_t at = 0;
      if (!b.empty()) {
        if (b.size() < 2 || b[b.size() - 1] != '\0' || b[b.size() - 2] != '\0') break;
        while (at < b.size() - 1) {
          size_t nul = b.find('\0', at);
          if (nul == at) break;  // an empty item: not kvt's layout
          items.push_back(b.substr(at, nul - at));
          if (!well_formed_utf8(items.back())) return d;
          at = nul + 1;
        }
        if (at != b.size() - 1) break;
      }
      d.kind = "list";
      d.items = std::move(items);
      break;
    }
    default:
      break;
  }
  return d;
}

std::string type_name(int32_t type) {
  switch (type) {
    case kTypeNone:
      return "none";
    case kTypeInt:
      return "int";
    case kTypeLong:
      return "long";
    case kTypeText:
      return "text";
    case kTypeList:
      return "list";
    default:
      return "type " + std::to_string(type);
  }
}

bool well_formed_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    kvt::utf8::sequence q = sequence_at(text, i);
    // The decoder also takes modified UTF-8's forms: C0 80 and surrogates.
    if (q.length == 0 || (q.code >= 0xD800 && q.code <= 0xDFFF) || (q.code == 0 && q.length != 1))
      return false;
    i += q.length;
  }
  return true;
}

std::string escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(text.size());
  auto hex = [&](unsigned char b) {
    s += "\\x";
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  };
  for (size_t i = 0; i < text.size();) {
    kvt::utf8::sequence q = sequence_at(text, i);
    bool good =
        q.length > 0 && !(q.code >= 0xD800 && q.code <= 0xDFFF) && !(q.code == 0 && q.length != 1);
    if (!good) {  // each byte of a malformed sequence (or of a surrogate form)
      size_t n = q.length ? q.length : 1;
      for (size_t k = 0; k < n; ++k) hex(static_cast<unsigned char>(text[i + k]));
      i += n;
      continue;
    }
    char c = text[i];
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (is_control(q.code)) {
      for (size_t k = 0; k < q.length; ++k) hex(static_cast<unsigned char>(text[i + k]));
    } else {
      s.append(text.substr(i, q.length));
    }
    i += q.length;
  }
  return s;
}

std::string check_component(std::string_view c, bool creating) {
  if (c.empty()) return "an empty name component";
  if (c.size() > kMaxComponent)
    return "a name component of " + std::to_string(c.size()) + " bytes; at most " +
           std::to_string(kMaxComponent) + " are allowed";
  if (c.find('.') != std::string_view::npos) return "the name " + quoted(c) + " holds a \".\"";
  for (size_t i = 0; i < c.size();) {
    kvt::utf8::sequence q = sequence_at(c, i);
    if (q.length == 0) return "the name " + quoted(c) + " is not UTF-8 text";
    if (is_control(q.code)) return "the name " + quoted(c) + " holds a control character";
    if (creating && q.code >= 0xD800 && q.code <= 0xDFFF)
      return "the name " + quoted(c) +
             " holds a surrogate (CESU-8 or Java's modified UTF-8); new keys take UTF-8 only";
    i += q.length;
  }
  return {};
}

std::string check_full_name(std::string_view name, bool creating) {
  if (name.size() > kMaxName)
    return "the key name is " + std::to_string(name.size()) + " bytes long; at most " +
           std::to_string(kMaxName) + " are allowed";
  if (name != kTopLevel &&
      !(name.size() > kTopLevel.size() && name.substr(0, kTopLevel.size()) == kTopLevel &&
        name[kTopLevel.size()] == '.'))
    return quoted(name) + " is not below the top-level key " + std::string(kTopLevel) +
           " (kvt takes full names such as " + std::string(kTopLevel) + ".app.port)";
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string_view::npos) dot = name.size();
    std::string why = check_component(name.substr(at, dot - at), creating);
    if (!why.empty()) return "malformed key name " + quoted(name) + ": " + why;
    at = dot + 1;
  }
  return {};
}

std::string check_identity(std::string_view name, std::string_view what) {
  if (name.find('\0') != std::string_view::npos)
    return "the " + std::string(what) + " name holds a NUL byte";
  if (name.size() > kMaxIdentity)
    return "the " + std::string(what) + " name " + quoted(name) + " is " +
           std::to_string(name.size()) + " bytes long; at most " + std::to_string(kMaxIdentity) +
           " are allowed";
  return {};
}

std::string perm_letters(int32_t word) {
  static constexpr char kLetters[] = "rewcds";
  std::string s(6, '-');
  for (int i = 0; i < 6; ++i)
    if (word & (1 << i)) s[static_cast<size_t>(i)] = kLetters[i];
  if (word & ~63) s += "+" + std::to_string(word & ~63);
  return s;
}

std::optional<int32_t> parse_perm(std::string_view text) {
  static constexpr char kLetters[] = "rewcds";
  if (text.size() == 6 && text.find_first_not_of("rewcds-") == std::string_view::npos) {
    int32_t word = 0;
    for (size_t i = 0; i < 6; ++i) {
      if (text[i] == kLetters[i])
        word |= 1 << i;
      else if (text[i] != '-')
        return std::nullopt;
    }
    return word;
  }
  int32_t word = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), word);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || word < 0 ||
      word > 63)
    return std::nullopt;
  return word;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string s(hex.size() / 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    s[i] = static_cast<char>(hi * 16 + lo);
  }
  return s;
}

}  // namespace kvt
