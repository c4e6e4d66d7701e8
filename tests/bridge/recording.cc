#include "recording.h"

#include <cstring>
#include <map>
#include <mutex>

namespace kvt::testing {

namespace {
std::mutex g_mutex;
std::vector<recorded_call> g_calls;
std::map<prkvt_key, std::string> g_handle_names;
std::vector<std::string> g_closed;

void name_handle(prkvt_key key, const std::string &name) {
  std::lock_guard lock(g_mutex);
  g_handle_names[key] = name;
}

void closed(prkvt_key key) {
  std::lock_guard lock(g_mutex);
  auto it = g_handle_names.find(key);
  g_closed.push_back(it == g_handle_names.end() ? "?" : it->second);
}
fakes g_fakes;
bool g_recording = true;

void record(const char *name, std::string args) {
  std::lock_guard lock(g_mutex);
  if (g_recording) g_calls.push_back({name, std::move(args)});
}

std::string text(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }
std::string num(long long v) { return std::to_string(v); }
}  // namespace

fakes &fake() { return g_fakes; }

std::string describe(const sec_attr &s) {
  return std::string(s.user_name, strnlen(s.user_name, 64)) + ":" +
         std::string(s.group_name, strnlen(s.group_name, 64)) + " " + std::to_string(s.user_perm) +
         "/" + std::to_string(s.group_perm) + "/" + std::to_string(s.other_perm);
}

std::vector<std::string> recorded() { return recorded(""); }

std::vector<std::string> recorded(const std::string &prefix) {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto &c : g_calls)
    if (c.name.rfind(prefix, 0) == 0) out.push_back(c.text());
  return out;
}

std::vector<std::string> closed_keys() {
  std::lock_guard lock(g_mutex);
  return g_closed;
}

void reset_recording() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
  g_closed.clear();
  g_fakes = fakes{};
}

}  // namespace kvt::testing

using kvt::testing::g_fakes;

#define KVT_FORWARD(name, ...) \
  return g_fakes.name ? g_fakes.name(__VA_ARGS__) : __real_##name(__VA_ARGS__)

// The wrappers stand in for symbols that shared libraries refer to as well.
#pragma GCC visibility push(default)
extern "C" {

prkvt_rc __real_prkvt_init_ext(prkvt_ctx *, int, char *, uint64_t *, int);
prkvt_rc __real_prkvt_get_last_error(prkvt_ctx, int32_t *, char *, uint32_t *);
prkvt_rc __real_prkvt_open_key(prkvt_ctx, prkvt_key *, const char *);
prkvt_rc __real_prkvt_close_key(prkvt_ctx, prkvt_key);
prkvt_rc __real_prkvt_get_value(prkvt_ctx, prkvt_key, int32_t *, void *, uint32_t *);
prkvt_rc __real_prkvt_delete_key(prkvt_ctx, prkvt_key, int);
prkvt_rc __real_prkvt_create_key(prkvt_ctx, prkvt_key, const char *, sec_attr, prkvt_key *,
                                 int32_t *);
prkvt_rc __real_prkvt_create_n_set_key(prkvt_ctx, prkvt_key, const char *, sec_attr, prkvt_key *,
                                       int32_t *, int32_t, const void *, int32_t);
prkvt_rc __real_prkvt_set_key_security(prkvt_ctx, prkvt_key, sec_attr);
prkvt_rc __real_prkvt_get_key_security(prkvt_ctx, prkvt_key, sec_attr *);
prkvt_rc __real_prkvt_set_value(prkvt_ctx, prkvt_key, int32_t, const void *, int32_t);
prkvt_rc __real_prkvt_enum_subkey(prkvt_ctx, prkvt_key, char *, uint32_t *, int32_t *);
prkvt_rc __real_prkvt_move_key(prkvt_ctx, prkvt_key, prkvt_key, const char *, prkvt_key *, int);
void *__real_mem_heap_calloc(mem_ctx *, mem_heap *, size_t, size_t, int, const char *, int);
int __real_sysid_meta_init(void *, sysid_error *, int);
int __real_sysid_user_name(void *, sysid_error *, int, char *, uint32_t, uint32_t *);
int __real_sysid_primary_group_name(void *, sysid_error *, int, char *, uint32_t, uint32_t *);
nls_global *__real_nls_global_init(int, int, nls_error *);
nls_lang *__real_nls_lang_env(void *, int, void *);
int __real_nls_to_unicode(uint16_t *, int, const char *, void *, int, int, void *);

prkvt_rc __wrap_prkvt_init_ext(prkvt_ctx *ctx, int level, char *text, uint64_t *len, int flags) {
  kvt::testing::record("prkvt_init_ext", kvt::testing::num(level) + ", " +
                                             kvt::testing::num(static_cast<long long>(*len)) +
                                             ", " + kvt::testing::num(flags));
  KVT_FORWARD(prkvt_init_ext, ctx, level, text, len, flags);
}

prkvt_rc __wrap_prkvt_get_last_error(prkvt_ctx ctx, int32_t *code, char *text, uint32_t *len) {
  kvt::testing::record("prkvt_get_last_error", kvt::testing::num(*len));
  KVT_FORWARD(prkvt_get_last_error, ctx, code, text, len);
}

prkvt_rc __wrap_prkvt_open_key(prkvt_ctx ctx, prkvt_key *key, const char *name) {
  kvt::testing::record("prkvt_open_key", kvt::testing::text(name));
  prkvt_rc rc = g_fakes.prkvt_open_key ? g_fakes.prkvt_open_key(ctx, key, name)
                                       : __real_prkvt_open_key(ctx, key, name);
  if (rc == 0 && key && name) kvt::testing::name_handle(*key, name);
  return rc;
}

prkvt_rc __wrap_prkvt_close_key(prkvt_ctx ctx, prkvt_key key) {
  kvt::testing::record("prkvt_close_key", key ? "key" : "0");
  kvt::testing::closed(key);
  KVT_FORWARD(prkvt_close_key, ctx, key);
}

prkvt_rc __wrap_prkvt_get_value(prkvt_ctx ctx, prkvt_key key, int32_t *type, void *value,
                                uint32_t *size) {
  kvt::testing::record("prkvt_get_value",
                       kvt::testing::num(*type) + ", " + kvt::testing::num(*size));
  KVT_FORWARD(prkvt_get_value, ctx, key, type, value, size);
}

prkvt_rc __wrap_prkvt_delete_key(prkvt_ctx ctx, prkvt_key key, int recurse) {
  kvt::testing::record("prkvt_delete_key", kvt::testing::num(recurse));
  KVT_FORWARD(prkvt_delete_key, ctx, key, recurse);
}

prkvt_rc __wrap_prkvt_create_key(prkvt_ctx ctx, prkvt_key parent, const char *name, sec_attr s,
                                 prkvt_key *key, int32_t *reserved) {
  kvt::testing::record("prkvt_create_key", std::string(parent ? "root" : "0") + ", " +
                                               kvt::testing::text(name) + ", " +
                                               kvt::testing::describe(s));
  KVT_FORWARD(prkvt_create_key, ctx, parent, name, s, key, reserved);
}

prkvt_rc __wrap_prkvt_create_n_set_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                       sec_attr s, prkvt_key *key, int32_t *reserved, int32_t type,
                                       const void *value, int32_t size) {
  kvt::testing::record("prkvt_create_n_set_key",
                       std::string(parent ? "root" : "0") + ", " + kvt::testing::text(name) + ", " +
                           kvt::testing::describe(s) + ", " + kvt::testing::num(type) + ", " +
                           kvt::testing::num(size));
  prkvt_rc rc =
      g_fakes.prkvt_create_n_set_key
          ? g_fakes.prkvt_create_n_set_key(ctx, parent, name, s, key, reserved, type, value, size)
          : __real_prkvt_create_n_set_key(ctx, parent, name, s, key, reserved, type, value, size);
  if (rc == 0 && key && name) kvt::testing::name_handle(*key, std::string("new:") + name);
  return rc;
}

prkvt_rc __wrap_prkvt_set_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr s) {
  kvt::testing::record("prkvt_set_key_security", kvt::testing::describe(s));
  KVT_FORWARD(prkvt_set_key_security, ctx, key, s);
}

prkvt_rc __wrap_prkvt_get_key_security(prkvt_ctx ctx, prkvt_key key, sec_attr *s) {
  kvt::testing::record("prkvt_get_key_security", "");
  KVT_FORWARD(prkvt_get_key_security, ctx, key, s);
}

prkvt_rc __wrap_prkvt_set_value(prkvt_ctx ctx, prkvt_key key, int32_t type, const void *value,
                                int32_t size) {
  kvt::testing::record("prkvt_set_value", kvt::testing::num(type) + ", " + kvt::testing::num(size));
  KVT_FORWARD(prkvt_set_value, ctx, key, type, value, size);
}

prkvt_rc __wrap_prkvt_enum_subkey(prkvt_ctx ctx, prkvt_key key, char *name, uint32_t *len,
                                  int32_t *remaining) {
  kvt::testing::record("prkvt_enum_subkey",
                       kvt::testing::num(*len) + ", " + kvt::testing::num(*remaining));
  KVT_FORWARD(prkvt_enum_subkey, ctx, key, name, len, remaining);
}

prkvt_rc __wrap_prkvt_move_key(prkvt_ctx ctx, prkvt_key key, prkvt_key target, const char *name,
                               prkvt_key *moved, int flags) {
  kvt::testing::record("prkvt_move_key",
                       kvt::testing::text(name) + ", " + kvt::testing::num(flags));
  prkvt_rc rc = g_fakes.prkvt_move_key
                    ? g_fakes.prkvt_move_key(ctx, key, target, name, moved, flags)
                    : __real_prkvt_move_key(ctx, key, target, name, moved, flags);
  if (rc == 0 && moved) kvt::testing::name_handle(*moved, "moved");
  return rc;
}

void *__wrap_mem_heap_calloc(mem_ctx *m, mem_heap *h, size_t size, size_t count, int flags,
                             const char *label, int line) {
  kvt::testing::record("mem_heap_calloc", kvt::testing::num(static_cast<long long>(size)) + ", " +
                                              kvt::testing::text(label));
  KVT_FORWARD(mem_heap_calloc, m, h, size, count, flags, label, line);
}

int __wrap_sysid_meta_init(void *id, sysid_error *e, int flags) {
  kvt::testing::record("sysid_meta_init", kvt::testing::num(flags));
  KVT_FORWARD(sysid_meta_init, id, e, flags);
}

int __wrap_sysid_user_name(void *id, sysid_error *e, int f, char *b, uint32_t cap, uint32_t *len) {
  kvt::testing::record("sysid_user_name", kvt::testing::num(cap) + ", " + kvt::testing::num(*len));
  KVT_FORWARD(sysid_user_name, id, e, f, b, cap, len);
}

int __wrap_sysid_primary_group_name(void *id, sysid_error *e, int f, char *b, uint32_t cap,
                                    uint32_t *len) {
  kvt::testing::record("sysid_primary_group_name",
                       kvt::testing::num(cap) + ", " + kvt::testing::num(*len));
  KVT_FORWARD(sysid_primary_group_name, id, e, f, b, cap, len);
}

nls_global *__wrap_nls_global_init(int a, int b, nls_error *e) {
  kvt::testing::record("nls_global_init", kvt::testing::num(a) + ", " + kvt::testing::num(b));
  KVT_FORWARD(nls_global_init, a, b, e);
}

nls_lang *__wrap_nls_lang_env(void *area, int flags, void *ctx) {
  kvt::testing::record("nls_lang_env", kvt::testing::num(flags));
  KVT_FORWARD(nls_lang_env, area, flags, ctx);
}

int __wrap_nls_to_unicode(uint16_t *target, int cap, const char *src, void *set, int len, int f,
                          void *ctx) {
  kvt::testing::record("nls_to_unicode",
                       std::string(target ? "buffer" : "null") + ", " + kvt::testing::num(cap) +
                           ", " + kvt::testing::text(src) + ", " + kvt::testing::num(len));
  KVT_FORWARD(nls_to_unicode, target, cap, src, set, len, f, ctx);
}
}
#pragma GCC visibility pop
