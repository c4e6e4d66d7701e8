// kvt's view of the registry client: a context and key handles that close
// themselves, and failures as exceptions carrying the client's code and text.
#ifndef KVT_TOOLS_KVT_REGISTRY_H
#define KVT_TOOLS_KVT_REGISTRY_H

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvt/document.h"
#include "kvt/value.h"
#include "platform/prkvt.h"

namespace kvt {

// A failed client call: the code and the client's own "PRKV-<code>: ..." text.
class registry_error : public std::runtime_error {
 public:
  registry_error(prkvt_rc code, const std::string &text) : std::runtime_error(text), code_(code) {}
  prkvt_rc code() const { return code_; }

 private:
  prkvt_rc code_;
};

// A refusal that kvt makes before the client would, worded as the client
// words it, code included.
[[noreturn]] inline void refuse_as_client(prkvt_rc code, const std::string &text) {
  throw registry_error(code, "PRKV-" + std::to_string(code) + ": " + text);
}

class registry;

// An open key; closed when it goes out of scope.
class key_handle {
 public:
  key_handle(const registry &r, prkvt_key k) : r_(&r), k_(k) {}
  key_handle(key_handle &&o) noexcept : r_(o.r_), k_(o.k_) { o.k_ = 0; }
  key_handle &operator=(key_handle &&o) noexcept;
  ~key_handle();
  prkvt_key get() const { return k_; }
  // After a successful delete the client has released the handle.
  void release() { k_ = 0; }

 private:
  const registry *r_;
  prkvt_key k_;
};

class registry {
 public:
  // Opens the store that KVT_REGISTRY (or the default location) names,
  // creating it unless read_only: then only an existing store, on a
  // context that writes nothing in its files (PRKVT_OPEN_READ_ONLY).
  explicit registry(bool read_only = false);
  ~registry();
  registry(const registry &) = delete;
  registry &operator=(const registry &) = delete;

  prkvt_ctx ctx() const { return ctx_; }
  // Throws registry_error for a failed call, with the thread's error text.
  void check(prkvt_rc rc) const;

  key_handle open(const std::string &name) const;
  // The key, or nothing when it does not exist.
  std::optional<key_handle> find(const std::string &name) const;
  bool exists(const std::string &name) const { return find(name).has_value(); }

  stored_value value(const key_handle &k) const;
  void set_value(const key_handle &k, const stored_value &v) const;
  sec_attr security(const key_handle &k) const;
  void set_security(const key_handle &k, const sec_attr &s) const;
  std::vector<std::string> children(const key_handle &k) const;  // names, in byte order
  bool has_children(const key_handle &k) const;
  key_handle create(const key_handle &parent, const std::string &name, const sec_attr &s,
                    const stored_value *v) const;
  void remove(key_handle &k, bool recurse) const;
  key_handle move(const key_handle &k, const key_handle &parent, const std::string &name) const;

  // The user and primary group this process runs as, looked up when first
  // asked for (most commands never ask).
  const std::string &own_user() const;
  const std::string &own_group() const;

  // Runs fn with every call of this thread in one call scope of the client,
  // committed at its end. When fn throws, the scope is never ended: the
  // caller must then let the process end, which drops its writes.
  void in_one_scope(const std::function<void()> &fn) const;
  // Runs fn in one call scope that is then abandoned: every call meets the
  // rights, limits and refusals it would meet, and nothing of it stays.
  void in_abandoned_scope(const std::function<void()> &fn) const;
  // in_abandoned_scope when dry_run is set, else in_one_scope.
  void in_scope(bool dry_run, const std::function<void()> &fn) const {
    dry_run ? in_abandoned_scope(fn) : in_one_scope(fn);
  }

 private:
  prkvt_ctx ctx_ = 0;
  mutable std::optional<std::string> user_, group_;
};

sec_attr make_sec_attr(const std::string &user, const std::string &group, int32_t u, int32_t g,
                       int32_t o);

// Reads a sub-tree: values and security of every key, down to max_depth
// levels below the top (negative: all). on_key is called once a key is read.
// A key the caller may not read (its value and security are then missing)
// or whose sub-keys it may not enumerate (they are then missing) is given to
// on_withheld with the client's PRKVT_TREE_NO_* bits, and marked in its
// node; without on_withheld it fails the read with code 13, as a read of
// the key alone would.
struct read_options {
  bool values = true;
  bool security = true;
  int max_depth = -1;
  std::function<void()> on_key;
  std::function<void(const std::string &name, int withheld)> on_withheld;
};
node read_subtree(const registry &r, const std::string &name, const read_options &options);
size_t count_nodes(const node &n);

}  // namespace kvt

#endif
