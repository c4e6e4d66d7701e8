// Group commit: concurrent writers of one process share one transaction and
// its one durable commit, each write in a savepoint of its own, all of them
// run by one thread, the group's leader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "registry/store.h"

namespace kvt::registry {

// What the store does for a group, on the leader's thread.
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
  // Commits the group's transaction (it holds a write at least); the
  // transaction is ended either way, its failure thrown.
  virtual void group_end() = 0;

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

  // A group's writes at most, how long its leader takes in more writes that
  // arrive while it runs them, how long it waits for the members of the
  // group before to come back, and how soon after that group it must begin
  // to wait for them at all (see group_commit.cc).
  static constexpr size_t kMaxGroup = 64;
  static constexpr std::chrono::microseconds kGroupTime{2000};
  static constexpr std::chrono::microseconds kLinger{100};
  static constexpr std::chrono::microseconds kSoon{1000};

 private:
  enum state : uint32_t { waiting, lead, done };

  // A word its writer sleeps on until the leader changes it (a futex). The
  // sleeping bit tells the leader whether to wake anyone. The leader
  // touches nothing of the request after its change (its writer may have
  // returned at once): the wake-up names the address alone.
  class word {
   public:
    static constexpr uint32_t kSleeping = 1u << 31;
    void set(uint32_t to);
    // The word's value once it is not `seen`.
    uint32_t wait_past(uint32_t seen);

   private:
    std::atomic<uint32_t> v_{waiting};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  };

  // How many members the leader and each member woken wake in turn.
  static constexpr size_t kFanOut = 2;

  // A waiting write: what to write (fn, with the caller's identity and
  // rights resolved in its own thread), for whom to journal it, and its
  // result once run.
  struct request {
    request(function_ref<void(transaction &)> f, const std::string *w) : fn(f), writer(w) {}
    function_ref<void(transaction &)> fn;
    const std::string *writer;  // the caller's current_writer()
    word state;
    std::exception_ptr error;
    request *wakes[kFanOut] = {};  // members this one wakes once woken (wake)
  };

  void lead_group(request &me);
  static void wake(request &me);
  void run_one(request &r, bool own, bool &begun);

  group_host &host_;
  std::mutex mutex_;  // the fields below
  std::deque<request *> queue_;
  bool open_ = false;     // a group runs and takes in the queue
  bool forming_ = false;  // the next group's leader waits for write_lock_
  size_t released_ = 0;   // members of the last group not back with a write since
  std::chrono::steady_clock::time_point released_at_;  // when that group ended
  std::mutex write_lock_;  // held by the group that runs, to its commit's end
};

}  // namespace kvt::registry
