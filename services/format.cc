// Formatting, thread identity and the tokenizer.
#include "platform/format.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The calling thread's identity text, made once per thread; a forked child
// (whose only thread has a new identity) makes it anew.
thread_local char t_identity[64];
thread_local int t_identity_len = 0;

// Runs in a forked child. Its one thread inherits the parent's text, so setting the length to zero
// makes identity() format the text again with the child's own ids.
void forget_identity() { t_identity_len = 0; }

const char *identity(int *len) {
  // The static initialiser registers the fork handler once per process, whichever thread gets here
  // first.
  static const bool registered = pthread_atfork(nullptr, nullptr, forget_identity) == 0;
  (void)registered;
  if (t_identity_len <= 0) {
    long tid = syscall(SYS_gettid);
    t_identity_len =
        std::snprintf(t_identity, sizeof t_identity, "%ld.%ld", static_cast<long>(getpid()), tid);
  }
  *len = t_identity_len;
  return t_identity;
}

}  // namespace

extern "C" {

int fmt_print_va(void * /*fmt_ctx*/, char *target, size_t limit, const char *format, va_list args) {
  if (!target || !format) return -1;
  // A text of up to 1023 characters is formatted once, on the stack; a longer one takes a second
  // pass into a string of n + 1. The first pass reads a copy because a va_list cannot be walked
  // twice.
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  const char *text = small;
  std::string large;
  if (static_cast<size_t>(n) >= sizeof small) {
    large.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    text = large.data();
  }
  // No terminator is written, so the caller must go by the returned count: a text of 10 with a
  // limit of 4 stores 4 characters and returns 4.
  size_t count = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
  std::memcpy(target, text, count);
  return static_cast<int>(count);
}

// Returns the length of the whole text even when it was cut, so a result of limit or more means
// truncation. A null target with limit 0 only measures.
int str_printf(char *target, size_t limit, const char *format, ...) {
  if (!format || (!target && limit)) return -1;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(target, limit, format, args);
  va_end(args);
  return n;
}

int thread_id_print(void * /*thread_ctx*/, void * /*thread_arg*/, char *buffer, size_t capacity) {
  if (!buffer || capacity == 0) return -1;
  int len = 0;
  const char *text = identity(&len);
  return std::snprintf(buffer, capacity, "%s", text) < 0 ? -1 : len;
}

char *str_tokenize(char *text, const char *separators, char **state) {
  if (!separators || !state) return nullptr;
  return strtok_r(text, separators, state);
}
}
