// How keys become znodes: the reversible escaping of name components, and
// the exact size of a request on the wire, so that one that the server would
// drop is refused before it is sent.
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_CODEC_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_CODEC_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::registry::zk {

// Every byte outside 0x21..0x7E, and '/' and '%', becomes %XX (upper-case
// hex); the rest stays. The result is never "." or ".." (a key component
// cannot be one) and never begins with "%-", which the store's own nodes use.
std::string escape(std::string_view component);
// The component back, or nothing for a name that escape does not make.
std::optional<std::string> unescape(std::string_view node);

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
