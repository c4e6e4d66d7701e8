// The key path utilities on arbitrary bytes: no crash, no read or write out
// of bounds, and every result as the rules of key names give it, checked
// against a plain model of those rules. The input is a parent name and a
// child name separated by the first NUL byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/name_model.h"
#include "util/keypath.h"

namespace {

using kvt::testing::well_formed_name;

// The components as the platform's tokenizer yields them: runs of
// separators count as one, none is empty.
std::vector<std::string> tokens(const std::string &name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && name[i] == '.') ++i;
    size_t start = i;
    while (i < name.size() && name[i] != '.') ++i;
    if (i > start) out.push_back(name.substr(start, i - start));
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string parent = input.substr(0, nul);
  std::string child = nul == std::string::npos ? parent : input.substr(nul + 1);
  child = child.substr(0, child.find('\0'));
  platform_ctx *platform = platform_ctx_init(0);

  check((u_check_keycomp(platform, parent.c_str()) == 0) == well_formed_name(parent));

  // Buffers of exactly the size the caller must give, so that any write
  // beyond it is caught.
  std::vector<char> last(parent.size() + 1), prefix(std::max<size_t>(parent.size() + 1, 2));
  int32_t depth = -1;
  check(u_get_keydepth(platform, parent.c_str(), &depth, last.data(), prefix.data()) == 0);
  auto parts = tokens(parent);
  check(depth == static_cast<int32_t>(parts.size()));
  size_t dot = parent.rfind('.');
  if (dot == std::string::npos) {
    check(std::string(last.data()) == parent && std::string(prefix.data()) == " ");
  } else {
    check(std::string(prefix.data()) == parent.substr(0, dot));
    check(std::string(last.data()) == (parts.empty() ? "" : parts.back()));
  }
  int32_t only = -1;
  check(u_get_depth(platform, parent.c_str(), &only) == 0 && only == depth);

  std::vector<char> relative(child.size() + 1);
  int32_t rc = u_ator(platform, parent.c_str(), child.c_str(), relative.data());
  auto child_parts = tokens(child);
  if (parts.empty() || child_parts.empty()) {
    check(rc == 1);
  } else if (parts.front() != child_parts.front()) {
    check(rc == 0 && std::string(relative.data()) == child);
  } else if (child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
             child[parent.size()] == '.') {
    check(rc == 0 && std::string(relative.data()) == child.substr(parent.size() + 1));
  } else {
    check(rc == 1 && relative[0] == '\0');
  }
  return 0;
}
