// The store behind the registry client: keys in a tree, each with a
// security record and an optional typed value. A transaction covers one
// client call; the client does names, rights and handles above it.
#ifndef KVT_REGISTRY_STORE_H
#define KVT_REGISTRY_STORE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prkvt.h"

namespace kvt::registry {

using key_id = int64_t;
constexpr key_id kNoParent = 0;  // the parent of a top-level key

// A failure of the store, carried to the API boundary.
struct store_error {
  uint32_t code;
  std::string message;
};

struct key_row {
  key_id id = 0;
  key_id parent = kNoParent;
  std::string name;  // the last component
  sec_attr security{};
  int32_t type = 0;  // 0: no value
  bool has_value = false;
  std::string value;  // filled when asked for
};

class transaction {
 public:
  virtual ~transaction() = default;
  virtual std::optional<key_id> child(key_id parent, std::string_view name) = 0;
  virtual std::optional<key_row> key(key_id id, bool with_value) = 0;
  // Names of the direct sub-keys, in byte order.
  virtual std::vector<std::string> children(key_id parent) = 0;
  virtual bool has_children(key_id id) = 0;
  // The key and every key below it, the key first.
  virtual std::vector<key_row> subtree(key_id id) = 0;
  // Length in bytes of the longest name below id relative to it, with its
  // leading separator (0 for a leaf).
  virtual size_t deepest_relative_name(key_id id) = 0;
  virtual key_id insert(key_id parent, std::string_view name, const sec_attr &security,
                        int32_t type, const std::string_view *value) = 0;
  virtual void set_value(key_id id, int32_t type, std::string_view value) = 0;
  virtual void set_security(key_id id, const sec_attr &security) = 0;
  virtual void remove_subtree(key_id id) = 0;
  virtual void reparent(key_id id, key_id parent, std::string_view name) = 0;
  virtual void commit() = 0;
};

class store {
 public:
  virtual ~store() = default;
  enum mode {
    single,  // one read statement, in its own implicit transaction
    read,    // several reads that see one state of the store
    write    // takes the store's write lock at once
  };
  virtual std::unique_ptr<transaction> begin(mode m) = 0;
};

// Opens the SQLite store at path, creating it (with SYSTEM owned by owner)
// when the file does not exist. Throws store_error.
std::unique_ptr<store> open_sqlite_store(const std::string &path, const sec_attr &system_owner);

}  // namespace kvt::registry

#endif
