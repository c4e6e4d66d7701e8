#include "kvt/write_tree.h"

#include <array>
#include <cstring>

#include "kvt/cli.h"
#include "kvt/progress.h"

namespace kvt {
namespace {

bool same_record(const sec_attr &a, const sec_attr &b) {
  return a.user_perm == b.user_perm && a.group_perm == b.group_perm &&
         a.other_perm == b.other_perm &&
         std::strncmp(a.user_name, b.user_name, sizeof a.user_name) == 0 &&
         std::strncmp(a.group_name, b.group_name, sizeof a.group_name) == 0;
}

sec_attr merged(const node_security &want, const sec_attr &base) {
  std::array<int32_t, 3> p = want.permissions.value_or(
      std::array<int32_t, 3>{base.user_perm, base.group_perm, base.other_perm});
  return make_sec_attr(want.user.value_or(user_of(base)), want.group.value_or(group_of(base)), p[0],
                       p[1], p[2]);
}

// Writes one node and its sub-tree: an existing key gets the value, a missing
// one is created with the process's own record and full rights (so that its
// sub-keys can be made below it); the node's security is applied once its
// sub-tree is written.
// parent: the handle of the key above (the top-level key for the top node);
// parent_made: it was made by this write, so nothing exists below it yet.
void write_node(const registry &r, const key_handle &parent, bool parent_made,
                const std::string &full, const node &n, write_plan &plan, progress &bar) {
  std::optional<key_handle> k;
  if (!parent_made) k = r.find(full);
  bool exists = k.has_value();
  (exists ? plan.updated : plan.created)++;
  plan.lines.push_back((exists ? "update " : "create ") + full);
  sec_attr base{};
  if (exists) {
    r.set_value(*k, n.value);
    base = r.security(*k);
  } else {
    base = make_sec_attr(r.own_user(), r.own_group(), 63, 63, 3);
    // The top node by its full name (with any missing keys above it), the
    // others by their name below the key just made.
    k.emplace(r.create(parent, parent_made ? n.name : full, base, &n.value));
  }
  bar.step();
  for (const node &c : n.children) write_node(r, *k, !exists, full + "." + c.name, c, plan, bar);
  if (!n.security.empty()) {
    sec_attr wanted = merged(n.security, base);
    if (!same_record(wanted, base)) r.set_security(*k, wanted);
  }
}

}  // namespace

write_plan write_tree(const registry &r, const node &top_node, const std::string &verb) {
  write_plan plan;
  key_handle top = r.open(std::string(kTopLevel));
  progress bar(verb, count_nodes(top_node));
  write_node(r, top, false, top_node.name, top_node, plan, bar);
  bar.finish();
  return plan;
}

void report_plan(const write_plan &plan, bool dry_run, bool as_json, const std::string &key) {
  if (as_json) {
    out_json(
        {{"key", key}, {"created", plan.created}, {"updated", plan.updated}, {"dry_run", dry_run}});
    return;
  }
  if (dry_run)
    for (const std::string &line : plan.lines) out_line(line);
}

}  // namespace kvt
