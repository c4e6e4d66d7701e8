// The syntax of a full key name, written apart from the code under test for
// the models that the fuzzers check it against.
#ifndef KVT_TESTS_SUPPORT_NAME_MODEL_H
#define KVT_TESTS_SUPPORT_NAME_MODEL_H

#include <string>

#include "platform/prkvt.h"

namespace kvt::testing {

// Components joined by single dots, none empty, none longer than
// PRKVT_MAX_COMPONENT bytes.
inline bool well_formed_name(const std::string &name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t len = (dot == std::string::npos ? name.size() : dot) - start;
    if (len == 0 || len > PRKVT_MAX_COMPONENT) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace kvt::testing

#endif
