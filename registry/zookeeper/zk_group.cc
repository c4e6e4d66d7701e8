#include "registry/zookeeper/zk_group.h"

#include <utility>

namespace kvt::registry::zk {

write_group::write_group(send_fn send, size_t base, size_t limit, size_t in_flight)
    : send_(std::move(send)), base_(base), limit_(limit), most_in_flight_(in_flight) {}

write_outcome write_group::write(const std::vector<write_op> &ops, size_t bytes) {
  member m{&ops, bytes, {}, nullptr};
  {
    std::unique_lock lock(mutex_);
    queue_.push_back(&m);
    // Whoever finds a multi free sends the writes at the head of the queue,
    // its own among them or not, and looks again.
    while (!m.done) {
      if (in_flight_ >= most_in_flight_ || queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      std::vector<member *> batch = take();
      ++in_flight_;
      lock.unlock();
      try {
        run(batch);
      } catch (...) {  // out of memory: no write of the batch is left waiting
        for (member *b : batch)
          if (!b->resolved) b->error = std::current_exception();
      }
      lock.lock();
      --in_flight_;
      for (member *b : batch) b->done = true;
      changed_.notify_all();
    }
  }
  if (m.error) std::rethrow_exception(m.error);
  return std::move(m.out);
}

// With mutex_ held: the waiting writes that fit in one multi, oldest first
// (the first whatever its size: it fits alone, session::write checked).
std::vector<write_group::member *> write_group::take() {
  std::vector<member *> batch;
  size_t bytes = base_, ops = 0;
  while (!queue_.empty() && batch.size() < kMaxWrites) {
    member *m = queue_.front();
    if (!batch.empty() && (bytes + m->bytes > limit_ || ops + m->ops->size() > kMaxOps)) break;
    bytes += m->bytes;
    ops += m->ops->size();
    batch.push_back(m);
    queue_.pop_front();
  }
  return batch;
}

void write_group::alone(member *m) {
  try {
    std::vector<bool> told;
    m->out = send_(*m->ops, {m->ops->size()}, &told, true);
    m->out.told = !told.empty() && told[0];
  } catch (...) {
    m->error = std::current_exception();
  }
  m->resolved = true;
}

// Sends the batch as one multi. When one write's op fails it, that write
// goes again alone afterwards (for its own true result: the failure may
// rest on an earlier write of the multi) and the others go again together.
void write_group::run(std::vector<member *> batch) {
  std::vector<member *> failed;
  while (batch.size() > 1) {
    std::vector<write_op> ops;
    std::vector<size_t> ends;
    for (member *m : batch) {
      ops.insert(ops.end(), m->ops->begin(), m->ops->end());
      ends.push_back(ops.size());
    }
    write_outcome r;
    std::vector<bool> told;
    try {
      r = send_(ops, ends, &told, false);
    } catch (const store_error &e) {
      // The whole went or not as one: each write has the same outcome
      // (a copy each, for its caller may change it).
      for (member *m : batch) m->error = std::make_exception_ptr(e);
      for (member *m : batch) m->resolved = true;
      batch.clear();
      break;
    } catch (...) {
      for (member *m : batch) m->error = std::current_exception();
      for (member *m : batch) m->resolved = true;
      batch.clear();
      break;
    }
    if (r.rc == ZOK) {
      size_t from = 0;
      for (size_t i = 0; i < batch.size(); ++i) {
        write_outcome &out = batch[i]->out;
        out.settled = r.settled;
        out.told = told[i];
        if (!r.settled)
          out.stats.assign(r.stats.begin() + static_cast<std::ptrdiff_t>(from),
                           r.stats.begin() + static_cast<std::ptrdiff_t>(ends[i]));
        from = ends[i];
        batch[i]->resolved = true;
      }
      batch.clear();
      break;
    }
    if (r.failed >= ops.size()) {
      // The fence's: nothing applied, each re-runs as after a conflict.
      for (member *m : batch) {
        m->out.rc = ZBADVERSION;
        m->out.failed = m->ops->size();
        m->resolved = true;
      }
      batch.clear();
      break;
    }
    size_t i = 0;
    while (ends[i] <= r.failed) ++i;
    failed.push_back(batch[i]);
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (member *m : batch) alone(m);
  for (member *m : failed) alone(m);
}

}  // namespace kvt::registry::zk
