/*
 * Applies the caller's edit to the security record of one key or a whole sub-tree, collecting the
 * names first and then rewriting the records together in one scope.
 */
#include "kvt/change_security.h"

#include "kvt/cli.h"

namespace kvt {

void change_security(const session &s, const std::string &key, bool recursive,
                     const std::function<void(sec_attr &)> &change) {
  check_name(key);
  std::vector<std::string> names{key};
  if (recursive)
    list_recursive(read_with_bar(s.r, key, {false, false, -1, {}, {}}), key, names);
  else
    s.r.open(key);
  // The sub-tree is listed before this scope opens, so writers are not held off during that read.
  s.r.in_one_scope([&] {
    for (const std::string &name : names) {
      key_handle k = s.r.open(name);
      sec_attr record = s.r.security(k);
      change(record);
      s.r.set_security(k, record);
    }
  });
  if (s.as_json) out_json({{"key", key}, {"changed", names.size()}});
}

}  // namespace kvt
