#include "kvt/registry.h"

#include <cstring>
#include <memory>

#include "platform/identity.h"

namespace kvt {
namespace {

std::string identity(bool group) {
  std::vector<char> meta(sysid_meta_size(1));
  sysid_error error{};
  if (sysid_meta_init(meta.data(), &error, 0) != 0) return {};
  char name[256] = {};
  uint32_t length = sizeof name;
  int rc = group ? sysid_primary_group_name(meta.data(), &error, 0, name, sizeof name, &length)
                 : sysid_user_name(meta.data(), &error, 0, name, sizeof name, &length);
  return rc == 0 ? std::string(name) : std::string();
}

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

registry::registry() {
  char text[PRKVT_ERROR_TEXT] = {};
  uint64_t length = sizeof text;
  // Every level the client uses: KVT_DIAG_LEVEL decides what is written.
  prkvt_rc rc = prkvt_init_ext(&ctx_, 2, text, &length, 0);
  if (rc != 0) {
    text[sizeof text - 1] = '\0';
    throw registry_error(rc, text[0] ? text : "cannot open the registry store");
  }
  user_ = identity(false);
  group_ = identity(true);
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
  check(prkvt_begin_batch(ctx_));
  // A failure leaves the scope open, uncommitted: the client commits only at
  // its end, and the process ends without it, so none of its writes stays.
  fn();
  check(prkvt_end_batch(ctx_));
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

void walk(const registry &r, const std::string &full, node &n, const read_options &o, int depth) {
  key_handle k = r.open(full);
  if (o.values) n.value = r.value(k);
  if (o.security) {
    sec_attr s = r.security(k);
    n.security.user = std::string(s.user_name, strnlen(s.user_name, sizeof s.user_name));
    n.security.group = std::string(s.group_name, strnlen(s.group_name, sizeof s.group_name));
    n.security.permissions = std::array<int32_t, 3>{s.user_perm, s.group_perm, s.other_perm};
  }
  if (o.on_key) o.on_key();
  if (o.max_depth >= 0 && depth >= o.max_depth) {
    n.cut = r.has_children(k);
    return;
  }
  std::vector<std::string> names = r.children(k);
  n.children.reserve(names.size());
  for (std::string &name : names) {
    node &child = n.children.emplace_back();
    child.name = std::move(name);
    walk(r, full + "." + child.name, child, o, depth + 1);
  }
}

}  // namespace

node read_subtree(const registry &r, const std::string &name, const read_options &options) {
  node top;
  top.name = name;
  walk(r, name, top, options, 0);
  return top;
}

size_t count_nodes(const node &n) {
  size_t c = 1;
  for (const node &child : n.children) c += count_nodes(child);
  return c;
}

}  // namespace kvt
