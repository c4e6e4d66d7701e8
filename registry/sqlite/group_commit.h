// Group commit: concurrent writers of one process share one transaction and
// its one durable commit, each write in a savepoint of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "registry/store.h"

namespace kvt::registry {

// What the store does for a group, on the thread the group gives it.
class group_host {
 public:
  virtual ~group_host() = default;
  // Begins the group's write transaction and makes its first write in it,
  // as a write alone makes it; on a failure the transaction is rolled back
  // and the failure thrown.
  virtual void group_first(function_ref<void(transaction &)> fn) = 0;
  // A later write of the group in a savepoint of its own, undone alone when
  // it fails (its failure thrown); throws without running fn when the
  // transaction is gone (SQLite ended it after a failure).
  virtual void group_next(function_ref<void(transaction &)> fn) = 0;
  // Commits the group (any: a write of it succeeded); the transaction is
  // ended either way, its failure thrown.
  virtual void group_end(bool any) = 0;

 protected:
  group_host() = default;
};

// The grouping of one store's writes (see group_commit.cc).
class group_commit {
 public:
  explicit group_commit(group_host &host) : host_(host) {}
  group_commit(const group_commit &) = delete;
  group_commit &operator=(const group_commit &) = delete;

  // Runs fn as one write of a group; returns once the group's commit that
  // holds it is durable, or throws fn's failure or the commit's.
  void write(function_ref<void(transaction &)> fn);

  enum phase : uint32_t { queued, lead, soon, turn, done };

  // A word its member sleeps on until another thread changes it (a futex).
  // The sleeping bit tells the one who changes it whether to wake anyone:
  // no system call for a member that spins. The waker touches nothing of
  // the member after its change (the member may have returned at once):
  // the wake-up names the address alone.
  class word {
   public:
    static constexpr uint32_t kSleeping = 1u << 31;
    void set(uint32_t to);
    // The word's value once it is not `seen`, spinning up to spin first.
    uint32_t wait_past(uint32_t seen, std::chrono::microseconds spin);

   private:
    std::atomic<uint32_t> v_{queued};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  };

  struct member {
    explicit member(function_ref<void(transaction &)> f) : fn(f) {}
    function_ref<void(transaction &)> fn;
    word phase;
    size_t index = 0;  // in the group, set when it joins one
    std::exception_ptr error;
  };

  static constexpr size_t kMaxGroup = 64;
  static constexpr size_t kAhead = 2;
  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr std::chrono::microseconds kGroupTime{2000};

 private:
  // The group under way; one at a time (busy_).
  struct run {
    member *members[kMaxGroup];
    size_t size = 0;
    bool open = false;  // its turns go on: members may join (under mutex_)
    std::chrono::steady_clock::time_point deadline;
  };

  void join_queued();
  void lead_group();
  void take_turn(size_t i);
  void pass_turn(size_t next);
  void commit_group(size_t end);
  void end_group(size_t end, std::exception_ptr failure);

  group_host &host_;
  std::mutex mutex_;
  std::deque<member *> queue_;
  bool busy_ = false;  // a write or a group is under way
  run group_;          // the group under way
};

}  // namespace kvt::registry
