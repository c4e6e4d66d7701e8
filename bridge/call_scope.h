// The registry client's call scope around one writing native: every write
// the native makes goes into one transaction, committed once, durably, when
// the scope ends (prkvt_begin_batch, prkvt_end_batch in platform/prkvt.h);
// and the native's call run again when that end asks for it.
#ifndef KVT_BRIDGE_CALL_SCOPE_H
#define KVT_BRIDGE_CALL_SCOPE_H

#include <jni.h>

#include "bridge/callbacks.h"
#include "bridge/trace.h"
#include "platform/prkvt.h"
#include "registry/retry.h"

namespace kvt::bridge {

// Thrown by call_scope::end() to run_call: the call is to run again.
struct call_again {};

// The try of a native's call that run_call is making.
class call_try {
 public:
  explicit call_try(bool last) : last_(last) {}
  bool last() const { return last_; }

 private:
  bool last_;
};

// Begins a scope on the client context; the native calls end() before it
// reports success, and reports the failure instead when end() gives one.
// A scope not ended by then (a failure report was made) ends when the guard
// goes: what the native did before the failure is committed, as the natives
// promise (a copy failing part-way leaves the keys it made). A scope that
// could not be begun (no usable context) is no scope: the native's own
// calls then report what is wrong.
//
// With the try of run_call, end() does not return PRKVT_E_RERUN unless the
// try is the last: it throws call_again, and run_call runs the call again.
class call_scope {
 public:
  explicit call_scope(prkvt_ctx ctx, const call_try *attempt = nullptr)
      : ctx_(ctx), attempt_(attempt), open_(ctx != 0 && prkvt_begin_batch(ctx) == 0) {}
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;
  ~call_scope() { close(); }

  // Commits now: 0, or the client's code for the commit that failed.
  prkvt_rc end() {
    prkvt_rc rc = close();
    if (rc == PRKVT_E_RERUN && attempt_ && !attempt_->last()) throw call_again{};
    return rc;
  }

 private:
  prkvt_rc close() {
    if (!open_) return 0;
    open_ = false;
    return prkvt_end_batch(ctx_);
  }

  prkvt_ctx ctx_;
  const call_try *attempt_;
  bool open_;
};

// Runs body(const call_try &), the whole of a writing native's call after
// its caller object's check, and runs it again, at most
// kvt::registry::kMaxAttempts times in all with the registry's pause between,
// when its scope's end gives PRKVT_E_RERUN: another client changed what the
// call's registry calls read, or took the name they gave a new key, after
// they returned, so that what they returned may be wrong (a key created that
// another client made). Nothing of the scope was committed and the call has
// reported nothing yet (end() comes before its report), so it can run again
// from the start: its strings taken anew, its registry calls made again and
// traced as they are made, behind one trace line that says why. The last try
// reports PRKVT_E_RERUN as any failed end. Nothing runs again once a Java
// exception is pending.
template <class Body>
void run_call(JNIEnv *env, jobject caller, const char *native, Body &&body) {
  for (int attempt = 0;; ++attempt) {
    call_try current(attempt + 1 >= kvt::registry::kMaxAttempts);
    try {
      body(current);
      return;
    } catch (const call_again &) {
    }
    if (pending(env)) return;
    prsrvut_trace(env, caller,
                  "%s: prkvt_end_batch retval = %d: another client changed what the call used, "
                  "running it again\n",
                  native, static_cast<int>(PRKVT_E_RERUN));
    kvt::registry::retry_pause(attempt);
  }
}

}  // namespace kvt::bridge

#endif
