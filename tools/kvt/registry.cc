#include "kvt/registry.h"

#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "util/own_names.h"

namespace kvt {
namespace {

void copy_name(char (&field)[64], const std::string &name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

}  // namespace

key_handle::~key_handle() {
  if (k_) prkvt_close_key(r_->ctx(), k_);
}

key_handle &key_handle::operator=(key_handle &&o) noexcept {
  if (this != &o) {
    if (k_) prkvt_close_key(r_->ctx(), k_);
    r_ = o.r_;
    k_ = o.k_;
    o.k_ = 0;
  }
  return *this;
}

registry::registry(bool read_only) {
  char text[PRKVT_ERROR_TEXT] = {};
  uint64_t length = sizeof text;
  // Every level the client uses: KVT_DIAG_LEVEL decides what is written.
  prkvt_rc rc = read_only ? prkvt_open_ctx(&ctx_, nullptr, 2, text, &length, PRKVT_OPEN_READ_ONLY)
                          : prkvt_init_ext(&ctx_, 2, text, &length, 0);
  if (rc != 0) {
    text[sizeof text - 1] = '\0';
    throw registry_error(rc, text[0] ? text : "cannot open the registry store");
  }
}

const std::string &registry::own_user() const {
  if (!user_) user_ = rules::own_name(false);
  return *user_;
}

const std::string &registry::own_group() const {
  if (!group_) group_ = rules::own_name(true);
  return *group_;
}

registry::~registry() {
  if (ctx_) prkvt_terminate(ctx_);
}

void registry::check(prkvt_rc rc) const {
  if (rc == 0) return;
  char text[PRKVT_ERROR_TEXT] = {};
  int32_t code = 0;
  uint32_t length = sizeof text;
  if (prkvt_get_last_error(ctx_, &code, text, &length) != 0 || !text[0])
    throw registry_error(rc, "PRKV-" + std::to_string(rc) + ": registry failure");
  throw registry_error(rc, text);
}

key_handle registry::open(const std::string &name) const {
  prkvt_key k = 0;
  check(prkvt_open_key(ctx_, &k, name.c_str()));
  return key_handle(*this, k);
}

std::optional<key_handle> registry::find(const std::string &name) const {
  prkvt_key k = 0;
  prkvt_rc rc = prkvt_open_key(ctx_, &k, name.c_str());
  if (rc == PRKVT_E_NO_KEY) return std::nullopt;
  check(rc);
  return key_handle(*this, k);
}

stored_value registry::value(const key_handle &k) const {
  stored_value v;
  std::string buffer(4096, '\0');
  for (;;) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    prkvt_rc rc = prkvt_get_value(ctx_, k.get(), &v.type, buffer.data(), &size);
    if (rc == PRKVT_E_BUFFER && size > buffer.size()) {
      buffer.resize(size);
      continue;
    }
    check(rc);
    buffer.resize(size);
    v.bytes = std::move(buffer);
    return v;
  }
}

void registry::set_value(const key_handle &k, const stored_value &v) const {
  check(
      prkvt_set_value(ctx_, k.get(), v.type, v.bytes.data(), static_cast<int32_t>(v.bytes.size())));
}

sec_attr registry::security(const key_handle &k) const {
  sec_attr s{};
  check(prkvt_get_key_security(ctx_, k.get(), &s));
  return s;
}

void registry::set_security(const key_handle &k, const sec_attr &s) const {
  check(prkvt_set_key_security(ctx_, k.get(), s));
}

std::vector<std::string> registry::children(const key_handle &k) const {
  std::vector<std::string> names;
  for (;;) {
    char name[PRKVT_MAX_COMPONENT + 1] = {};
    uint32_t length = sizeof name;
    int32_t remaining = 0;
    prkvt_rc rc = prkvt_enum_subkey(ctx_, k.get(), name, &length, &remaining);
    if (rc == PRKVT_NO_MORE_SUBKEYS) return names;
    check(rc);
    names.emplace_back(name);
  }
}

bool registry::has_children(const key_handle &k) const {
  char name[PRKVT_MAX_COMPONENT + 1] = {};
  uint32_t length = sizeof name;
  int32_t remaining = 0;
  prkvt_rc rc = prkvt_enum_subkey(ctx_, k.get(), name, &length, &remaining);
  if (rc == PRKVT_NO_MORE_SUBKEYS) return false;
  check(rc);
  return true;  // the handle is closed after: its enumeration ends with it
}

key_handle registry::create(const key_handle &parent, const std::string &name, const sec_attr &s,
                            const stored_value *v) const {
  prkvt_key k = 0;
  int32_t reserved = 0;
  if (v)
    check(prkvt_create_n_set_key(ctx_, parent.get(), name.c_str(), s, &k, &reserved, v->type,
                                 v->bytes.data(), static_cast<int32_t>(v->bytes.size())));
  else
    check(prkvt_create_key(ctx_, parent.get(), name.c_str(), s, &k, &reserved));
  return key_handle(*this, k);
}

void registry::remove(key_handle &k, bool recurse) const {
  check(prkvt_delete_key(ctx_, k.get(), recurse ? 1 : 0));
  k.release();
}

key_handle registry::move(const key_handle &k, const key_handle &parent,
                          const std::string &name) const {
  prkvt_key moved = 0;
  check(prkvt_move_key(ctx_, k.get(), parent.get(), name.c_str(), &moved, 0));
  return key_handle(*this, moved);
}

void registry::in_one_scope(const std::function<void()> &fn) const {
  // An end that asks for the calls to run again (another client changed
  // what they read, or took a name they gave a new key: nothing of the
  // scope was committed) runs fn again in a new scope, which reads what the
  // first took as free, as many times in all as the client tries a
  // transaction.
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    check(prkvt_begin_batch(ctx_));
    // A failure leaves the scope open, uncommitted: the client commits only
    // at its end, and the process ends without it, so none of its writes
    // stays.
    fn();
    prkvt_rc rc = prkvt_end_batch(ctx_);
    if (rc != PRKVT_E_RERUN || attempt == kAttempts) return check(rc);
  }
}

void registry::in_abandoned_scope(const std::function<void()> &fn) const {
  check(prkvt_begin_batch(ctx_));
  // A failure leaves the scope open: prkvt_terminate abandons it.
  fn();
  check(prkvt_abort_batch(ctx_));
}

sec_attr make_sec_attr(const std::string &user, const std::string &group, int32_t u, int32_t g,
                       int32_t o) {
  sec_attr s{};
  s.user_perm = u;
  s.group_perm = g;
  s.other_perm = o;
  copy_name(s.user_name, user);
  copy_name(s.group_name, group);
  return s;
}

namespace {

// The keys of a sub-tree as the client gives them, then made into nodes.
struct tree_read {
  struct item {
    std::string name;  // the last component (the full name for the top)
    size_t parent;     // index of the parent item
    node n;
    std::vector<size_t> children;
    int depth = 0;
  };
  const registry &r;
  const read_options &o;
  std::vector<item> items;
  std::unordered_map<std::string, size_t> by_name;  // full name -> item
  std::optional<registry_error> refused;

  static int take(void *arg, const prkvt_tree_key *k) {
    auto *t = static_cast<tree_read *>(arg);
    try {
      return t->add(*k);
    } catch (const registry_error &e) {
      t->refused = e;
      return 1;
    }
  }

  int add(const prkvt_tree_key &key) {
    prkvt_tree_key k = key;
    // Names alone need no read right.
    if (!o.values && !o.security) k.withheld &= ~PRKVT_TREE_NO_READ;
    std::string full = k.name;
    size_t dot = full.rfind('.');
    size_t parent = 0;
    if (!items.empty()) {
      auto it = by_name.find(full.substr(0, dot));
      if (it == by_name.end()) return 0;  // below a key that was passed over
      parent = it->second;
    }
    if (k.withheld) {
      if (!o.on_withheld) {
        const char *right = k.withheld & PRKVT_TREE_NO_READ ? "read" : "enumerate";
        throw registry_error(PRKVT_E_ACCESS, "PRKV-13: permission denied: user " + r.own_user() +
                                                 " lacks the " + right + " right on key " + full);
      }
      o.on_withheld(full, k.withheld);
    }
    item it;
    it.name = items.empty() ? full : full.substr(dot + 1);
    it.parent = parent;
    it.depth = k.depth;
    it.n.withheld = k.withheld;
    if (!(k.withheld & PRKVT_TREE_NO_READ)) {
      if (o.values) {
        it.n.value.type = k.type;
        it.n.value.bytes.assign(static_cast<const char *>(k.value), k.value ? k.size : 0);
      }
      if (o.security) {
        const sec_attr &s = k.security;
        it.n.security.user = std::string(s.user_name, strnlen(s.user_name, sizeof s.user_name));
        it.n.security.group = std::string(s.group_name, strnlen(s.group_name, sizeof s.group_name));
        it.n.security.permissions = std::array<int32_t, 3>{s.user_perm, s.group_perm, s.other_perm};
      }
    }
    size_t index = items.size();
    if (!items.empty()) items[parent].children.push_back(index);
    by_name.emplace(std::move(full), index);
    items.push_back(std::move(it));
    if (o.on_key) o.on_key();
    return 0;
  }

  // The node of item i with its sub-tree, moved out of the items.
  node build(size_t i) {
    node n = std::move(items[i].n);
    n.name = std::move(items[i].name);
    n.children.reserve(items[i].children.size());
    for (size_t c : items[i].children) n.children.push_back(build(c));
    return n;
  }
};

}  // namespace

node read_subtree(const registry &r, const std::string &name, const read_options &options) {
  key_handle top = r.open(name);
  tree_read t{r, options, {}, {}, {}};
  r.check(prkvt_read_tree(r.ctx(), top.get(), options.max_depth,
                          options.values ? PRKVT_TREE_VALUES : 0, tree_read::take, &t));
  if (t.refused) throw *t.refused;
  if (t.items.empty())
    throw registry_error(PRKVT_E_NO_KEY, "PRKV-4: key " + name + " does not exist");
  // The keys at the depth limit: whether sub-keys were left unread.
  if (options.max_depth >= 0) {
    for (const auto &[full, index] : t.by_name) {
      tree_read::item &it = t.items[index];
      if (it.depth != options.max_depth) continue;
      try {
        it.n.cut = r.has_children(r.open(full));
      } catch (const registry_error &e) {
        if (e.code() != PRKVT_E_ACCESS) throw;
      }
    }
  }
  return t.build(0);
}

size_t count_nodes(const node &n) {
  size_t c = 1;
  for (const node &child : n.children) c += count_nodes(child);
  return c;
}

}  // namespace kvt
