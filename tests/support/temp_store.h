// A registry store in a temporary directory, with a client context on it.
#ifndef KVT_TESTS_TEMP_STORE_H
#define KVT_TESTS_TEMP_STORE_H

#include <memory>
#include <string>

#include "platform/prkvt.h"
#include "support/backends.h"

namespace kvt::testing {

// The whole of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Sets KVT_REGISTRY to a fresh store location of a backend (an SQLite file
// in a new temporary directory by default) and opens a context on it.
class temp_store {
 public:
  temp_store();
  explicit temp_store(const backend &b);
  ~temp_store();
  temp_store(const temp_store &) = delete;
  temp_store &operator=(const temp_store &) = delete;

  prkvt_ctx ctx() const { return ctx_; }
  // The location (for SQLite: the file).
  const std::string &file() const { return file_; }
  // The SQLite file's directory.
  const std::string &dir() const { return dir_.path(); }
  // Lets every user open the store (for callers that drop privileges).
  void share() const;

 private:
  temp_dir dir_;
  std::unique_ptr<store_location> location_;
  std::string file_;
  prkvt_ctx ctx_ = 0;
};

// The value of the key name as stored (up to 1024 bytes), "<missing>" when
// the key cannot be opened, "<error>" when its value cannot be read.
std::string value_of(prkvt_ctx ctx, const std::string &name);

// The calling thread's last error text, or "" when there is none.
std::string last_error(prkvt_ctx ctx);

sec_attr security(const char *user, const char *group, int32_t user_perm = 63,
                  int32_t group_perm = 63, int32_t other_perm = 3);

// security() for the process's user and primary group, 63/63/3.
sec_attr own_security();

// The effective user and primary group names of the process.
std::string process_user();
std::string process_group();

}  // namespace kvt::testing

#endif
