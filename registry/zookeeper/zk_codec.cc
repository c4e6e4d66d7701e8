/*
 * Turns name components into znode names and back, key records into byte strings and back, and
 * counts the bytes of a multi request. The functions keep no state between calls. Encoder and
 * decoders share the little-endian helpers and must agree with the layout offsets in the header,
 * because encode_key just appends its fields in that order. Decoding checks lengths before it
 * reads the variable part and wants the value to end exactly where the data does.
 */
#include "registry/zookeeper/zk_codec.h"

#include <cstring>

namespace kvt::registry::zk {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Lower-case digits give -1 like any other character, so "%2f" is refused and "%2F" stays the one
// spelling of a slash.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '/' would split the znode path and '%' starts an escape, so neither may stand for itself.
bool kept(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '/' && c != '%'; }

}  // namespace

std::string escape(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    // Unsigned first: as a negative char, a byte such as 0xC3 would index kHex out of range below;
    // this way it becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view node) {
  std::string out;
  out.reserve(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    auto c = static_cast<unsigned char>(node[i]);
    if (c != '%') {
      if (!kept(c)) return std::nullopt;
      out.push_back(node[i]);
      continue;
    }
    // The '%' and its two digits must all be there, else the reads below would pass the end.
    if (node.size() - i < 3) return std::nullopt;
    int hi = hex_value(node[i + 1]), lo = hex_value(node[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto decoded = static_cast<unsigned char>(hi * 16 + lo);
    // "%41" gives 'A', which escape leaves bare, so it is refused; "%2F" gives '/' and passes.
    // Thus no two node names unescape to the same component.
    if (kept(decoded)) return std::nullopt;  // not how escape writes it
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

namespace {

// Lowest byte first: 0x1234 in two bytes is 34 12. Bits of v beyond the given bytes are dropped.
void put_le(std::string &out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Does no bounds check: the caller must know that at + bytes lies within the data. The unsigned
// cast keeps a byte above 0x7F from spreading its sign over v.
uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}
// The bound covers a name that fills all 64 bytes without a terminator.
std::string_view name_of(const char (&field)[64]) { return {field, strnlen(field, 64)}; }

// The two security names from at; false when they do not fit.
bool get_names(std::string_view d, size_t *at, sec_attr *sec) {
  for (char *field : {sec->user_name, sec->group_name}) {
    if (*at >= d.size()) return false;
    size_t len = static_cast<unsigned char>(d[(*at)++]);
    // At most 63, which leaves the 64-byte field room for the terminator written below.
    if (len > 63 || *at + len > d.size()) return false;
    std::memcpy(field, d.data() + *at, len);
    field[len] = '\0';
    *at += len;
  }
  return true;
}

}  // namespace

// Without a value, type and length are written as 0 whatever k holds, so leftovers in those
// members do not change the record.
std::string encode_key(const key_data &k) {
  using namespace key_layout;
  std::string out(kMagic, 4);
  out.push_back(static_cast<char>((k.has_value ? kHasValue : 0) | (k.detached ? kDetached : 0)));
  put_le(out, static_cast<uint32_t>(k.has_value ? k.type : 0), 4);
  put_le(out, k.has_value ? k.value.size() : 0, 4);
  put_le(out, k.id, 8);
  put_le(out, k.parent, 8);
  put_le(out, static_cast<uint32_t>(k.security.user_perm), 4);
  put_le(out, static_cast<uint32_t>(k.security.group_perm), 4);
  put_le(out, static_cast<uint32_t>(k.security.other_perm), 4);
  for (auto name : {name_of(k.security.user_name), name_of(k.security.group_name)}) {
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  put_le(out, k.name.size(), 2);
  out.append(k.name);
  if (k.has_value) out.append(k.value);
  return out;
}

// Fills k as it goes: after false, some of its fields may already be overwritten.
bool decode_key(std::string_view d, key_data *k, bool with_value) {
  using namespace key_layout;
  // The 4 are the least the variable part takes: one length byte for each security name and two
  // for the key name. Past this check the fixed-offset reads need no check of their own.
  if (d.size() < kNamesAt + 4 || std::memcmp(d.data() + kMagicAt, kMagic, 4) != 0) return false;
  auto flags = static_cast<uint8_t>(d[kFlagsAt]);
  k->has_value = flags & kHasValue;
  k->detached = flags & kDetached;
  k->type = static_cast<int32_t>(get_le(d, kTypeAt, 4));
  uint64_t length = get_le(d, kLengthAt, 4);
  k->id = get_le(d, kIdAt, 8);
  k->parent = get_le(d, kParentAt, 8);
  k->security.user_perm = static_cast<int32_t>(get_le(d, kUserPermAt, 4));
  k->security.group_perm = static_cast<int32_t>(get_le(d, kGroupPermAt, 4));
  k->security.other_perm = static_cast<int32_t>(get_le(d, kOtherPermAt, 4));
  size_t at = kNamesAt;
  if (!get_names(d, &at, &k->security) || at + 2 > d.size()) return false;
  size_t name_length = get_le(d, at, 2);
  at += 2;
  if (at + name_length > d.size()) return false;
  k->name.assign(d.data() + at, name_length);
  at += name_length;
  // Both missing and surplus bytes fail here. The move overload relies on it when it takes the
  // value from the end.
  if (d.size() - at != length) return false;
  if (with_value)
    k->value.assign(d.data() + at, length);
  else
    k->value.clear();
  return true;
}

bool decode_key(std::string &&d, key_data *k) {
  if (!decode_key(std::string_view(d), k, false)) return false;
  // Checked above: the value is the data's last bytes, of the length told.
  size_t length = get_le(d, key_layout::kLengthAt, 4);
  // The length is read before this move, which gives up d's content. The erase then shifts the
  // value to the front of the same buffer: of 1000 bytes with length 900, the first 100 go.
  k->value = std::move(d);
  k->value.erase(0, k->value.size() - length);
  return true;
}

// Two records that differ just in value bytes or value length give the same shape, while a changed
// type or permission still shows. Data that does not decode comes back whole, so any change in it
// shows.
std::string key_shape(std::string_view d) {
  key_data k;
  if (!decode_key(d, &k, false)) return std::string(d);
  return encode_key(k);  // the value left out: its length reads 0
}

// This layout has no parent, detached flag or key name; those members of k keep what they held.
bool decode_key_v1(std::string_view d, key_data *k) {
  using namespace key_layout_v1;
  // The names' two length bytes at least.
  if (d.size() < kNamesAt + 2 || std::memcmp(d.data() + kMagicAt, kMagic, 4) != 0) return false;
  k->has_value = d[kHasValueAt] != 0;
  k->type = static_cast<int32_t>(get_le(d, kTypeAt, 4));
  uint64_t length = get_le(d, kLengthAt, 4);
  k->id = get_le(d, kIdAt, 8);
  k->security.user_perm = static_cast<int32_t>(get_le(d, kUserPermAt, 4));
  k->security.group_perm = static_cast<int32_t>(get_le(d, kGroupPermAt, 4));
  k->security.other_perm = static_cast<int32_t>(get_le(d, kOtherPermAt, 4));
  size_t at = kNamesAt;
  if (!get_names(d, &at, &k->security) || d.size() - at != length) return false;
  k->value.assign(d.data() + at, length);
  return true;
}

// Four bytes count the entries; each has four for permissions and a four-byte length before each
// string. One entry of "digest" with a 32-byte id takes 4 + 4 + 4 + 6 + 4 + 32 = 54.
size_t acl_size(const std::vector<std::pair<std::string, std::string>> &entries) {
  size_t n = 4;
  for (const auto &[scheme, id] : entries) n += 4 + 4 + scheme.size() + 4 + id.size();
  return n;
}

// A single check of a 10-byte path takes 17 + 9 + 4 + 10 + 4 = 44 bytes. Strings and data each
// carry a four-byte length.
size_t multi_size(const std::vector<op_size> &ops, size_t acl) {
  size_t n = 8 + 9;  // request header; the multi's closing header
  for (const auto &op : ops) {
    n += 9 + 4 + op.path_length;  // the op's own header; the path
    switch (op.what) {
      case op_size::create:
        n += 4 + op.data_length + acl + 4;  // data, ACL, flags
        break;
      case op_size::set:
        n += 4 + op.data_length + 4;  // data, version
        break;
      case op_size::remove:
      case op_size::check:
        n += 4;  // version
        break;
    }
  }
  return n;
}

}  // namespace kvt::registry::zk
