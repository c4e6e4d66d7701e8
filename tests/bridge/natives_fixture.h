// Calls of the natives from the tests, with Java strings made from UTF-8.
#ifndef KVT_TESTS_BRIDGE_NATIVES_FIXTURE_H
#define KVT_TESTS_BRIDGE_NATIVES_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace kvt::testing {

using opt = std::optional<std::string>;  // nullopt stands for a null Java string

class NativesTest : public BridgeTest {
 public:
  // Calls a String-returning native through the checked frame.
  template <class F>
  jstring call_string_native(F &&native) {
    return call(std::forward<F>(native));
  }

 protected:
  // Initialises the bridge and opens SYSTEM as the root key.
  void open_root();
  void set_type_key_value(const std::string &key, opt value, int type, int sec_type,
                          opt parent = std::nullopt, opt user = std::nullopt,
                          opt group = std::nullopt);
  void set_key_value(const std::string &key, opt value, int sec_type, opt parent = std::nullopt,
                     opt user = std::nullopt, opt group = std::nullopt);
  void set_key_values(const std::string &key, const std::optional<std::vector<opt>> &values,
                      int sec_type, opt parent = std::nullopt, opt user = std::nullopt,
                      opt group = std::nullopt);
  void create_key(opt key, int sec_type, opt parent = std::nullopt, opt user = std::nullopt,
                  opt group = std::nullopt);
  opt user_name(const std::string &key);
  opt group_name(const std::string &key);
  opt get_value(const std::string &key);
  // The list's elements up to the first null; nullopt for a null result.
  std::optional<std::vector<std::string>> get_values(const std::string &key);
  // The names; nullopt for a null result.
  std::optional<std::vector<std::string>> list_subkeys(const std::string &key);
  void copy_recurse(opt source, opt dest, int sec_type);
  void move_key(opt source, opt parent, opt name, int flags);
  // The stored bytes, through the client API.
  std::string stored(const std::string &key, int32_t *type = nullptr);
  sec_attr stored_security(const std::string &key);
};

// A Java string from UTF-8 (standard, supplementary characters included).
jstring utf8_string(JNIEnv *env, const opt &text);

}  // namespace kvt::testing

#endif
