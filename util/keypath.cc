#include "util/keypath.h"

#include <cstring>

#include "platform/diagnostics.h"
#include "platform/format.h"
#include "util/allocator.h"

namespace {

constexpr const char *kComponent = "KVTUTL";
constexpr const char *kSeparator = ".";

// A tagged working copy of a name, released on every path.
class working_copy {
 public:
  working_copy(platform_ctx *platform, const char *text, size_t length)
      : platform_(platform), text_(static_cast<char *>(u_allocm(platform, length + 1))) {
    if (text_) std::memcpy(text_, text, length + 1);
  }
  working_copy(const working_copy &) = delete;
  working_copy &operator=(const working_copy &) = delete;
  ~working_copy() {
    if (text_) u_freem(platform_, text_);
  }
  char *get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  platform_ctx *platform_;
  char *text_;
};

}  // namespace

extern "C" {

int32_t u_ator(platform_ctx *platform, const char *parent, const char *child, char *relative) {
  int comp = diag_comp_id(kComponent);
  if (!relative || !parent || !child) {
    diag_trace(comp, 0, "u_ator: One of the passes strings was NULL");
    return 1;
  }
  relative[0] = '\0';
  diag_trace(comp, 4, "ku_ator: parent_key_name [%s], subkey [%s], rel_key_path [%s]", parent,
             child, relative);
  size_t parent_len = std::strlen(parent);
  working_copy parent_copy(platform, parent, parent_len);
  if (!parent_copy) {
    diag_trace(comp, 0, "u_ator:1': Alloc temp parent key returned NULL");
    return 1;
  }
  working_copy child_copy(platform, child, std::strlen(child));
  if (!child_copy) {
    diag_trace(comp, 0, "u_ator:2': Alloc temp sub key returned NULL");
    return 1;
  }
  char *state = nullptr;
  const char *parent_root = str_tokenize(parent_copy.get(), kSeparator, &state);
  const char *child_first = str_tokenize(child_copy.get(), kSeparator, &state);
  // A name without components has nothing to compare: refused.
  if (!parent_root || !child_first) return 1;
  diag_print(comp, 4, "u_ator: parent_key_root [%s], subkey_comp_first [%s]", parent_root,
             child_first);
  if (std::strcmp(parent_root, child_first) != 0) {
    std::strcpy(relative, child);
  } else {
    diag_print(comp, 4, "u_ator: checking; parent_key_name [%s] for subkey [%s]", parent, child);
    if (!std::strstr(child, parent)) {
      diag_print(comp, 0,
                 "u_ator: ERROR parent key name [%s] is not a substring of child key name [%s]",
                 parent, child);
      return 1;
    }
    if (std::strcmp(child, parent) == 0) {
      diag_print(comp, 0,
                 "u_ator: ERROR parent key name [%s] is not a substring of the child key name [%s]",
                 parent, child);
      return 1;
    }
    // Only a child that starts with the parent's name and a separator has a
    // relative path below it; anything else is refused as not a sub-key.
    if (std::strncmp(child, parent, parent_len) != 0 || child[parent_len] != '.') {
      diag_print(comp, 0,
                 "u_ator: ERROR parent key name [%s] is not a substring of child key name [%s]",
                 parent, child);
      return 1;
    }
    const char *rest = child + parent_len + 1;
    diag_print(comp, 4, "u_ator: the temp key path is [%s], length [%d]", rest,
               static_cast<int>(std::strlen(rest)));
    std::strcpy(relative, rest);
  }
  diag_print(comp, 4, "u_ator: the relative key name is %s", relative);
  return 0;
}

int32_t u_get_keydepth(platform_ctx *platform, const char *name, int32_t *depth, char *last,
                       char *prefix) {
  int comp = diag_comp_id(kComponent);
  if (!name) {
    diag_print(comp, 0, "u_get_keydepth: keyname passed was NULL");
    return 1;
  }
  const bool outputs = last && prefix;
  diag_trace(comp, 4, "u_get_keydepth: keyname [%s], keyname ptr [%x]", name,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)));
  uint32_t length = static_cast<uint32_t>(std::strlen(name));
  working_copy copy(platform, name, length);
  if (!copy) {
    diag_print(comp, 0, "u_get_keydepth:1' alloc returned NULL");
    return 1;
  }
  if (depth) *depth = 0;
  int32_t count = 0;
  if (outputs) last[0] = '\0';
  char *state = nullptr;
  for (char *c = str_tokenize(copy.get(), kSeparator, &state); c;
       c = str_tokenize(nullptr, kSeparator, &state)) {
    ++count;
    if (outputs) std::strcpy(last, c);
  }
  if (depth) *depth = count;
  std::memcpy(copy.get(), name, length + 1);
  if (outputs) {
    char *dot = std::strrchr(copy.get(), '.');
    if (!dot) {
      std::strcpy(last, name);
      std::strcpy(prefix, " ");
    } else {
      *dot = '\0';
      std::strcpy(prefix, copy.get());
    }
    diag_print(comp, 4,
               "u_get_keydepth: The keyname [%s] has depth %d. subkey [%s] and prefix [%s]", name,
               count, last, prefix);
  } else {
    diag_print(comp, 4, "u_get_keydepth: The keyname [%s] has depth %d. ", name, count);
  }
  return 0;
}

int32_t u_get_depth(platform_ctx *platform, const char *name, int32_t *depth) {
  return u_get_keydepth(platform, name, depth, nullptr, nullptr);
}

int32_t u_check_keycomp(platform_ctx *platform, const char *name) {
  int comp = diag_comp_id(kComponent);
  if (!name) {
    diag_print(comp, 0, "u_check_keycomp: keyname passed was NULL");
    return 1;
  }
  diag_trace(comp, 4, "u_check_keycomp: keyname passed [%s]", name);
  const uint32_t s = static_cast<uint32_t>(std::strlen(kSeparator));
  const uint32_t n = static_cast<uint32_t>(std::strlen(name));
  uint32_t sum = 0;
  working_copy copy(platform, name, n);
  if (!copy) {
    diag_print(comp, 0, "u_check_keycomp: alloc returned NULL");
    return 1;
  }
  char *state = nullptr;
  char *c = str_tokenize(copy.get(), kSeparator, &state);
  if (!c) {
    diag_print(comp, 0, "u_check_keycomp:2': Case 1");
    return 1;
  }
  int32_t result = 0;
  for (; c; c = str_tokenize(nullptr, kSeparator, &state)) {
    uint32_t len = static_cast<uint32_t>(std::strlen(c));
    sum += s + len;
    if (len > 255) {
      diag_print(comp, 0, "u_check_keycomp:3': Case 2");
      result = 1;
      break;
    }
  }
  if (sum < s + n) {
    diag_print(comp, 0, "u_check_keycomp:3': Case 3 or 4");
    result = 1;
  }
  return result;
}

void *u_zero_buf(void * /*context*/, void *buffer, uint64_t count) {
  if (!buffer || count == 0) return buffer;
  auto *b = static_cast<volatile unsigned char *>(buffer);
  for (uint64_t i = 0; i < count; ++i) b[i] = 0;
  return buffer;
}
}
