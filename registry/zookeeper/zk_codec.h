// How keys become znodes: the reversible escaping of name components, the
// data of a key's node (one layout, its fields at named offsets), and the
// exact size of a request on the wire, so that one that the server would
// drop is refused before it is sent.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_CODEC_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_CODEC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prkvt.h"

namespace kvt::registry::zk {

// Every byte outside 0x21..0x7E, and '/' and '%', becomes %XX (upper-case
// hex); the rest stays. The result is never "." or ".." (a key component
// cannot be one) and never begins with "%-", which the store's own nodes use.
std::string escape(std::string_view component);
// The component back, or nothing for a name that escape does not make.
std::optional<std::string> unescape(std::string_view node);

// The data of a key's node /%-k/<id>. Its sub-keys are the node's children,
// one per sub-key, named by the escaped name, their data the sub-key's id.
struct key_data {
  uint64_t id = 0;
  uint64_t parent = 0;  // 0: a top-level key
  // Unlinked from its parent's entries (a deleted sub-tree's top, before it
  // is reclaimed): no path leads to it.
  bool detached = false;
  std::string name;  // the last component, unescaped
  sec_attr security{};
  bool has_value = false;
  int32_t type = 0;
  std::string value;
};

// The fields of key_data at fixed offsets, then the variable part: user
// name, group name (a length byte each), key name (two length bytes), value.
namespace key_layout {
constexpr char kMagic[4] = {'K', 'V', 'Z', '2'};
constexpr size_t kMagicAt = 0;
constexpr size_t kFlagsAt = 4;  // bit 0: has a value; bit 1: detached
constexpr size_t kTypeAt = 5;
constexpr size_t kLengthAt = 9;  // of the value
constexpr size_t kIdAt = 13;
constexpr size_t kParentAt = 21;
constexpr size_t kUserPermAt = 29;
constexpr size_t kGroupPermAt = 33;
constexpr size_t kOtherPermAt = 37;
constexpr size_t kNamesAt = 41;
constexpr uint8_t kHasValue = 1;
constexpr uint8_t kDetached = 2;
}  // namespace key_layout

std::string encode_key(const key_data &k);
// False when data is not a key's node. The value is taken only when asked.
bool decode_key(std::string_view data, key_data *out, bool with_value);
// The same with the value, taken from data's own bytes (no second copy of a
// large value).
bool decode_key(std::string &&data, key_data *out);
// The record without its value (what a read that takes no value relies
// on): the data with the value and its length left out.
std::string key_shape(std::string_view data);

// A key's node of the first layout (one znode per key at its escaped path),
// read only by the migration: its fields at fixed offsets, then user name
// and group name (a length byte each) and the value.
namespace key_layout_v1 {
constexpr char kMagic[4] = {'K', 'V', 'Z', '1'};
constexpr size_t kMagicAt = 0;
constexpr size_t kHasValueAt = 4;  // one byte, non-zero: has a value
constexpr size_t kTypeAt = 5;
constexpr size_t kLengthAt = 9;  // of the value
constexpr size_t kIdAt = 13;
constexpr size_t kUserPermAt = 21;
constexpr size_t kGroupPermAt = 25;
constexpr size_t kOtherPermAt = 29;
constexpr size_t kNamesAt = 33;
}  // namespace key_layout_v1
bool decode_key_v1(std::string_view data, key_data *out);

// The largest request the server accepts (its jute.maxbuffer default).
constexpr size_t kMaxRequest = 1048575;

// One operation of a multi, its path as the server sees it (chroot included).
struct op_size {
  enum kind { create, set, remove, check } what;
  size_t path_length;
  size_t data_length = 0;  // create and set
};

// Bytes of one ACL vector on the wire, for entries of (scheme, id).
size_t acl_size(const std::vector<std::pair<std::string, std::string>> &entries);
// Bytes of a multi request of ops, each create carrying an ACL of acl bytes.
size_t multi_size(const std::vector<op_size> &ops, size_t acl);

}  // namespace kvt::registry::zk

#endif
