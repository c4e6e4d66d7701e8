// The Registry API's own binding over the client's C API: no caller object,
// no trace, failures raised as Java exceptions from here.
//
// Inside, a failure is a C++ exception (registry_failure, refusal); every
// native runs its body through guarded(), the one boundary where they become
// the pending Java exception, so that nothing C++ crosses into the JVM.
#ifndef KVT_BINDING_BINDING_H
#define KVT_BINDING_BINDING_H

#include <jni.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/prkvt.h"

namespace kvt::binding {

// The API's own codes beside the client's (RegistryError in Java).
enum : int32_t {
  kWrongType = 100,       // the key holds a value of another type
  kMalformedValue = 101,  // the value is not in the layout of its type
};

// A failed client call: its code and the thread's "PRKV-<code>: ..." text,
// taken at once (any later client call clears the record).
struct registry_failure {
  int32_t code;
  std::string text;
};

// What the binding itself refuses: RegistryException with one of the codes
// above, or IllegalArgumentException (code 0).
struct refusal {
  int32_t code;
  std::string text;
};

// Throws registry_failure for rc (not 0) of a call on ctx.
[[noreturn]] void fail(prkvt_ctx ctx, prkvt_rc rc);
// Calls fail unless rc is 0.
inline void check(prkvt_ctx ctx, prkvt_rc rc) {
  if (rc != 0) fail(ctx, rc);
}
[[noreturn]] void refuse_argument(std::string text);
[[noreturn]] void refuse_value(int32_t code, std::string text);

// A Java exception is pending: unwind to guarded() and leave it pending.
struct java_pending {};

// The classes and members the binding calls, looked up once when the class
// declaring the natives is initialised (the JVM runs that once, before any
// of its natives can be called). False with an exception pending when one
// is missing.
bool cache_ids(JNIEnv *env);
struct java_ids {
  jclass string;
  jclass registry_exception;
  jmethodID registry_exception_init;  // (int code, String message)
  jclass illegal_argument;
  jclass key_info;
  jmethodID key_info_init;  // (int type, long size, String user, String group, int, int, int)
  jclass packed_list;
  jmethodID packed_list_init;  // (byte[] strings, int count)
  jmethodID packed_list_held;  // (ByteBuffer strings, long ref): bytes the client holds
  jclass registry_event;
  // (int kind, long sequence, long timeMillis, String writer, String key, String newKey)
  jmethodID registry_event_init;
};
const java_ids &ids();

// The process's effective user and primary group, read when the ids are
// cached; the owners of keys the binding creates.
const std::string &process_user();
const std::string &process_group();

void throw_registry_exception(JNIEnv *env, int32_t code, const std::string &text);
void throw_out_of_memory(JNIEnv *env);

// Runs body, turning what it throws into the pending Java exception; the
// result is then a zero value, which the JVM ignores.
template <class F>
auto guarded(JNIEnv *env, F &&body) noexcept -> std::invoke_result_t<F> {
  using result = std::invoke_result_t<F>;
  try {
    return body();
  } catch (const registry_failure &f) {
    throw_registry_exception(env, f.code, f.text);
  } catch (const refusal &r) {
    if (r.code == 0) {
      if (!env->ExceptionCheck()) env->ThrowNew(ids().illegal_argument, r.text.c_str());
    } else {
      throw_registry_exception(env, r.code, r.text);
    }
  } catch (const java_pending &) {
  } catch (const std::bad_alloc &) {
    throw_out_of_memory(env);
  } catch (...) {
    throw_out_of_memory(env);  // nothing else is thrown inside; never let it escape
  }
  if constexpr (!std::is_void_v<result>) return result{};
}

// Leaves with java_pending when the JVM has an exception pending.
inline void check_java(JNIEnv *env) {
  if (env->ExceptionCheck()) throw java_pending{};
}

// A Java string's text in standard UTF-8 (the bridge's conversion), held
// for the call; a null string is refused with IllegalArgumentException
// naming what.
class text {
 public:
  text(JNIEnv *env, jstring s, const char *what);
  text(const text &) = delete;
  text &operator=(const text &) = delete;
  ~text();
  const char *get() const { return converted_.empty() ? chars_ : converted_.c_str(); }
  size_t size() const;

 private:
  JNIEnv *env_;
  jstring s_;
  const char *chars_;
  std::string converted_;  // the standard form, when it differs
};

// A Java string from client text (standard or modified UTF-8, as the bridge
// converts it); java_pending when the JVM could not make it.
jstring new_string(JNIEnv *env, const char *text);

// A key handle, closed when it goes.
class key {
 public:
  key(prkvt_ctx ctx, const char *name);  // opens, or throws registry_failure
  key(prkvt_ctx ctx, prkvt_key handle) : ctx_(ctx), key_(handle) {}
  key(const key &) = delete;
  key &operator=(const key &) = delete;
  ~key() {
    if (key_) prkvt_close_key(ctx_, key_);
  }
  prkvt_key get() const { return key_; }
  void forget() { key_ = 0; }  // released by the client (a delete)

 private:
  prkvt_ctx ctx_;
  prkvt_key key_ = 0;
};

// Opens the key into *out: true, false when it does not exist, else throws.
bool open_if_exists(prkvt_ctx ctx, const char *name, prkvt_key *out);

// A value as the client gives it: small values stay in the record, larger
// ones on the heap. One byte is always free behind the value (for a NUL
// that a reader adds).
struct value {
  int32_t type = 0;
  uint32_t size = 0;
  const char *data() const { return heap ? heap.get() : inline_bytes; }
  char *data() { return heap ? heap.get() : inline_bytes; }
  char inline_bytes[4096];
  std::unique_ptr<char[]> heap;  // not zeroed: the client fills it
};
// Reads the key's value whole, whatever its size.
void read_value(prkvt_ctx ctx, prkvt_key key, value &out);

// The call scope of the calling thread, ended when it goes: committed by
// commit(), abandoned when it goes uncommitted (an exception), so that a
// multi-step operation is all or nothing.
class scope {
 public:
  explicit scope(prkvt_ctx ctx);
  scope(const scope &) = delete;
  scope &operator=(const scope &) = delete;
  ~scope() {
    if (open_) prkvt_abort_batch(ctx_);
  }
  void commit();

 private:
  prkvt_ctx ctx_;
  bool open_ = false;
};

// A security record from its parts; names of at most 63 bytes (refused
// otherwise).
sec_attr make_record(int32_t user_perm, int32_t group_perm, int32_t other_perm,
                     const std::string &user, const std::string &group);
// The record for a key created as the natives' security type (1 to 6), as
// the natives build it; user and group override when not null. parent is
// the new key's parent name (for INHERITED).
sec_attr record_for(prkvt_ctx ctx, int32_t security_type, const char *parent, const char *user,
                    const char *group);
// Creates name below the top-level key with record, the value (type 0: none)
// set in the same call, then applies the record when the client had to
// create it with the process's own group first. The new key's handle.
prkvt_key create(prkvt_ctx ctx, const char *name, const sec_attr &record, int32_t type,
                 const void *bytes, uint32_t size);

// Copies the value, sub-tree and security of source onto the existing
// destination, the destination's record adapted to security_type.
void copy_tree(prkvt_ctx ctx, const char *source, const char *destination, int32_t security_type);

}  // namespace kvt::binding

#endif
