// The registry client's name checks on arbitrary bytes: the code each name
// gets is the one the rules of key names give (length, text, then syntax),
// an accepted name splits into its components, and opening any name
// through the client gives that code or "no such key".
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/prkvt.h"
#include "registry/names.h"
#include "support/name_model.h"

namespace {

using kvt::testing::well_formed_name;

void check(bool ok) {
  if (!ok) std::abort();
}

// UTF-8 as the client takes it: no overlong form, nothing above U+10FFFF,
// surrogates allowed (the form Java gives supplementary characters in),
// and no control character (C0, DEL or C1).
bool is_text(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) return false;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10FFFF) return false;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

uint32_t expected(const std::string &name) {
  if (name.size() > PRKVT_MAX_NAME) return PRKVT_E_NAME_LENGTH;
  if (!is_text(name)) return PRKVT_E_NAME_TEXT;
  if (!well_formed_name(name)) return PRKVT_E_NAME_SYNTAX;
  return PRKVT_OK;
}

prkvt_ctx store() {
  static prkvt_ctx ctx = [] {
    char dir[] = "/tmp/kvt-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    std::string file = std::string(dir) + "/registry.db";
    setenv("KVT_REGISTRY", file.c_str(), 1);
    prkvt_ctx c = 0;
    char text[PRKVT_ERROR_TEXT];
    uint64_t len = sizeof text;
    check(prkvt_init_ext(&c, -1, text, &len, 0) == 0);
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.substr(0, name.find('\0'));
  uint32_t want = expected(name);
  check(kvt::registry::check_name(name.c_str()) == want);
  if (want == PRKVT_OK) {
    std::string joined;
    for (auto part : kvt::registry::split(name)) {
      check(!part.empty() && part.size() <= PRKVT_MAX_COMPONENT);
      joined += (joined.empty() ? "" : ".") + std::string(part);
    }
    check(joined == name);
  }
  prkvt_key key = 0;
  prkvt_rc rc = prkvt_open_key(store(), &key, name.c_str());
  if (name == "SYSTEM") {
    check(rc == PRKVT_OK && prkvt_close_key(store(), key) == PRKVT_OK);
  } else {
    check(rc == (want == PRKVT_OK ? PRKVT_E_NO_KEY : want));
  }
  return 0;
}
