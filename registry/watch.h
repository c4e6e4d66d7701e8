// Watches and the history: what a watch holds between calls, and how the
// client turns journal entries into the events a caller may see.
#ifndef KVT_REGISTRY_WATCH_H
#define KVT_REGISTRY_WATCH_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/prkvt.h"
#include "registry/journal.h"

namespace kvt::registry {

// An open watch. A prkvt_watch_next holds `next` while it reads and waits;
// prkvt_watch_close sets `closed` without it and makes `wake` readable, so
// that a waiting call ends at once (an idle watcher sleeps in one poll).
struct watch_entry {
  watch_entry();
  ~watch_entry();
  watch_entry(const watch_entry &) = delete;
  watch_entry &operator=(const watch_entry &) = delete;
  void close();

  std::string key;  // the watched key's full name
  bool subtree = false;
  std::unique_ptr<change_signal> signal;
  std::mutex next;
  uint64_t position = 0;  // the journal's seq up to which the watcher was told
  // The rest of an entry of several changes (a group of keys created) that
  // did not fit in the caller's room: given first by the next read.
  std::deque<change> backlog;
  std::atomic<bool> closed{false};
  int wake = -1;  // an eventfd, readable once the watch is closed
};

// Fills out from a journal entry (a resync when c is null, for key).
void fill_event(prkvt_event &out, const change *c, const std::string &key);

}  // namespace kvt::registry

#endif
