// The stored layout of kvt's value types, as the natives write them, and the
// checks kvt applies to names and security words before anything is written.
// Pure functions: no registry, no I/O.
#ifndef KVT_TOOLS_KVT_VALUE_H
#define KVT_TOOLS_KVT_VALUE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prkvt.h"

namespace kvt {

// Data types of a stored value.
enum : int32_t {
  kTypeNone = 0,  // a key without a value
  kTypeInt = 1,   // decimal text in 4 bytes, zero-padded
  kTypeLong = 2,  // decimal text in 8 bytes, zero-padded
  kTypeText = 3,  // text and its NUL
  kTypeList = 5   // NUL-terminated strings, one more NUL after the last
};

inline constexpr std::string_view kTopLevel = "SYSTEM";
inline constexpr size_t kMaxName = PRKVT_MAX_NAME;
inline constexpr size_t kMaxComponent = PRKVT_MAX_COMPONENT;
inline constexpr size_t kMaxValue = PRKVT_MAX_VALUE;  // bytes, a text's NUL included
inline constexpr size_t kMaxIdentity = sizeof(sec_attr{}.user_name) - 1;  // of an owner name

// A value as the client stores it: its data type and its bytes.
struct stored_value {
  int32_t type = kTypeNone;
  std::string bytes;
  bool operator==(const stored_value &) const = default;
};

// Outcome of a packing or a check: the value, or the reason it was refused.
template <typename T>
struct checked {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

checked<stored_value> pack_text(std::string_view text);
// An integer of the given data type (kTypeInt or kTypeLong), given as text
// ("-12") or as a number; its decimal text must fit the type's width.
checked<stored_value> pack_integer(int32_t type, std::string_view text);
checked<stored_value> pack_integer(int32_t type, int64_t number);
checked<stored_value> pack_list(const std::vector<std::string> &items);

// What a stored value reads as, when it is in one of kvt's layouts exactly
// (packing the result again gives the same bytes); otherwise kind is "raw".
struct decoded_value {
  std::string kind;                // none, text, int, long, list, raw
  std::string text;                // text; the decimal text of int and long
  int64_t number = 0;              // int and long
  std::vector<std::string> items;  // list
};
decoded_value decode(const stored_value &value);

// The name of a data type for people: none, int, long, text, list, or "type N".
std::string type_name(int32_t type);

// Well-formed UTF-8: no overlong form, no surrogate (the CESU-8 spelling of
// a character beyond U+FFFF included), no C0 80, nothing past U+10FFFF.
bool well_formed_utf8(std::string_view text);
// Text for a terminal or a one-line message: "\\" for a backslash, \n \t \r,
// \xHH for the bytes of other control characters and of what is not
// well-formed UTF-8; the rest as it is.
std::string escaped(std::string_view text);

// Checks one name component: 1..255 bytes of UTF-8 without control
// characters and without a ".". The surrogate forms that the client takes
// for existing keys pass, unless the name is for a key to be created.
// Empty error when it is fine.
std::string check_component(std::string_view component, bool creating = false);
// Checks a full key name: at most 264 bytes, well-formed components, and the
// top-level key or a name below it.
std::string check_full_name(std::string_view name, bool creating = false);
// A user or group name: at most 63 bytes, no NUL.
std::string check_identity(std::string_view name, std::string_view what);

// Permission words as letters r e w c d s (read, enumerate, write, create,
// delete, change security), "-" for a missing bit; and back.
std::string perm_letters(int32_t word);
std::optional<int32_t> parse_perm(std::string_view text);  // 0..63 or six letters

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace kvt

#endif
