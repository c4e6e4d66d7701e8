/*
 * Gives the natives their common ground over the client's C API: the Java classes and members they
 * use, the step from return codes to C++ exceptions, and owners for strings, key handles, values
 * and batches. cache_ids has to succeed first, as the Java exceptions raised here are built from
 * the ids it publishes. A nonzero client code goes through check to fail, which throws the
 * client's own text as a registry_failure for guarded to turn into the pending Java exception. The
 * owners release in their destructors, so a native left halfway by an exception still closes its
 * keys and aborts its batch.
 */
#include "binding/binding.h"

#include <cstring>

#include "bridge/jtext.h"
#include "util/own_names.h"

namespace kvt::binding {
namespace {

java_ids g_ids{};
// The process's user and group, kept for the process: never destroyed, as
// a Java thread may still be in a native while the JVM exits.
struct own_names {
  std::string user, group;
};
own_names &names() {
  static auto *n = new own_names;
  return *n;
}

// A global reference to the named class; null with the JVM's exception
// pending when it is missing.
jclass global_class(JNIEnv *env, const char *name) {
  // FindClass gives a local reference, which dies when the native returns; the global one keeps
  // the class loaded, and with it the method ids looked up on it.
  jclass local = env->FindClass(name);
  if (!local) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace

bool cache_ids(JNIEnv *env) {
  // Filled locally and copied to g_ids at the end, so a lookup that fails partway leaves ids() all
  // null rather than half set.
  java_ids ids{};
  ids.string = global_class(env, "java/lang/String");
  if (!ids.string) return false;
  ids.registry_exception = global_class(env, "kestro/tav/mgmt/registry/RegistryException");
  if (!ids.registry_exception) return false;
  ids.registry_exception_init =
      env->GetMethodID(ids.registry_exception, "<init>", "(ILjava/lang/String;)V");
  if (!ids.registry_exception_init) return false;
  ids.illegal_argument = global_class(env, "java/lang/IllegalArgumentException");
  if (!ids.illegal_argument) return false;
  ids.key_info = global_class(env, "kestro/tav/mgmt/registry/KeyInfo");
  if (!ids.key_info) return false;
  ids.key_info_init =
      env->GetMethodID(ids.key_info, "<init>", "(IJLjava/lang/String;Ljava/lang/String;III)V");
  if (!ids.key_info_init) return false;
  ids.packed_list = global_class(env, "kestro/tav/mgmt/registry/PackedList");
  if (!ids.packed_list) return false;
  ids.packed_list_init = env->GetMethodID(ids.packed_list, "<init>", "([BI)V");
  if (!ids.packed_list_init) return false;
  ids.packed_list_held = env->GetMethodID(ids.packed_list, "<init>", "(Ljava/nio/ByteBuffer;J)V");
  if (!ids.packed_list_held) return false;
  ids.registry_event = global_class(env, "kestro/tav/mgmt/registry/RegistryEvent");
  if (!ids.registry_event) return false;
  ids.registry_event_init = env->GetMethodID(
      ids.registry_event, "<init>", "(IJJLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
  if (!ids.registry_event_init) return false;
  try {
    // init calls cache_ids outside guarded(), so a bad_alloc has to be caught here and made a Java
    // exception.
    names().user = rules::own_name(false);
    names().group = rules::own_name(true);
  } catch (const std::bad_alloc &) {
    throw_out_of_memory(env);
    return false;
  }
  g_ids = ids;
  return true;
}

const java_ids &ids() { return g_ids; }
const std::string &process_user() { return names().user; }
const std::string &process_group() { return names().group; }

void fail(prkvt_ctx ctx, prkvt_rc rc) {
  std::vector<char> buffer(PRKVT_ERROR_TEXT + 64);
  int32_t code = 0;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  prkvt_rc got = prkvt_get_last_error(ctx, &code, buffer.data(), &length);
  // The refused call left the length it needs in length; the text is fetched once more with a
  // buffer one byte larger.
  if (got == PRKVT_E_BUFFER) {
    buffer.resize(length + 1);
    length = static_cast<uint32_t>(buffer.size());
    got = prkvt_get_last_error(ctx, &code, buffer.data(), &length);
  }
  if (got == 0 && buffer[0] != '\0')
    throw registry_failure{static_cast<int32_t>(rc), std::string(buffer.data())};
  std::string text = "PRKV-" + std::to_string(rc) + ": ";
  text += rc == PRKVT_E_HANDLE ? "the registry is closed (its context is no longer valid)"
                               : "the registry client failed and gave no reason";
  throw registry_failure{static_cast<int32_t>(rc), text};
}

void refuse_argument(std::string text) { throw refusal{0, std::move(text)}; }
void refuse_value(int32_t code, std::string text) { throw refusal{code, std::move(text)}; }

void throw_registry_exception(JNIEnv *env, int32_t code, const std::string &text) {
  // An exception already pending is the earlier cause and stays. JNI also forbids calls such as
  // NewObject while one is pending.
  if (env->ExceptionCheck()) return;
  jstring message = kvt::bridge::new_string_utf(env, text.c_str());
  if (!message) return;  // the JVM's exception is pending
  auto exception = static_cast<jthrowable>(env->NewObject(
      g_ids.registry_exception, g_ids.registry_exception_init, static_cast<jint>(code), message));
  env->DeleteLocalRef(message);
  if (!exception) return;
  env->Throw(exception);
  env->DeleteLocalRef(exception);
}

void throw_out_of_memory(JNIEnv *env) { kvt::bridge::throw_out_of_memory(env); }

text::text(JNIEnv *env, jstring s, const char *what) : env_(env), s_(s), chars_(nullptr) {
  if (!s) refuse_argument(std::string(what) + " is null");
  chars_ = env->GetStringUTFChars(s, nullptr);
  if (!chars_) throw java_pending{};
  // GetStringUTFChars gives modified UTF-8, where a character above U+FFFF is two surrogates of
  // three bytes each: U+1F600 takes six bytes there and four in standard UTF-8.
  if (kvt::bridge::has_surrogate_pair(chars_)) {
    try {
      converted_ = kvt::bridge::to_standard_utf8(chars_);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the characters are released by hand.
      env_->ReleaseStringUTFChars(s_, chars_);
      throw;
    }
  }
}

text::~text() { env_->ReleaseStringUTFChars(s_, chars_); }

// strlen is enough for chars_, as modified UTF-8 writes U+0000 as two nonzero bytes.
size_t text::size() const { return converted_.empty() ? std::strlen(chars_) : converted_.size(); }

jstring new_string(JNIEnv *env, const char *t) {
  jstring s = kvt::bridge::new_string_utf(env, t);
  if (!s) throw java_pending{};
  return s;
}

key::key(prkvt_ctx ctx, const char *name) : ctx_(ctx) {
  check(ctx, prkvt_open_key(ctx, &key_, name));
}

bool open_if_exists(prkvt_ctx ctx, const char *name, prkvt_key *out) {
  prkvt_rc rc = prkvt_open_key(ctx, out, name);
  // Just this code counts as absent; other failures throw. On true the caller owns *out and has to
  // close it.
  if (rc == PRKVT_E_NO_KEY) return false;
  check(ctx, rc);
  return true;
}

void read_value(prkvt_ctx ctx, prkvt_key k, value &out) {
  // The size of the last large value this thread read: reading one again
  // then takes one call of the client, not a refused one and another.
  thread_local uint32_t t_large = 0;
  out.heap.reset();
  // At most 4095 bytes go inline, which leaves the last of the 4096 free for a NUL.
  uint32_t capacity = sizeof out.inline_bytes - 1;
  if (t_large > capacity) {
    capacity = t_large;
    out.heap.reset(new char[capacity + 1]);
  }
  out.size = capacity;
  prkvt_rc rc = prkvt_get_value(ctx, k, &out.type, out.data(), &out.size);
  // A value that grows between two reads is read again, a few times.
  for (int attempt = 0; rc == PRKVT_E_BUFFER && attempt < 8; ++attempt) {
    // The refused call left the value's size in out.size. A first read of 10000 bytes is refused
    // at 4095 and repeated with 10001 bytes of heap; t_large then lets the next read allocate
    // 10001 at once.
    capacity = out.size;
    out.heap.reset(new char[capacity + 1]);
    rc = prkvt_get_value(ctx, k, &out.type, out.heap.get(), &out.size);
  }
  check(ctx, rc);
  // A value that would have fitted inline clears the hint, so the next read starts with the inline
  // buffer again.
  t_large = out.size >= sizeof out.inline_bytes ? out.size : 0;
}

scope::scope(prkvt_ctx ctx) : ctx_(ctx) {
  check(ctx, prkvt_begin_batch(ctx));
  open_ = true;
}

void scope::commit() {
  // Cleared before the call, so that a failed commit throws without the destructor aborting the
  // batch as well.
  open_ = false;
  check(ctx_, prkvt_end_batch(ctx_));
}

}  // namespace kvt::binding
