// The registry client's call scope around one writing native: every write
// the native makes goes into one transaction, committed once, durably, when
// the scope ends (prkvt_begin_batch, prkvt_end_batch in platform/prkvt.h).
#ifndef KVT_BRIDGE_CALL_SCOPE_H
#define KVT_BRIDGE_CALL_SCOPE_H

#include "platform/prkvt.h"

namespace kvt::bridge {

// Begins a scope on the client context; the native calls end() before it
// reports success, and reports the failure instead when end() gives one.
// A scope not ended by then (a failure report was made) ends when the guard
// goes: what the native did before the failure is committed, as the natives
// promise (a copy failing part-way leaves the keys it made). A scope that
// could not be begun (no usable context) is no scope: the native's own
// calls then report what is wrong.
class call_scope {
 public:
  explicit call_scope(prkvt_ctx ctx) : ctx_(ctx), open_(ctx != 0 && prkvt_begin_batch(ctx) == 0) {}
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;
  ~call_scope() { end(); }

  // Commits now: 0, or the client's code for the commit that failed.
  prkvt_rc end() {
    if (!open_) return 0;
    open_ = false;
    return prkvt_end_batch(ctx_);
  }

 private:
  prkvt_ctx ctx_;
  bool open_;
};

}  // namespace kvt::bridge

#endif
