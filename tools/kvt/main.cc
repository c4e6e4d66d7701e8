// kvt: the operator's command for the registry, over the client's C API.
// Exit status: 0 success, 1 a key that does not exist (or exists answering
// no), 2 a usage error, 3 a registry or output failure.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kvt/document.h"
#include "kvt/progress.h"
#include "kvt/registry.h"
#include "kvt/value.h"

namespace kvt {
namespace {

using json = nlohmann::ordered_json;

enum exit_status { kOk = 0, kMissing = 1, kUsage = 2, kFailure = 3 };

// A sub-tree larger than this asks (on a terminal) or needs --force.
constexpr size_t kHandful = 10;

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard output through stdio; a failed write is noticed at the end.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void out_line(std::string_view text) {
  out(text);
  out("\n");
}
void out_json(const json &j) { out_line(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

void check_name(const std::string &name) {
  std::string why = check_full_name(name);
  if (!why.empty()) throw usage_error(why);
}

std::string parent_of(const std::string &name) { return name.substr(0, name.rfind('.')); }
std::string last_of(const std::string &name) { return name.substr(name.rfind('.') + 1); }
bool below(const std::string &name, const std::string &top) {
  return name.size() > top.size() && name.compare(0, top.size(), top) == 0 &&
         name[top.size()] == '.';
}

std::string read_input(const std::string &path) {
  std::string data;
  FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) throw usage_error("cannot read " + path + ": " + std::strerror(errno));
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    data.append(buffer, n);
    if (data.size() > 64 * kMaxValue) break;
  }
  bool bad = std::ferror(f);
  int error = errno;
  if (f != stdin) std::fclose(f);
  if (bad)
    throw usage_error("cannot read " + (path == "-" ? std::string("standard input") : path) + ": " +
                      std::strerror(error));
  return data;
}

// --- security types, as the natives define them --------------------------

const std::map<std::string, int> kSecurityTypes = {{"USER_OWNED", 1},    {"INHERITED", 2},
                                                   {"PROCESS_OWNED", 3}, {"PROCESS_GROUP_OWNED", 4},
                                                   {"OPEN", 5},          {"PRESERVED", 6}};

struct creation {
  std::string security = "PROCESS_OWNED";
  std::string user, group;
};

// The record of a new key: the natives' words and owners for the type, the
// given user and group on top.
sec_attr requested_record(const registry &r, const std::string &name, const creation &c) {
  int type = kSecurityTypes.at(c.security);
  std::string user = r.own_user(), group = r.own_group();
  int32_t u = 63, g = 63, o = 3;
  if (type == 1) {
    if (c.user.empty()) throw usage_error("security type USER_OWNED needs --user");
    user.clear();
    group.clear();
    g = 52;
  } else if (type == 5) {
    user.clear();
    group.clear();
    o = 63;
  } else if (type == 2) {
    std::string parent = parent_of(name);
    std::optional<key_handle> k;
    while (!(k = r.find(parent))) parent = parent_of(parent);
    sec_attr s = r.security(*k);
    u = s.user_perm;
    g = s.group_perm;
    o = s.other_perm == 63 ? 3 : s.other_perm;
    group.assign(s.group_name, strnlen(s.group_name, sizeof s.group_name));
  }
  if (!c.user.empty()) user = c.user;
  if (!c.group.empty()) group = c.group;
  return make_sec_attr(user, group, u, g, o);
}

std::string record_group(const sec_attr &s) {
  return std::string(s.group_name, strnlen(s.group_name, sizeof s.group_name));
}

// Creates a key (and any missing keys above it) with the requested record:
// directly when its group is the process's, otherwise first with the
// process's own user and group and the requested record applied afterwards.
void create_secured(const registry &r, const std::string &name, const sec_attr &wanted,
                    const stored_value *value) {
  key_handle top = r.open(std::string(kTopLevel));
  if (record_group(wanted) == r.own_group()) {
    r.create(top, name, wanted, value);
    return;
  }
  sec_attr own = make_sec_attr(r.own_user(), r.own_group(), wanted.user_perm, wanted.group_perm,
                               wanted.other_perm);
  key_handle k = r.create(top, name, own, value);
  r.set_security(k, wanted);
}

void check_creation(const creation &c) {
  for (const auto *n : {&c.user, &c.group}) {
    std::string why = check_identity(*n, n == &c.user ? "user" : "group");
    if (!why.empty()) throw usage_error(why);
  }
}

// --- writing a tree (import and cp) ---------------------------------------

struct write_plan {
  size_t created = 0, updated = 0;
  std::vector<std::string> lines;  // for --dry-run
};

bool same_record(const sec_attr &a, const sec_attr &b) {
  return a.user_perm == b.user_perm && a.group_perm == b.group_perm &&
         a.other_perm == b.other_perm &&
         std::strncmp(a.user_name, b.user_name, sizeof a.user_name) == 0 &&
         std::strncmp(a.group_name, b.group_name, sizeof a.group_name) == 0;
}

sec_attr merged(const node_security &want, const sec_attr &base) {
  std::array<int32_t, 3> p = want.permissions.value_or(
      std::array<int32_t, 3>{base.user_perm, base.group_perm, base.other_perm});
  return make_sec_attr(
      want.user.value_or(std::string(base.user_name, strnlen(base.user_name, 64))),
      want.group.value_or(std::string(base.group_name, strnlen(base.group_name, 64))), p[0], p[1],
      p[2]);
}

// Writes one node and its sub-tree: an existing key gets the value, a missing
// one is created with the process's own record and full rights (so that its
// sub-keys can be made below it); the node's security is applied once its
// sub-tree is written.
// parent: the handle of the key above (the top-level key for the top node);
// parent_made: it was made by this write, so nothing exists below it yet.
void write_node(const registry &r, const key_handle &parent, bool parent_made,
                const std::string &full, const node &n, write_plan &plan, progress &bar,
                bool dry_run) {
  std::optional<key_handle> k;
  if (!parent_made) k = r.find(full);
  bool exists = k.has_value();
  (exists ? plan.updated : plan.created)++;
  if (dry_run) {
    plan.lines.push_back((exists ? "update " : "create ") + full);
    if (exists)
      for (const node &c : n.children)
        write_node(r, parent, false, full + "." + c.name, c, plan, bar, true);
    else
      for (const node &c : n.children) {
        // Nothing below a key to be created exists yet.
        std::vector<std::pair<std::string, const node *>> stack{{full + "." + c.name, &c}};
        while (!stack.empty()) {
          auto [name, m] = stack.back();
          stack.pop_back();
          plan.created++;
          plan.lines.push_back("create " + name);
          for (auto it = m->children.rbegin(); it != m->children.rend(); ++it)
            stack.emplace_back(name + "." + it->name, &*it);
        }
      }
    return;
  }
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
  for (const node &c : n.children)
    write_node(r, *k, !exists, full + "." + c.name, c, plan, bar, false);
  if (!n.security.empty()) {
    sec_attr wanted = merged(n.security, base);
    if (!same_record(wanted, base)) r.set_security(*k, wanted);
  }
}

write_plan write_tree(const registry &r, const node &top_node, const std::string &verb,
                      bool dry_run) {
  write_plan plan;
  key_handle top = r.open(std::string(kTopLevel));
  progress bar(verb, dry_run ? 0 : count_nodes(top_node));
  if (dry_run) {
    write_node(r, top, false, top_node.name, top_node, plan, bar, true);
    return plan;
  }
  r.in_one_scope([&] { write_node(r, top, false, top_node.name, top_node, plan, bar, false); });
  bar.finish();
  return plan;
}

void report_plan(const write_plan &plan, bool dry_run, bool as_json, const std::string &key) {
  if (as_json) {
    out_json(
        {{"key", key}, {"created", plan.created}, {"updated", plan.updated}, {"dry_run", dry_run}});
    return;
  }
  for (const std::string &line : plan.lines) out_line(line);
}

// --- reading ----------------------------------------------------------------

node read_with_bar(const registry &r, const std::string &name, read_options o) {
  progress bar("read", 0);
  o.on_key = [&] { bar.step(); };
  // Outside a call scope: a scope would hold off every writer while a large
  // sub-tree is read.
  node n = read_subtree(r, name, o);
  bar.finish();
  return n;
}

std::string show_value(const stored_value &v) {
  decoded_value d = decode(v);
  if (d.kind == "none") return {};
  if (d.kind == "text" || d.kind == "int" || d.kind == "long") return d.text;
  if (d.kind == "list") {
    std::string s = "[";
    for (size_t i = 0; i < d.items.size(); ++i) s += (i ? ", " : "") + d.items[i];
    return s + "]";
  }
  return "<" + type_name(v.type) + ", " + std::to_string(v.bytes.size()) + " bytes>";
}

std::string kind_of(const stored_value &v) {
  decoded_value d = decode(v);
  return d.kind == "raw" ? type_name(v.type) + " (raw)" : d.kind;
}

std::string perms_text(const std::array<int32_t, 3> &p) {
  return std::to_string(p[0]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[2]) + " " +
         perm_letters(p[0]) + "/" + perm_letters(p[1]) + "/" + perm_letters(p[2]);
}

struct tree_options {
  bool values = false, owners = false, perms = false;
};

std::string tree_details(const node &n, const tree_options &o) {
  std::string s;
  if (o.values && n.value.type != kTypeNone) s += " = " + show_value(n.value);
  if (o.owners)
    s += "  [" + n.security.user.value_or("") + ":" + n.security.group.value_or("") + "]";
  if (o.perms && n.security.permissions) s += "  " + perms_text(*n.security.permissions);
  return s;
}

void draw(const node &n, const std::string &indent, const tree_options &o) {
  for (size_t i = 0; i < n.children.size(); ++i) {
    bool last = i + 1 == n.children.size();
    const node &c = n.children[i];
    out_line(indent + (last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ") + c.name +
             tree_details(c, o));
    draw(c, indent + (last ? "    " : "\u2502   "), o);
  }
}

void list_recursive(const node &n, const std::string &full, std::vector<std::string> &names) {
  for (const node &c : n.children) {
    std::string name = full + "." + c.name;
    names.push_back(name);
    list_recursive(c, name, names);
  }
}

// --- the command line ---------------------------------------------------------

struct options {
  std::string registry_file;
  bool as_json = false;
  std::string key, second, value_file, type = "text", perms, owner;
  std::vector<std::string> values;
  creation create;
  bool recursive = false, force = false, dry_run = false, raw = false;
  bool values_flag = false, owners = false, perms_flag = false;
  int depth = -1;
  std::string output, into;
};

bool confirm(const std::string &question) {
  if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  std::fprintf(stderr, "kvt: %s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

int cmd_get(const registry &r, const options &o) {
  check_name(o.key);
  key_handle k = r.open(o.key);
  node n;
  n.name = o.key;
  n.value = r.value(k);
  if (o.as_json) {
    out_line(render_node(n));
    return kOk;
  }
  decoded_value d = decode(n.value);
  if (o.raw) {
    std::string_view b = n.value.bytes;
    if (d.kind == "text") b.remove_suffix(1);
    out(b);
  } else if (d.kind == "text" || d.kind == "int" || d.kind == "long") {
    out_line(d.text);
  } else if (d.kind == "list") {
    for (const std::string &item : d.items) out_line(item);
  } else if (d.kind == "raw" && n.value.type >= kTypeInt && n.value.type <= kTypeText) {
    // Text in another layout: read as the natives read it, up to its NUL.
    out_line(n.value.bytes.substr(0, n.value.bytes.find('\0')));
  } else if (d.kind == "raw") {
    out(n.value.bytes);
  }
  return kOk;
}

stored_value value_to_set(const options &o) {
  std::vector<std::string> values = o.values;
  bool from_input = !o.value_file.empty() || (values.size() == 1 && values[0] == "-");
  if (!o.value_file.empty() && !values.empty())
    throw usage_error("give the value either as arguments or with --file, not both");
  if (!from_input && values.empty()) throw usage_error("set needs a VALUE (or - or --file FILE)");
  std::string input;
  if (from_input) input = read_input(o.value_file.empty() ? "-" : o.value_file);
  auto take = [](checked<stored_value> v) {
    if (!v) throw usage_error(v.error);
    return *v.value;
  };
  if (o.type == "list") {
    if (from_input) {
      values.clear();
      std::istringstream lines(input);
      for (std::string line; std::getline(lines, line);) values.push_back(line);
    }
    return take(pack_list(values));
  }
  if (!from_input && values.size() != 1)
    throw usage_error("a " + o.type + " value is one VALUE; use --type list for several");
  if (o.type == "text") return take(pack_text(from_input ? input : values[0]));
  std::string text = from_input ? input : values[0];
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return take(pack_integer(o.type == "int" ? kTypeInt : kTypeLong, text));
}

int cmd_set(const registry &r, const options &o) {
  check_name(o.key);
  check_creation(o.create);
  stored_value v = value_to_set(o);
  if (std::optional<key_handle> k = r.find(o.key)) {
    r.set_value(*k, v);
  } else {
    if (o.key == kTopLevel) throw usage_error("the top-level key cannot be created");
    create_secured(r, o.key, requested_record(r, o.key, o.create), &v);
  }
  if (o.as_json) out_json({{"key", o.key}, {"written", true}});
  return kOk;
}

int cmd_ls(const registry &r, const options &o) {
  check_name(o.key);
  std::vector<std::string> names;
  if (o.recursive) {
    node n = read_with_bar(r, o.key, {false, false, -1, {}});
    list_recursive(n, o.key, names);
  } else {
    names = r.children(r.open(o.key));
  }
  if (o.as_json) {
    out_json(names);
  } else {
    for (const std::string &n : names) out_line(n);
  }
  return kOk;
}

int cmd_tree(const registry &r, const options &o) {
  check_name(o.key);
  if (o.depth < -1) throw usage_error("--depth takes a number of levels, 0 or more");
  bool security = o.owners || o.perms_flag || o.as_json;
  node n = read_with_bar(r, o.key, {o.values_flag || o.as_json, security, o.depth, {}});
  if (o.as_json) {
    out(render_document(n));
    return kOk;
  }
  tree_options t{o.values_flag, o.owners, o.perms_flag};
  out_line(o.key + tree_details(n, t));
  draw(n, "", t);
  return kOk;
}

int cmd_exists(const registry &r, const options &o) {
  check_name(o.key);
  bool exists = r.exists(o.key);
  if (o.as_json) out_json({{"key", o.key}, {"exists", exists}});
  return exists ? kOk : kMissing;
}

int cmd_create(const registry &r, const options &o) {
  check_name(o.key);
  check_creation(o.create);
  if (o.key == kTopLevel) throw usage_error("the top-level key exists already");
  create_secured(r, o.key, requested_record(r, o.key, o.create), nullptr);
  if (o.as_json) out_json({{"key", o.key}, {"created", true}});
  return kOk;
}

int cmd_rm(const registry &r, const options &o) {
  check_name(o.key);
  if (o.key == kTopLevel)
    throw usage_error("the top-level key " + std::string(kTopLevel) + " is never deleted");
  key_handle k = r.open(o.key);
  size_t count = 1;
  std::vector<std::string> names{o.key};
  if (o.recursive) {
    node n = read_with_bar(r, o.key, {false, false, -1, {}});
    list_recursive(n, o.key, names);
    count = names.size();
  } else if (!r.children(k).empty()) {
    throw usage_error(o.key + " has sub-keys; rm -r deletes them too");
  }
  if (o.dry_run) {
    if (o.as_json)
      out_json({{"key", o.key}, {"deleted", count}, {"dry_run", true}});
    else
      for (const std::string &n : names) out_line("delete " + n);
    return kOk;
  }
  if (count > kHandful && !o.force) {
    if (isatty(STDIN_FILENO) != 1 || isatty(STDERR_FILENO) != 1)
      throw usage_error("rm -r of " + o.key + " would delete " + std::to_string(count) +
                        " keys; give --force to do it without asking");
    if (!confirm("delete " + o.key + " and its " + std::to_string(count - 1) + " sub-keys?"))
      throw usage_error("nothing deleted");
  }
  r.in_one_scope([&] { r.remove(k, o.recursive); });
  if (o.as_json) out_json({{"key", o.key}, {"deleted", count}, {"dry_run", false}});
  return kOk;
}

int cmd_stat(const registry &r, const options &o) {
  check_name(o.key);
  key_handle k = r.open(o.key);
  stored_value v = r.value(k);
  sec_attr s = r.security(k);
  size_t children = r.children(k).size();
  std::string user(s.user_name, strnlen(s.user_name, 64)),
      group(s.group_name, strnlen(s.group_name, 64));
  std::array<int32_t, 3> p{s.user_perm, s.group_perm, s.other_perm};
  if (o.as_json) {
    out_json({{"key", o.key},
              {"type", decode(v).kind},
              {"datatype", v.type},
              {"size", v.bytes.size()},
              {"user", user},
              {"group", group},
              {"permissions", {{"user", p[0]}, {"group", p[1]}, {"other", p[2]}}},
              {"letters", perm_letters(p[0]) + "/" + perm_letters(p[1]) + "/" + perm_letters(p[2])},
              {"children", children}});
    return kOk;
  }
  out_line("key:         " + o.key);
  out_line("type:        " + kind_of(v) + " (data type " + std::to_string(v.type) + ")");
  out_line("size:        " + std::to_string(v.bytes.size()) + " bytes");
  out_line("user:        " + user);
  out_line("group:       " + group);
  out_line("permissions: " + perms_text(p));
  out_line("sub-keys:    " + std::to_string(children));
  return kOk;
}

int cmd_owner(const registry &r, const options &o) {
  check_name(o.key);
  sec_attr s = r.security(r.open(o.key));
  std::string user(s.user_name, strnlen(s.user_name, 64)),
      group(s.group_name, strnlen(s.group_name, 64));
  if (o.as_json)
    out_json({{"key", o.key}, {"user", user}, {"group", group}});
  else
    out_line((user.empty() ? "-" : user) + " " + (group.empty() ? "-" : group));
  return kOk;
}

// Applies fn to the key's record (and to those of its sub-tree with -r).
void change_security(const registry &r, const options &o,
                     const std::function<void(sec_attr &)> &fn) {
  check_name(o.key);
  std::vector<std::string> names{o.key};
  if (o.recursive)
    list_recursive(read_with_bar(r, o.key, {false, false, -1, {}}), o.key, names);
  else
    r.open(o.key);
  r.in_one_scope([&] {
    for (const std::string &name : names) {
      key_handle k = r.open(name);
      sec_attr s = r.security(k);
      fn(s);
      r.set_security(k, s);
    }
  });
  if (o.as_json) out_json({{"key", o.key}, {"changed", names.size()}});
}

int cmd_chmod(const registry &r, const options &o) {
  std::array<std::optional<int32_t>, 3> words;
  auto bad = [&] {
    return usage_error("permissions \"" + o.perms +
                       "\" are neither USER/GROUP/OTHER (each 0..63 or six letters of rewcds) "
                       "nor u=..,g=..,o=..");
  };
  if (o.perms.find('=') != std::string::npos) {
    std::istringstream parts(o.perms);
    for (std::string part; std::getline(parts, part, ',');) {
      if (part.size() < 3 || part[1] != '=') throw bad();
      size_t which = part[0] == 'u' ? 0 : part[0] == 'g' ? 1 : part[0] == 'o' ? 2 : 3;
      auto w = parse_perm(part.substr(2));
      if (which == 3 || !w) throw bad();
      words[which] = w;
    }
  } else {
    std::istringstream parts(o.perms);
    size_t i = 0;
    for (std::string part; std::getline(parts, part, '/'); ++i) {
      auto w = parse_perm(part);
      if (i >= 3 || !w) throw bad();
      words[i] = w;
    }
    if (i != 3) throw bad();
  }
  change_security(r, o, [&](sec_attr &s) {
    if (words[0]) s.user_perm = *words[0];
    if (words[1]) s.group_perm = *words[1];
    if (words[2]) s.other_perm = *words[2];
  });
  return kOk;
}

int cmd_chown(const registry &r, const options &o) {
  size_t colon = o.owner.find(':');
  std::optional<std::string> user = o.owner.substr(0, colon), group;
  if (colon != std::string::npos) group = o.owner.substr(colon + 1);
  if (user->empty()) user.reset();
  if (!user && (!group || group->empty()))
    throw usage_error("chown needs USER, USER:GROUP or :GROUP");
  for (const auto &[n, what] : {std::pair{&user, "user"}, std::pair{&group, "group"}})
    if (*n) {
      std::string why = check_identity(**n, what);
      if (!why.empty()) throw usage_error(why);
    }
  change_security(r, o, [&](sec_attr &s) {
    if (user) s = make_sec_attr(*user, record_group(s), s.user_perm, s.group_perm, s.other_perm);
    if (group)
      s = make_sec_attr(std::string(s.user_name, strnlen(s.user_name, 64)), *group, s.user_perm,
                        s.group_perm, s.other_perm);
  });
  return kOk;
}

void rename_top(node &n, const std::string &name) { n.name = name; }

// The copy's security, as the natives' recursive copy sets it per type.
void copy_security(node &n, int type, const registry &r) {
  if (type == 2 || type == 3 || type == 4) n.security.user = r.own_user();
  if (type == 3 || type == 4) n.security.group = r.own_group();
  for (node &c : n.children) copy_security(c, type, r);
}

int cmd_cp(const registry &r, const options &o) {
  check_name(o.key);
  check_name(o.second);
  if (o.second == o.key || below(o.second, o.key))
    throw usage_error("cannot copy " + o.key + " into its own sub-tree");
  // The source is read in the copy's own call scope: what is copied is one
  // state of it, and the writes are committed together.
  write_plan plan;
  auto copy = [&] {
    node n = read_with_bar(r, o.key, {true, true, -1, {}});
    copy_security(n, kSecurityTypes.at(o.create.security), r);
    rename_top(n, o.second);
    plan = write_tree(r, n, "copied", o.dry_run);
  };
  if (o.dry_run)
    copy();
  else
    r.in_one_scope(copy);
  report_plan(plan, o.dry_run, o.as_json, o.second);
  return kOk;
}

int cmd_mv(const registry &r, const options &o) {
  check_name(o.key);
  check_name(o.second);
  if (o.key == kTopLevel) throw usage_error("the top-level key cannot be moved");
  if (o.second == kTopLevel) throw usage_error("nothing can be moved onto the top-level key");
  if (o.second == o.key || below(o.second, o.key))
    throw usage_error("cannot move " + o.key + " into its own sub-tree");
  key_handle k = r.open(o.key);
  key_handle parent = r.open(parent_of(o.second));
  if (r.exists(o.second)) throw failure("key " + o.second + " exists already");
  if (o.dry_run) {
    if (o.as_json)
      out_json({{"key", o.key}, {"to", o.second}, {"dry_run", true}});
    else
      out_line("move " + o.key + " to " + o.second);
    return kOk;
  }
  r.move(k, parent, last_of(o.second));
  if (o.as_json) out_json({{"key", o.key}, {"to", o.second}, {"dry_run", false}});
  return kOk;
}

int cmd_export(const registry &r, const options &o) {
  check_name(o.key);
  r.open(o.key);
  std::string text = render_document(read_with_bar(r, o.key, {true, true, -1, {}}));
  if (o.output.empty() || o.output == "-") {
    out(text);
    return kOk;
  }
  FILE *f = std::fopen(o.output.c_str(), "wb");
  if (!f) throw failure("cannot write " + o.output + ": " + std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int error = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw failure("cannot write " + o.output + ": " + std::strerror(error ? error : errno));
  return kOk;
}

int cmd_import(const registry &r, const options &o) {
  std::string text = read_input(o.key);
  std::optional<std::string> into;
  if (!o.into.empty()) into = o.into;
  checked<document> doc = parse_document(text, into);
  if (!doc)
    throw usage_error((o.key == "-" ? std::string("standard input") : o.key) + ": " + doc.error);
  write_plan plan = write_tree(r, doc.value->top, "imported", o.dry_run);
  report_plan(plan, o.dry_run, o.as_json, doc.value->top.name);
  return kOk;
}

int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kvt: cannot write standard output: %s\n", std::strerror(errno));
    return kFailure;
  }
  return status;
}

int status_of(const registry_error &e) {
  switch (e.code()) {
    case PRKVT_E_NO_KEY:
      return kMissing;
    case PRKVT_E_NAME_SYNTAX:
    case PRKVT_E_NAME_LENGTH:
    case PRKVT_E_NAME_TEXT:
    case PRKVT_E_MOVE_INTO_SELF:
    case PRKVT_E_HAS_SUBKEYS:
    case PRKVT_E_TOP_LEVEL:
    case PRKVT_E_NOT_BELOW:
      return kUsage;
    default:
      return kFailure;
  }
}

int run(int argc, char **argv) {
  CLI::App app{
      "kvt: reads and changes the cluster registry. Keys are full names such as "
      "SYSTEM.app.port.",
      "kvt"};
  app.set_version_flag("--version", std::string("kvt ") + KVT_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  options o;
  app.add_option("--registry", o.registry_file,
                 "The store file (default: KVT_REGISTRY, else "
                 "$XDG_DATA_HOME/kvt/registry.db)")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--json", o.as_json, "Write JSON for scripts");

  auto key_arg = [&](CLI::App *c, const char *name = "KEY") {
    return c->add_option(name, o.key, "Full key name")->required();
  };
  auto security_options = [&](CLI::App *c, const char *default_type, const char *what) {
    o.create.security = default_type;
    c->add_option("-s,--security", o.create.security, what)
        ->type_name("TYPE")
        ->check(CLI::IsMember({"USER_OWNED", "INHERITED", "PROCESS_OWNED", "PROCESS_GROUP_OWNED",
                               "OPEN", "PRESERVED"}));
  };
  auto owner_options = [&](CLI::App *c) {
    c->add_option("-u,--user", o.create.user, "Owning user of a new key")->type_name("USER");
    c->add_option("-g,--group", o.create.group, "Owning group of a new key")->type_name("GROUP");
  };

  std::map<CLI::App *, int (*)(const registry &, const options &)> commands;
  auto sub = [&](const char *name, const char *help, int (*fn)(const registry &, const options &)) {
    CLI::App *c = app.add_subcommand(name, help);
    commands[c] = fn;
    return c;
  };

  CLI::App *c = sub("get", "Print a key's value (a list one item a line)", cmd_get);
  key_arg(c);
  c->add_flag("--raw", o.raw, "Write the stored bytes as they are, without a newline");
  bool list_flag = false;  // lists are always one item a line
  c->add_flag("--list", list_flag, "Accepted for older scripts: a list prints one item a line");

  c = sub("set", "Store a value, creating the key when it is missing", cmd_set);
  key_arg(c);
  c->add_option("VALUE", o.values, "The value (several for a list; - reads standard input)");
  c->add_option("-t,--type", o.type, "text, int, long or list (default text)")
      ->check(CLI::IsMember({"text", "int", "long", "list"}));
  c->add_option("-f,--file", o.value_file, "Read the value from FILE (a list: one item a line)")
      ->type_name("FILE");
  security_options(c, "PROCESS_OWNED", "Security of a new key (default PROCESS_OWNED)");
  owner_options(c);

  c = sub("ls", "List a key's sub-keys", cmd_ls);
  key_arg(c);
  c->add_flag("-r,--recursive", o.recursive, "Every key below, by full name");

  c = sub("tree", "Draw a key's sub-tree", cmd_tree);
  key_arg(c);
  c->add_option("-d,--depth", o.depth, "Levels below KEY to show")->type_name("N");
  c->add_flag("-v,--values", o.values_flag, "Show the values");
  c->add_flag("-o,--owners", o.owners, "Show the owning user and group");
  c->add_flag("-p,--perms", o.perms_flag, "Show the permission words");

  c = sub("exists", "Answer by exit status whether a key exists (0 yes, 1 no)", cmd_exists);
  key_arg(c);

  c = sub("create", "Create a key without a value (and missing keys above it)", cmd_create);
  key_arg(c);
  security_options(c, "PROCESS_OWNED", "Security of the key (default PROCESS_OWNED)");
  owner_options(c);

  c = sub("rm", "Delete a key (with -r its sub-tree)", cmd_rm);
  key_arg(c);
  c->add_flag("-r,--recursive", o.recursive, "Delete the sub-keys too");
  c->add_flag("-f,--force", o.force, "Delete a large sub-tree without asking");
  c->add_flag("-n,--dry-run", o.dry_run, "Print what would be deleted; change nothing");

  c = sub("stat", "Print a key's type, size, owners and permissions", cmd_stat);
  key_arg(c);

  c = sub("owner", "Print a key's owning user and group (\"-\" for none)", cmd_owner);
  key_arg(c);

  c = sub("chmod", "Set permission words: USER/GROUP/OTHER or u=..,g=..,o=..", cmd_chmod);
  c->add_option("PERMS", o.perms, "e.g. 63/52/3, rewcds/re----/re---- or o=re----")->required();
  key_arg(c);
  c->add_flag("-r,--recursive", o.recursive, "The whole sub-tree");

  c = sub("chown", "Set the owning user and/or group", cmd_chown);
  c->add_option("OWNER", o.owner, "USER, USER:GROUP or :GROUP")->required();
  key_arg(c);
  c->add_flag("-r,--recursive", o.recursive, "The whole sub-tree");

  c = sub("cp", "Copy a sub-tree to DEST (created, or updated where it exists)", cmd_cp);
  key_arg(c, "SOURCE");
  c->add_option("DEST", o.second, "Full name of the copy")->required();
  security_options(c, "PRESERVED", "Owners of the copies (default PRESERVED: the source's)");
  c->add_flag("-n,--dry-run", o.dry_run, "Print what would be written; change nothing");

  c = sub("mv", "Move (rename) a key and its sub-tree to DEST", cmd_mv);
  key_arg(c);
  c->add_option("DEST", o.second, "The new full name; its parent must exist")->required();
  c->add_flag("-n,--dry-run", o.dry_run, "Print what would be moved; change nothing");

  c = sub("export", "Write a sub-tree (values, owners, permissions) as JSON", cmd_export);
  key_arg(c);
  c->add_option("-o,--output", o.output, "Write to FILE instead of standard output")
      ->type_name("FILE");

  c = sub("import", "Write the keys of an export; all or nothing", cmd_import);
  key_arg(c, "FILE")->description("The JSON document (- for standard input)");
  c->add_option("--into", o.into, "Import the top key under this full name")->type_name("KEY");
  c->add_flag("-n,--dry-run", o.dry_run, "Validate and print what would be written");

  std::string help_topic;
  CLI::App *help = app.add_subcommand("help", "Show the help of kvt or of a sub-command");
  help->add_option("COMMAND", help_topic);

  // The first word that is no option (nor the value of --registry) names the
  // sub-command.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--registry") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    bool known = word == "help";
    for (auto &entry : commands) known = known || entry.first->get_name() == word;
    if (!known) {
      std::fprintf(stderr, "kvt: unknown sub-command %s (see kvt --help)\n", argv[i]);
      return kUsage;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    std::fprintf(stderr, "kvt: %s (see kvt --help)\n", what.c_str());
    return kUsage;
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      out(app.help());
      return finish_output(kOk);
    }
    for (auto &[cmd, fn] : commands)
      if (cmd->get_name() == help_topic) {
        out(cmd->help("kvt"));
        return finish_output(kOk);
      }
    std::fprintf(stderr, "kvt: no sub-command %s (see kvt --help)\n", help_topic.c_str());
    return kUsage;
  }

  if (!o.registry_file.empty()) setenv("KVT_REGISTRY", o.registry_file.c_str(), 1);
  for (auto &[cmd, fn] : commands) {
    if (!cmd->parsed()) continue;
    try {
      registry r;
      return finish_output(fn(r, o));
    } catch (const usage_error &e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvt: %s\n", e.what());
      return kUsage;
    } catch (const failure &e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvt: %s\n", e.what());
      return kFailure;
    } catch (const registry_error &e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvt: %s\n", e.what());
      return status_of(e);
    }
  }
  return kUsage;
}

}  // namespace
}  // namespace kvt

int main(int argc, char **argv) {
  try {
    return kvt::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("kvt: out of memory\n", stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kvt: %s\n", e.what());
  }
  return kvt::kFailure;
}
