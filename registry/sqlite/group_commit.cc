// Group commit. A writer that finds no group forming leads the next one: it
// waits for the group under way to end its commit (write_lock_), then runs
// its own write and those of every writer that queued behind it, each in a
// savepoint of its own, in the order they queued, on its one connection,
// and commits once (one sync). Writers that arrive while it runs their
// writes join its group; those that arrive during its commit form the next
// group, whose leader waits for the lock meanwhile. Then each member learns
// its result, the member's own failure or the commit's (which is
// everyone's): the leader wakes two members, and each member woken wakes
// two more before it returns, so that a group of 16 is awake after four
// wake-ups in turn rather than 15 (each a system call that a loaded
// machine makes slow). A writer alone runs its write as a write
// without grouping does, plus five uncontended locks and three clock reads.
//
// A member's fn runs on the leader's thread with the member's writer set and
// running_for_another() true: what it records of a failure travels with the
// failure, and the member's thread records it for itself once it wakes
// (api.cc). The members are blocked meanwhile, so their fn's captures stay.
//
// The members of a commit are blocked in it while the next group forms, so
// that without more the threads of a busy process split into two groups
// that alternate. A leader that finds the queue empty therefore waits for
// the members of the group before it that have not come back with a write
// yet (released_), for at most kLinger after it began, when it began
// within kSoon of that group's end: threads that write again at once then
// share every commit, and writers that come now and then never wait.
// A writer alone (the group before was its own) never waits.
//
// The group is bounded: at most kMaxGroup writes, and the leader takes in
// arrivals only during kGroupTime after it began; what is left in the queue
// then goes to the next group. A group holds the write lock for at most
// about one commit's work.
#include "registry/sqlite/group_commit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "registry/journal.h"

namespace kvt::registry {

namespace {
thread_local bool t_for_another = false;

struct for_another {
  for_another() { t_for_another = true; }
  ~for_another() { t_for_another = false; }
};
}  // namespace

bool running_for_another() { return t_for_another; }

void group_commit::word::set(uint32_t to) {
  auto *addr = reinterpret_cast<uint32_t *>(&v_);
  if (v_.exchange(to, std::memory_order_acq_rel) & kSleeping)
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint32_t group_commit::word::wait_past(uint32_t seen) {
  for (;;) {
    uint32_t expected = seen;
    if (v_.compare_exchange_strong(expected, seen | kSleeping, std::memory_order_acq_rel))
      expected = seen | kSleeping;
    if (expected != (seen | kSleeping)) return expected;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&v_), FUTEX_WAIT_PRIVATE, seen | kSleeping,
            nullptr, nullptr, 0);
  }
}

// A member woken wakes the members the leader gave it: the wake-ups of a
// group run side by side on the members' threads, not one after another on
// the leader's. Each of them is blocked until then, so its request stays.
void group_commit::wake(request &me) {
  for (request *r : me.wakes)
    if (r) r->state.set(done);
}

void group_commit::write(function_ref<void(transaction &)> fn) {
  request me(fn, &current_writer());
  bool leading = false;
  {
    std::lock_guard lock(mutex_);
    if (released_ > 0) --released_;
    if (open_ || forming_) {
      queue_.push_back(&me);
    } else {
      forming_ = true;
      leading = true;
    }
  }
  if (!leading && me.state.wait_past(waiting) == done) {
    wake(me);
    if (me.error) std::rethrow_exception(me.error);
    return;
  }
  lead_group(me);  // led from the start, or handed the queue's rest
  if (me.error) std::rethrow_exception(me.error);
}

// One write of the group: the first of a transaction begins it (a failure
// then rolls it back, and the next write begins another), the others in
// their savepoints. own: the leader's write, run as its own call.
void group_commit::run_one(request &r, bool own, bool &begun) {
  try {
    if (own) {
      if (begun)
        host_.group_next(r.fn);
      else
        host_.group_first(r.fn);
    } else {
      writer_guard writer(*r.writer);
      for_another mark;
      if (begun)
        host_.group_next(r.fn);
      else
        host_.group_first(r.fn);
    }
    begun = true;
  } catch (...) {
    // A failed first write rolled the transaction back: begun stays false.
    r.error = std::current_exception();
  }
}

void group_commit::lead_group(request &me) {
  std::unique_lock held(write_lock_);
  request *members[kMaxGroup];
  size_t n = 0;
  members[n++] = &me;
  request *promoted = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kGroupTime;
  auto linger_end = start;
  {
    std::lock_guard lock(mutex_);
    forming_ = false;
    open_ = true;
    // Members that did not come back soon after their commit are not
    // writing at once: nobody waits for them.
    if (start - released_at_ < kSoon) linger_end = start + kLinger;
  }
  bool begun = false;  // a transaction holds a write of the group
  for (size_t i = 0;;) {
    for (; i < n; ++i) run_one(*members[i], i == 0, begun);
    std::unique_lock lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!queue_.empty() && n < kMaxGroup && now < deadline) {
      while (!queue_.empty() && n < kMaxGroup) {
        members[n++] = queue_.front();
        queue_.pop_front();
      }
      continue;
    }
    if (queue_.empty() && released_ > 0 && n < kMaxGroup && now < linger_end) {
      // Writers of the group before are on their way back: wait for them.
      lock.unlock();
      std::this_thread::yield();
      continue;
    }
    open_ = false;
    // Writes left for lack of room or time: the first of them leads the
    // next group unless a leader already waits.
    if (!queue_.empty() && !forming_) {
      promoted = queue_.front();
      queue_.pop_front();
      forming_ = true;
    }
    break;
  }
  if (promoted) promoted->state.set(lead);
  if (begun) {
    try {
      host_.group_end();
    } catch (...) {
      // Nothing of the group is in the store: every member fails, those
      // whose own write had failed with their own failure.
      std::exception_ptr failure = std::current_exception();
      for (size_t i = 0; i < n; ++i)
        if (!members[i]->error) members[i]->error = failure;
    }
  }
  {
    std::lock_guard lock(mutex_);
    released_ = n;
    released_at_ = std::chrono::steady_clock::now();
  }
  held.unlock();
  for (size_t i = 1; i < n; ++i)
    for (size_t k = 0; k < kFanOut; ++k)
      members[i]->wakes[k] = kFanOut * i + k + 1 < n ? members[kFanOut * i + k + 1] : nullptr;
  for (size_t k = 1; k <= kFanOut && k < n; ++k) members[k]->state.set(done);
}

}  // namespace kvt::registry
