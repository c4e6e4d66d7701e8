// The JSON document of kvt export and import: a sub-tree with its values,
// owners and permission words. parse_document is a pure function (no
// registry, no I/O), so that it can be driven by a fuzzer.
//
//   {"key": "SYSTEM.app", "type": "text", "value": "blue",
//    "user": "root", "group": "root",
//    "permissions": {"user": 63, "group": 63, "other": 3},
//    "children": [{"name": "port", "type": "int", "value": 7100, ...}]}
//
// type is none (no value field), text ("value": a string), int and long
// ("value": a number), list ("values": strings), or raw ("datatype": the
// stored data type, "hex": the stored bytes) for a value in none of those
// layouts. The top node carries the full "key", every child its "name".
#ifndef KVT_TOOLS_KVT_DOCUMENT_H
#define KVT_TOOLS_KVT_DOCUMENT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvt/value.h"

namespace kvt {

// A key's security as a document gives it; each part may be absent in a
// hand-written document, an export always has all of them.
struct node_security {
  std::optional<std::string> user;
  std::optional<std::string> group;
  std::optional<std::array<int32_t, 3>> permissions;  // user, group, other
  bool empty() const { return !user && !group && !permissions; }
};

struct node {
  std::string name;  // the full name at the top, one component below
  stored_value value;
  node_security security;
  std::vector<node> children;  // in byte order of their names
  bool cut = false;            // it has sub-keys that were not read (a depth limit)
  // Read from the registry: PRKVT_TREE_NO_READ (value and security
  // missing), PRKVT_TREE_NO_ENUMERATE (sub-keys missing); an export marks
  // them ("withheld"), and such a document is no import's.
  int withheld = 0;
};

struct document {
  node top;      // top.name is the full key name
  size_t count;  // keys in the document
};

// Parses and validates a whole document. into, when given, replaces the top
// node's "key" (which may then be absent). Every name, value and security
// word is checked as the registry would take it; the first fault found is the
// error, naming the key where it was found.
checked<document> parse_document(std::string_view text,
                                 const std::optional<std::string> &into = std::nullopt);

// The JSON of one node without its children (what get --json and stat show),
// and the whole document as export writes it (indented, a newline at the end).
// A node cut off by a depth limit carries "cut": true (which import refuses);
// a name that is not well-formed UTF-8 is given escaped, its bytes in
// "name_hex" ("key_hex" at the top).
std::string render_node(const node &n);
std::string render_document(const node &top);

}  // namespace kvt

#endif
