// The watch natives of kestro.tav.mgmt.registry.RegistryNative: a watch is
// opened on the caller's thread, then waited on by the watch's own thread
// (watchNext with a bounded timeout, in a loop), and closed from any thread,
// which wakes that wait.
#include <cstring>
#include <memory>
#include <string>

#include "binding/binding.h"
#include "bridge/guards.h"
#include "kestro_tav_mgmt_registry_RegistryNative.h"

using kvt::binding::check;
using kvt::binding::check_java;
using kvt::binding::guarded;
using kvt::bridge::local_ref;

namespace {

// Events taken from the client in one call.
constexpr uint32_t kBatch = 32;

prkvt_ctx context(jlong ctx) { return static_cast<prkvt_ctx>(ctx); }
prkvt_watch watch_handle(jlong watch) { return static_cast<prkvt_watch>(watch); }

// A Java string of a fixed-size field of the event, NUL-terminated or not.
jstring field(JNIEnv *env, const char *chars, size_t capacity) {
  return kvt::binding::new_string(env, std::string(chars, strnlen(chars, capacity)).c_str());
}

jobject new_event(JNIEnv *env, const prkvt_event &e) {
  local_ref<jstring> writer(env, field(env, e.writer, sizeof e.writer));
  local_ref<jstring> name(env, field(env, e.key, sizeof e.key));
  local_ref<jstring> moved(env, nullptr);
  if (strnlen(e.new_key, sizeof e.new_key) > 0)
    moved = local_ref<jstring>(env, field(env, e.new_key, sizeof e.new_key));
  jobject event =
      env->NewObject(kvt::binding::ids().registry_event, kvt::binding::ids().registry_event_init,
                     static_cast<jint>(e.kind), static_cast<jlong>(e.seq),
                     static_cast<jlong>(e.time_ms), writer.get(), name.get(), moved.get());
  check_java(env);
  return event;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchOpen(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name,
                                                                               jboolean subtree) {
  return guarded(env, [&]() -> jlong {
    kvt::binding::text name(env, key_name, "the key name");
    prkvt_watch watch = 0;
    check(context(ctx),
          prkvt_watch_open(context(ctx), name.get(), subtree ? PRKVT_WATCH_SUBTREE : 0, &watch));
    return static_cast<jlong>(watch);
  });
}

JNIEXPORT jobjectArray JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchNext(
    JNIEnv *env, jclass, jlong ctx, jlong watch, jint timeout_ms) {
  return guarded(env, [&]() -> jobjectArray {
    std::unique_ptr<prkvt_event[]> events(new prkvt_event[kBatch]);
    uint32_t count = kBatch;
    // No JNI call while the client waits: the thread is in native code, which
    // the JVM's safepoints do not wait for.
    check(context(ctx),
          prkvt_watch_next(context(ctx), watch_handle(watch), events.get(), &count, timeout_ms));
    if (count == 0) return nullptr;
    if (count > kBatch) kvt::binding::refuse_argument("the client gave more events than asked");
    local_ref<jobjectArray> array(
        env, env->NewObjectArray(static_cast<jsize>(count), kvt::binding::ids().registry_event,
                                 nullptr));
    check_java(env);
    for (uint32_t i = 0; i < count; ++i) {
      local_ref<jobject> event(env, new_event(env, events[i]));
      env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), event.get());
      check_java(env);
    }
    return array.release();
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchClose(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jlong watch) {
  guarded(env, [&] { check(context(ctx), prkvt_watch_close(context(ctx), watch_handle(watch))); });
}
}
