#include "kvt/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvt {
namespace {

using clock = std::chrono::steady_clock;
// Work of a known large size shows at once; other work once it lasts.
constexpr size_t kLarge = 1000;
constexpr auto kDelay = std::chrono::milliseconds(200);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr size_t kWidth = 30;

}  // namespace

bool progress::enabled() {
  const char *forced = std::getenv("KVT_PROGRESS");
  if (forced && std::strcmp(forced, "0") == 0) return false;
  if (forced && std::strcmp(forced, "1") == 0) return true;
  return isatty(STDERR_FILENO) == 1;
}

progress::progress(std::string verb, size_t total)
    : verb_(std::move(verb)), total_(total), enabled_(enabled()), start_(clock::now()) {}

progress::~progress() { finish(); }

void progress::step(size_t n) {
  done_ += n;
  if (!enabled_) return;
  auto now = clock::now();
  if (total_ < kLarge && now - start_ < kDelay) return;
  if (shown_ && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  draw(false);
}

void progress::finish() {
  if (!shown_) return;
  draw(true);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  shown_ = false;
  enabled_ = false;
}

void progress::draw(bool last) {
  double seconds = std::chrono::duration<double>(clock::now() - start_).count();
  double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string bar;
  if (total_ > 0) {
    size_t filled = done_ >= total_ ? kWidth : done_ * kWidth / total_;
    bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    std::fprintf(stderr, "\r%s%s %zu/%zu keys, %.0f keys/s\033[K", bar.c_str(), verb_.c_str(),
                 done_, total_, rate);
  } else {
    std::fprintf(stderr, "\r%s %zu keys, %.0f keys/s\033[K", verb_.c_str(), done_, rate);
  }
  (void)last;
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace kvt
