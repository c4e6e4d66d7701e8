#include "kvt/value.h"

#include <charconv>
#include <cstring>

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

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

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

checked<stored_value> pack_integer(int32_t type, int64_t number) {
  std::string text = std::to_string(number);
  size_t width = width_of(type);
  if (text.size() > width) {
    const char *range = type == kTypeInt ? "-999 to 9999" : "-9999999 to 99999999";
    return {{},
            "the " + type_name(type) + " value " + text +
                " does not fit: " + (type == kTypeInt ? "an int" : "a long") + " holds " +
                std::to_string(width) + " bytes of decimal text (" + range + ")"};
  }
  stored_value v{type, text};
  v.bytes.resize(width, '\0');
  return {v, {}};
}

checked<stored_value> pack_integer(int32_t type, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return {{}, quoted(text) + " is not an integer"};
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
          valid_utf8(std::string_view(b).substr(0, b.size() - 1))) {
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
          if (!valid_utf8(items.back())) return d;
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

std::string check_component(std::string_view c) {
  if (c.empty()) return "an empty name component";
  if (c.size() > kMaxComponent)
    return "a name component of " + std::to_string(c.size()) + " bytes; at most " +
           std::to_string(kMaxComponent) + " are allowed";
  if (c.find('.') != std::string_view::npos) return "the name " + quoted(c) + " holds a \".\"";
  for (size_t i = 0; i < c.size();) {
    auto b = static_cast<unsigned char>(c[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > c.size()) return "the name " + quoted(c) + " is not UTF-8 text";
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto cont = static_cast<unsigned char>(c[i + k]);
      if ((cont & 0xC0) != 0x80) return "the name " + quoted(c) + " is not UTF-8 text";
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return "the name " + quoted(c) + " holds a control character";
    i += n;
  }
  return {};
}

std::string check_full_name(std::string_view name) {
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
    std::string why = check_component(name.substr(at, dot - at));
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
