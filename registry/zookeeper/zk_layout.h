// Where the store's nodes are below the chroot (docs/zookeeper.md, Layout).
#ifndef KVT_REGISTRY_ZOOKEEPER_ZK_LAYOUT_H
#define KVT_REGISTRY_ZOOKEEPER_ZK_LAYOUT_H

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "registry/zookeeper/zk_codec.h"

namespace kvt::registry::zk::paths {

constexpr const char *kNextNode = "/%-next";   // the next free block of ids
constexpr const char *kKeysDir = "/%-k";       // the key nodes, /%-k/<id>
constexpr const char *kTrashDir = "/%-trash";  // sub-trees to reclaim
// Ephemeral locks of the nodes an open call scope will write, named by the
// escaped node path: every other write asserts that they are absent.
constexpr const char *kLockDir = "/%-locks";
// The change journal: below kJournalDir one generation node, whose data is
// the seq up to which entries were trimmed and whose children are the
// entries, sequential nodes e<10 digits> (the servers' counter of the
// generation node's children, so increasing in commit order; deletes count
// too, so not contiguous). An entry's data: kind, path, new path, writer.
constexpr const char *kJournalDir = "/%-j";
constexpr const char *kJournalGen = "/%-j/0";
constexpr const char *kJournalEntry = "/%-j/0/e";  // as created: the servers add the digits
// The node whose entries are the top-level keys; never a key's id.
constexpr uint64_t kRootId = 0;

inline std::string key_node_path(uint64_t id) {
  char buf[32] = "/%-k/";  // made on every look-up of a key: no temporaries
  auto end = std::to_chars(buf + 5, buf + sizeof buf, id).ptr;
  return std::string(buf, end);
}
// The entry of the sub-key name below the key parent.
inline std::string entry_path(uint64_t parent, std::string_view name) {
  std::string out = key_node_path(parent);
  out.push_back('/');
  out += escape(name);
  return out;
}
// The entry of the journal whose counter value is n.
inline std::string journal_entry_path(int64_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(n));
  return std::string(kJournalEntry) + digits;
}
inline std::string lock_path(const std::string &zpath) {
  return std::string(kLockDir) + "/" + escape(zpath);
}
// The id an entry's data (or a node's name) gives, or nothing.
inline std::optional<uint64_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace kvt::registry::zk::paths

#endif
