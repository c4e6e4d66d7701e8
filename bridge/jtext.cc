#include "bridge/jtext.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "util/utf8.h"

namespace kvt::bridge {

namespace {

using kvt::utf8::decode;
using kvt::utf8::sequence;

const unsigned char *bytes(const char *text) {
  return reinterpret_cast<const unsigned char *>(text);
}

// The surrogate pair at p[0, n): both halves in their 3-byte forms.
bool pair_at(const unsigned char *p, size_t n, sequence high) {
  if (high.length != 3 || !kvt::utf8::is_high_surrogate(high.code) || n < 6) return false;
  sequence low = decode(p + 3, n - 3);
  return low.length == 3 && kvt::utf8::is_low_surrogate(low.code);
}

}  // namespace

bool has_surrogate_pair(const char *modified) {
  const unsigned char *p = bytes(modified);
  size_t n = std::strlen(modified);
  for (size_t i = 0; i < n;) {
    sequence q = decode(p + i, n - i);
    if (q.length == 0) {
      ++i;
      continue;
    }
    if (pair_at(p + i, n - i, q)) return true;
    i += q.length;
  }
  return false;
}

std::string to_standard_utf8(const char *modified) {
  const unsigned char *p = bytes(modified);
  size_t n = std::strlen(modified);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    sequence q = decode(p + i, n - i);
    if (q.length != 0 && pair_at(p + i, n - i, q)) {
      uint32_t c =
          0x10000 + ((q.code - 0xD800) << 10) + (decode(p + i + 3, n - i - 3).code - 0xDC00);
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      i += 6;
      continue;
    }
    size_t take = q.length ? q.length : 1;
    out.append(modified + i, take);
    i += take;
  }
  return out;
}

void throw_out_of_memory(JNIEnv *env) {
  if (env->ExceptionCheck()) return;
  jclass oom = env->FindClass("java/lang/OutOfMemoryError");
  if (!oom) return;  // FindClass's own error is pending
  env->ThrowNew(oom, "no memory for a text in the bridge");
  env->DeleteLocalRef(oom);
}

jstring new_string_utf(JNIEnv *env, const char *text) {
  if (!text || env->ExceptionCheck()) return nullptr;
  const unsigned char *p = bytes(text);
  size_t n = std::strlen(text);
  bool modified = true;  // every sequence one that NewStringUTF takes
  for (size_t i = 0; i < n && modified;) {
    sequence q = decode(p + i, n - i);
    modified = q.length != 0 && q.length != 4;
    i += q.length;
  }
  if (modified) return env->NewStringUTF(text);
  std::vector<jchar> units;
  try {
    units.reserve(n);
  } catch (const std::bad_alloc &) {
    throw_out_of_memory(env);
    return nullptr;
  }
  for (size_t i = 0; i < n;) {
    sequence q = decode(p + i, n - i);
    if (q.length == 0) {
      units.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (q.code >= 0x10000) {
      uint32_t c = q.code - 0x10000;
      units.push_back(static_cast<jchar>(0xD800 | (c >> 10)));
      units.push_back(static_cast<jchar>(0xDC00 | (c & 0x3FF)));
    } else {
      units.push_back(static_cast<jchar>(q.code));
    }
    i += q.length;
  }
  return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

}  // namespace kvt::bridge
