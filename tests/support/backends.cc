#include "support/backends.h"

#include "support/temp_store.h"

namespace kvt::testing {

namespace {

class sqlite_file final : public store_location {
 public:
  std::string location() const override { return dir_.path() + "/registry.db"; }

 private:
  temp_dir dir_;
};

std::vector<backend> make_backends() {
  std::vector<backend> list;
  list.push_back({"Sqlite", sqlite_location});
  // Further backends are appended here.
  return list;
}

}  // namespace

std::unique_ptr<store_location> sqlite_location() { return std::make_unique<sqlite_file>(); }

const std::vector<backend> &backends() {
  static const std::vector<backend> list = make_backends();
  return list;
}

}  // namespace kvt::testing
