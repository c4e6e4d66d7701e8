// Formatting, thread identity and the tokenizer.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format.h"

extern "C" {

int fmt_print_va(void * /*fmt_ctx*/, char *target, size_t limit, const char *format,
                 va_list args) {
  if (!target || !format) return -1;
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
  size_t count = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
  std::memcpy(target, text, count);
  return static_cast<int>(count);
}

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
  long tid = syscall(SYS_gettid);
  return std::snprintf(buffer, capacity, "%ld.%ld", static_cast<long>(getpid()), tid);
}

char *str_tokenize(char *text, const char *separators, char **state) {
  if (!separators || !state) return nullptr;
  return strtok_r(text, separators, state);
}
}
