// How a backend tries again what a concurrent change kept from succeeding
// (store.h, Conflicts): the one count of tries and the one back-off that
// every backend's retry loop takes.
#ifndef KVT_REGISTRY_RETRY_H
#define KVT_REGISTRY_RETRY_H

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "registry/store.h"

namespace kvt::registry {

// Tries in all, the first included.
inline constexpr int kMaxAttempts = 16;

// The pause after the failed try number `failed` (0 for the first): a
// random time up to 2^failed ms, at most 64 ms, so that clients that met do
// not meet again in step.
inline void retry_pause(int failed) {
  thread_local std::mt19937 random{std::random_device{}()};
  int ceiling = 1 << std::min(failed, 6);
  std::uniform_int_distribution<int> pause(0, ceiling * 1000);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
}

// Runs attempt until it returns true, at most kMaxAttempts times, with
// retry_pause between tries; then throws store_error PRKVT_E_CONFLICT
// naming what.
inline void retry_on_conflict(const std::string &what, function_ref<bool()> attempt) {
  for (int i = 0; i < kMaxAttempts; ++i) {
    if (attempt()) return;
    retry_pause(i);
  }
  throw store_error{PRKVT_E_CONFLICT, what + ": still changed by other clients after " +
                                          std::to_string(kMaxAttempts) + " attempts"};
}

}  // namespace kvt::registry

#endif
