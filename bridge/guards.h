// Ownership of JNI strings, local references and registry key handles: each
// guard releases what it holds when it goes out of scope, so that every path
// gives back what it took.
#ifndef KVT_BRIDGE_GUARDS_H
#define KVT_BRIDGE_GUARDS_H

#include <jni.h>

#include <utility>

#include "platform/prkvt.h"

namespace kvt::bridge {

// The modified UTF-8 text of a Java string (GetStringUTFChars). A null
// string gives no text and takes nothing.
class utf_chars {
 public:
  utf_chars(JNIEnv *env, jstring s)
      : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
  utf_chars(const utf_chars &) = delete;
  utf_chars &operator=(const utf_chars &) = delete;
  utf_chars &operator=(utf_chars &&other) noexcept {
    if (this != &other) {
      release();
      env_ = other.env_;
      s_ = other.s_;
      chars_ = std::exchange(other.chars_, nullptr);
    }
    return *this;
  }
  ~utf_chars() { release(); }

  const char *get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }
  void release() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
    chars_ = nullptr;
  }

 private:
  JNIEnv *env_;
  jstring s_;
  const char *chars_;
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
  T release() { return std::exchange(ref_, nullptr); }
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

  prkvt_key *out() { return &key_; }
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
