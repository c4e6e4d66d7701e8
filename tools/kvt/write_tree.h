// Writing a sub-tree of a document (import) or of a copy (cp): values,
// owners and permission words, missing keys created, in one call scope.
#ifndef KVT_TOOLS_KVT_WRITE_TREE_H
#define KVT_TOOLS_KVT_WRITE_TREE_H

#include <string>
#include <vector>

#include "kvt/document.h"
#include "kvt/registry.h"

namespace kvt {

struct write_plan {
  size_t created = 0, updated = 0;
  std::vector<std::string> lines;  // "create KEY", "update KEY", in the order written
};

// Writes top_node (named by its full name) and its sub-tree, in the call
// scope the caller opened (abandoned for a dry run). verb names the work on
// the progress bar.
write_plan write_tree(const registry &r, const node &top_node, const std::string &verb);

// The plan as the command's output: its lines, or one JSON object.
void report_plan(const write_plan &plan, bool dry_run, bool as_json, const std::string &key);

}  // namespace kvt

#endif
