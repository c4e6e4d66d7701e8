#include "util/own_names.h"

#include <cstdint>
#include <vector>

#include "platform/identity.h"

namespace kvt::rules {

std::string own_name(bool group) {
  std::vector<char> meta(sysid_meta_size(1));
  sysid_error error{};
  if (sysid_meta_init(meta.data(), &error, 0) != 0) return {};
  char name[256] = {};
  uint32_t length = sizeof name;
  int rc = group ? sysid_primary_group_name(meta.data(), &error, 0, name, sizeof name, &length)
                 : sysid_user_name(meta.data(), &error, 0, name, sizeof name, &length);
  return rc == 0 ? std::string(name) : std::string();
}

}  // namespace kvt::rules
