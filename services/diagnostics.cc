// Diagnostics service: one line per call, filtered by level, to standard
// error or the file that KVT_DIAG_FILE names.
#include "platform/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

struct config {
  int level = -1;  // unset: nothing is written
  std::string file;
};

// The level is read without a lock on every line; a line that passes it
// takes the output lock.
constexpr int kUnconfigured = -2;
std::atomic<int> g_level{kUnconfigured};
std::mutex g_mutex;  // guards the configuration and the output
std::shared_mutex g_components_mutex;

// The configuration and the components' names live as long as the
// process: never destroyed, as the threads of a program that ends without
// stopping them may still write lines while static destruction runs.
config &configuration() {
  static auto *c = new config;
  return *c;
}
std::vector<std::string> &components() {
  static auto *names = new std::vector<std::string>;
  return *names;
}

void configure_locked() {
  config &c = configuration();
  c = config{};
  if (const char *v = std::getenv("KVT_DIAG_LEVEL"); v && *v) {
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && n >= 0 && n <= 1000) c.level = static_cast<int>(n);
  }
  if (const char *f = std::getenv("KVT_DIAG_FILE"); f && *f) c.file = f;
  g_level.store(c.level, std::memory_order_release);
}

int current_level() {
  int level = g_level.load(std::memory_order_acquire);
  if (level == kUnconfigured) {
    std::lock_guard lock(g_mutex);
    if (g_level.load(std::memory_order_relaxed) == kUnconfigured) configure_locked();
    level = g_level.load(std::memory_order_relaxed);
  }
  return level;
}

std::string component_name(int component) {
  const auto &names = components();
  std::shared_lock lock(g_components_mutex);
  return (component >= 0 && static_cast<size_t>(component) < names.size())
             ? names[static_cast<size_t>(component)]
             : "?";
}

__attribute__((format(printf, 3, 0))) int write_line(int component, int level, const char *format,
                                                     va_list args) {
  if (!format) return -1;
  if (level > current_level()) return 0;
  const std::string name = component_name(component);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard lock(g_mutex);
  FILE *out = stderr;
  if (const std::string &file = configuration().file; !file.empty()) {
    out = std::fopen(file.c_str(), "a");
    if (!out) return -1;
  }
  int written = std::fprintf(out, "%s %d: %s\n", name.c_str(), level, text.c_str());
  std::fflush(out);
  if (out != stderr) std::fclose(out);
  return written;
}

}  // namespace

extern "C" {

int diag_comp_id(const char *component) {
  if (!component) return -1;
  auto &names = components();
  {
    std::shared_lock lock(g_components_mutex);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == component) return static_cast<int>(i);
  }
  std::unique_lock lock(g_components_mutex);
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == component) return static_cast<int>(i);
  names.emplace_back(component);
  return static_cast<int>(names.size() - 1);
}

int diag_print_va(int component, int level, const char *format, va_list args) {
  return write_line(component, level, format, args);
}

int diag_trace(int component, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = write_line(component, level, format, args);
  va_end(args);
  return rc;
}

int diag_print(int component, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = write_line(component, level, format, args);
  va_end(args);
  return rc;
}

void diag_reconfigure(void) {
  std::lock_guard lock(g_mutex);
  configure_locked();
}
}
