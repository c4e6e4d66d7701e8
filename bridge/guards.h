// Ownership of JNI strings, local references and registry key handles: each
// guard releases what it holds when it goes out of scope, so that every path
// gives back what it took.
#ifndef KVT_BRIDGE_GUARDS_H
#define KVT_BRIDGE_GUARDS_H

#include <jni.h>

#include <new>
#include <string>
#include <utility>

#include "bridge/jtext.h"
#include "platform/prkvt.h"

namespace kvt::bridge {

// The text of a Java string in standard UTF-8, as the registry client takes
// it: GetStringUTFChars's modified UTF-8 with each supplementary character
// in its 4-byte form (see jtext.h). A null string gives no text and takes
// nothing; so does a Java exception pending when the guard is made, as no
// JNI call but the release ones may follow it.
class utf_chars {
 public:
  utf_chars(JNIEnv *env, jstring s)
      : env_(env),
        s_(s),
        chars_(s && !env->ExceptionCheck() ? env->GetStringUTFChars(s, nullptr) : nullptr) {
    if (chars_ && has_surrogate_pair(chars_)) {
      try {
        standard_ = to_standard_utf8(chars_);
        converted_ = true;
      } catch (const std::bad_alloc &) {
        release();  // no text, and OutOfMemoryError pending for the Java caller
        throw_out_of_memory(env);
      }
    }
  }
  utf_chars(const utf_chars &) = delete;
  utf_chars &operator=(const utf_chars &) = delete;
  utf_chars(utf_chars &&other) noexcept
      : env_(other.env_),
        s_(other.s_),
        chars_(std::exchange(other.chars_, nullptr)),
        standard_(std::move(other.standard_)),
        converted_(std::exchange(other.converted_, false)) {}
  utf_chars &operator=(utf_chars &&other) noexcept {
    if (this != &other) {
      release();
      env_ = other.env_;
      s_ = other.s_;
      chars_ = std::exchange(other.chars_, nullptr);
      standard_ = std::move(other.standard_);
      converted_ = std::exchange(other.converted_, false);
    }
    return *this;
  }
  ~utf_chars() { release(); }

  const char *get() const { return converted_ ? standard_.c_str() : chars_; }
  explicit operator bool() const { return chars_ != nullptr; }
  void release() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
    chars_ = nullptr;
    standard_.clear();
    converted_ = false;
  }

 private:
  JNIEnv *env_;
  jstring s_;
  const char *chars_;
  std::string standard_;  // the converted text, when it differs
  bool converted_ = false;
};

// A local reference, deleted when the guard goes.
template <class T>
class local_ref {
 public:
  local_ref(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
  local_ref(const local_ref &) = delete;
  local_ref &operator=(const local_ref &) = delete;
  local_ref(local_ref &&other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
  local_ref &operator=(local_ref &&other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~local_ref() { reset(); }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Gives up the reference without deleting it: the caller now owns it.
  [[nodiscard]] T release() { return std::exchange(ref_, nullptr); }
  void reset() {
    if (ref_) env_->DeleteLocalRef(ref_);
    ref_ = nullptr;
  }

 private:
  JNIEnv *env_;
  T ref_;
};

// A registry key handle, closed when the guard goes unless it was closed or
// given up before.
class key_handle {
 public:
  explicit key_handle(prkvt_ctx ctx) : ctx_(ctx) {}
  key_handle(const key_handle &) = delete;
  key_handle &operator=(const key_handle &) = delete;
  ~key_handle() { close(); }

  // The slot for a client call that hands out a handle. A slot that holds a
  // handle already is refused: the call gets a null pointer (and the client
  // refuses it with PRKVT_E_ARGUMENT), so that the handle held is neither
  // overwritten nor leaked.
  prkvt_key *out() { return key_ ? nullptr : &key_; }
  prkvt_key get() const { return key_; }
  explicit operator bool() const { return key_ != 0; }
  // Closes now and gives the client's result (0 when nothing was open).
  prkvt_rc close() {
    prkvt_rc rc = key_ ? prkvt_close_key(ctx_, key_) : 0;
    key_ = 0;
    return rc;
  }
  // The client released the handle itself (a successful delete).
  void forget() { key_ = 0; }

 private:
  prkvt_ctx ctx_;
  prkvt_key key_ = 0;
};

}  // namespace kvt::bridge

#endif
