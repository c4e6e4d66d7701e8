// Group commit. A writer that finds no write under way leads a group: it
// begins a write transaction and makes its own write in it, as a write
// alone does; the writers that queued meanwhile join the group, and more
// may join while its turns go on. Every member runs its own fn on its own
// thread (what a call records, its failure's text included, stays its
// thread's), in a savepoint of its own, so that a write that fails undoes
// only itself; the turns pass from member to member in the order they
// queued, each handing the transaction to the next directly. The member
// whose turn finds nobody after it commits, once (one sync), and wakes
// the others, which return with their own results (the commit's failure
// is everyone's). Writers that queue during that commit form the next
// group, led by the first of them.
//
// A thread takes tens of microseconds to run again after its wake-up:
// members that arrive while turns go on, and those woken kAhead turns
// before their own, wait for their turn yielding the processor (at most
// kSpin) instead of sleeping. A group takes at most kMaxGroup members, and
// once its turns have held the write lock for kGroupTime the members whose
// turn has not come go back to the head of the queue: a group holds the
// lock for at most about one commit's work, whatever its writes.
#include "registry/sqlite/group_commit.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvt::registry {

void group_commit::word::set(uint32_t to) {
  auto *addr = reinterpret_cast<uint32_t *>(&v_);
  if (v_.exchange(to, std::memory_order_acq_rel) & kSleeping)
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint32_t group_commit::word::wait_past(uint32_t seen, std::chrono::microseconds spin) {
  uint32_t now = v_.load(std::memory_order_acquire);
  if (now != seen) return now;
  if (spin.count() > 0) {
    auto end = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 1;; ++i) {
      sched_yield();
      now = v_.load(std::memory_order_acquire);
      if (now != seen) return now;
      if (i % 8 == 0 && std::chrono::steady_clock::now() > end) break;
    }
  }
  for (;;) {
    uint32_t expected = seen;
    if (v_.compare_exchange_strong(expected, seen | kSleeping, std::memory_order_acq_rel))
      expected = seen | kSleeping;
    if (expected != (seen | kSleeping)) return expected;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&v_), FUTEX_WAIT_PRIVATE, seen | kSleeping,
            nullptr, nullptr, 0);
  }
}

void group_commit::write(function_ref<void(transaction &)> fn) {
  member me(fn);
  uint32_t p = queued;
  bool spin = false;
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
      group_.size = 1;
      group_.members[0] = &me;
      p = lead;
    } else {
      queue_.push_back(&me);
      spin = group_.open;
    }
  }
  for (;;) {
    switch (p) {
      case lead:
        lead_group();
        p = me.phase.wait_past(lead, std::chrono::microseconds(0));
        break;
      case turn:
        take_turn(me.index);
        p = me.phase.wait_past(turn, std::chrono::microseconds(0));
        break;
      case done:
        if (me.error) std::rethrow_exception(me.error);
        return;
      case soon:
        p = me.phase.wait_past(soon, kSpin);
        break;
      default:
        p = me.phase.wait_past(queued, spin ? kSpin : std::chrono::microseconds(0));
        spin = false;
        break;
    }
  }
}

// Members of the queue join the group under way, up to kMaxGroup; under
// mutex_.
void group_commit::join_queued() {
  run &g = group_;
  while (!queue_.empty() && g.size < kMaxGroup) {
    member *m = queue_.front();
    queue_.pop_front();
    m->index = g.size;
    g.members[g.size++] = m;
  }
}

// The leader's part: the group's transaction and the first turn, its own
// write as a write alone makes it (nobody else has written yet: a failure
// rolls the transaction back).
void group_commit::lead_group() {
  run &g = group_;
  member &me = *g.members[0];
  g.deadline = std::chrono::steady_clock::now() + kGroupTime;
  {
    std::lock_guard lock(mutex_);
    join_queued();
    g.open = true;
  }
  for (size_t i = 1; i <= kAhead && i < g.size; ++i) g.members[i]->phase.set(soon);
  try {
    host_.group_first(me.fn);
  } catch (...) {
    me.error = std::current_exception();
    // The others go on in the next group, without this failure.
    end_group(1, nullptr);
    return;
  }
  pass_turn(1);
}

// Member i's write, in a savepoint of the group's transaction.
void group_commit::take_turn(size_t i) {
  run &g = group_;
  member &m = *g.members[i];
  if (i + kAhead < g.size) g.members[i + kAhead]->phase.set(soon);
  try {
    host_.group_next(m.fn);
  } catch (...) {
    m.error = std::current_exception();
  }
  pass_turn(i + 1);
}

// The turn passes to member next, joined now if need be, or the group
// commits: nobody is left, or its time is up.
void group_commit::pass_turn(size_t next) {
  run &g = group_;
  bool in_time = std::chrono::steady_clock::now() < g.deadline;
  if (next < g.size && in_time) {
    g.members[next]->phase.set(turn);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (next == g.size && in_time) join_queued();
    if (next == g.size || !in_time) g.open = false;
  }
  if (next < g.size && in_time) {
    g.members[next]->phase.set(turn);
    return;
  }
  commit_group(next);
}

// The group's commit, by the thread of its last turn: members [0, end)
// ran, the others go back to the head of the queue.
void group_commit::commit_group(size_t end) {
  run &g = group_;
  bool any = false;
  for (size_t i = 0; i < end; ++i) any = any || !g.members[i]->error;
  std::exception_ptr failure;
  try {
    host_.group_end(any);
  } catch (...) {
    // Nothing of the group is in the store, and every member fails (those
    // whose own write had failed with their own text).
    failure = std::current_exception();
  }
  end_group(end, failure);
}

// Wakes the members [0, end) of the group with their results (failure:
// the group's, for those without their own); the others and the queue
// form the next group, whose leader is woken first.
void group_commit::end_group(size_t end, std::exception_ptr failure) {
  run &g = group_;
  member *ran[kMaxGroup];
  for (size_t i = 0; i < end; ++i) {
    ran[i] = g.members[i];
    if (failure && !ran[i]->error) ran[i]->error = failure;
  }
  {
    std::lock_guard lock(mutex_);
    for (size_t i = g.size; i-- > end;) {
      g.members[i]->phase.set(queued);
      queue_.push_front(g.members[i]);
    }
    g.size = 0;
    if (queue_.empty()) {
      busy_ = false;
    } else {
      join_queued();  // g is the next group's from here on
      g.members[0]->phase.set(lead);
    }
  }
  for (size_t i = 0; i < end; ++i) ran[i]->phase.set(done);
}

}  // namespace kvt::registry
