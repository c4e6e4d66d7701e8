// A progress bar on standard error for long work, shown only when standard
// error is a terminal and the work has gone on for a moment.
#ifndef KVT_TOOLS_KVT_PROGRESS_H
#define KVT_TOOLS_KVT_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>

namespace kvt {

class progress {
 public:
  // verb: what is counted ("imported"); total: 0 when not known beforehand.
  progress(std::string verb, size_t total);
  ~progress();
  progress(const progress &) = delete;
  progress &operator=(const progress &) = delete;

  void step(size_t n = 1);
  // Ends the bar's line (when one was shown).
  void finish();

  // Whether bars are shown at all in this process: standard error is a
  // terminal (KVT_PROGRESS=0 turns them off, 1 forces them).
  static bool enabled();

 private:
  void draw(bool last);

  std::string verb_;
  size_t total_;
  size_t done_ = 0;
  bool shown_ = false;
  bool enabled_;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace kvt

#endif
