// The watch natives of kestro.tav.mgmt.registry.RegistryNative: a watch is
// opened on the caller's thread, then waited on by the watch's own thread
// (watchNext, with a bounded timeout, in a loop), and closed from any thread,
// which wakes that wait at once.
//
// The wait polls the client's descriptor of the watch, which is readable
// when events may be waiting, beside an eventfd of the binding's own that a
// close makes readable; then prkvt_watch_next with timeout 0 takes what
// came. So an idle watch costs a wake-up only when the store signals it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

// An open watch as the binding holds it: the client's handle and
// descriptor, and the eventfd that wakes its wait when it is closed. Shared
// by the table and a waiting watchNext, so that a close never frees it
// under the wait.
struct open_watch {
  prkvt_watch handle = 0;
  int signal = -1;  // the client's; it belongs to the client's watch
  int wake = -1;    // the binding's own
  std::atomic<bool> closed{false};
  ~open_watch() {
    if (wake >= 0) ::close(wake);
  }
};

std::mutex g_mutex;
// The open watches by the client's handle, which it never gives twice;
// guarded by g_mutex. Never destroyed: a Java thread may still wait on a
// watch while the JVM exits.
using watch_table = std::unordered_map<prkvt_watch, std::shared_ptr<open_watch>>;
watch_table &watches() {
  static auto *all = new watch_table;
  return *all;
}

std::shared_ptr<open_watch> find(jlong watch) {
  std::lock_guard lock(g_mutex);
  auto it = watches().find(static_cast<prkvt_watch>(watch));
  return it == watches().end() ? nullptr : it->second;
}

[[noreturn]] void closed_watch() {
  throw kvt::binding::registry_failure{PRKVT_E_HANDLE, "PRKV-9: the watch is closed"};
}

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

jobjectArray new_events(JNIEnv *env, const prkvt_event *events, uint32_t count) {
  local_ref<jobjectArray> array(
      env,
      env->NewObjectArray(static_cast<jsize>(count), kvt::binding::ids().registry_event, nullptr));
  check_java(env);
  for (uint32_t i = 0; i < count; ++i) {
    local_ref<jobject> event(env, new_event(env, events[i]));
    env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), event.get());
    check_java(env);
  }
  return array.release();
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchOpen(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name,
                                                                               jboolean subtree) {
  return guarded(env, [&]() -> jlong {
    kvt::binding::text name(env, key_name, "the key name");
    prkvt_ctx c = context(ctx);
    auto w = std::make_shared<open_watch>();
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake < 0)
      throw kvt::binding::registry_failure{
          PRKVT_E_STORE,
          std::string("PRKV-2: cannot make the watch's eventfd: ") + std::strerror(errno)};
    check(c, prkvt_watch_open(c, name.get(), subtree ? PRKVT_WATCH_SUBTREE : 0, &w->handle));
    // The client's watch is closed again unless the table holds it in the end.
    struct unless_kept {
      prkvt_ctx c;
      prkvt_watch handle;
      ~unless_kept() {
        if (handle) prkvt_watch_close(c, handle);
      }
    } guard{c, w->handle};
    check(c, prkvt_watch_fd(c, w->handle, &w->signal));
    {
      std::lock_guard lock(g_mutex);
      watches().emplace(w->handle, w);
    }
    guard.handle = 0;
    return static_cast<jlong>(w->handle);
  });
}

JNIEXPORT jobjectArray JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchNext(
    JNIEnv *env, jclass, jlong ctx, jlong watch, jint timeout_ms) {
  return guarded(env, [&]() -> jobjectArray {
    std::shared_ptr<open_watch> w = find(watch);
    if (!w) closed_watch();
    prkvt_ctx c = context(ctx);
    std::unique_ptr<prkvt_event[]> events(new prkvt_event[kBatch]);
    // What waits first; then, when nothing did, one wait for the signal or
    // a close, and what came. No JNI call while it waits.
    for (int round = 0; round < 2; ++round) {
      if (w->closed) closed_watch();
      uint32_t count = kBatch;
      check(c, prkvt_watch_next(c, w->handle, events.get(), &count, 0));
      if (count > kBatch) kvt::binding::refuse_argument("the client gave more events than asked");
      if (count > 0) return new_events(env, events.get(), count);
      if (round == 1) break;
      pollfd fds[2] = {{w->signal, POLLIN, 0}, {w->wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0 && errno != EINTR)
        throw kvt::binding::registry_failure{
            PRKVT_E_STORE,
            std::string("PRKV-2: cannot wait for the watch: ") + std::strerror(errno)};
      if (ready <= 0) break;  // the time ran out (or a signal came): the caller waits again
    }
    if (w->closed) closed_watch();
    return nullptr;
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_watchClose(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jlong watch) {
  guarded(env, [&] {
    std::shared_ptr<open_watch> w;
    {
      std::lock_guard lock(g_mutex);
      auto it = watches().find(static_cast<prkvt_watch>(watch));
      if (it != watches().end()) {
        w = std::move(it->second);
        watches().erase(it);
      }
    }
    if (!w) closed_watch();
    w->closed = true;
    uint64_t one = 1;
    // Wakes a wait; the eventfd's counter cannot overflow from one write.
    [[maybe_unused]] ssize_t written = ::write(w->wake, &one, sizeof one);
    check(context(ctx), prkvt_watch_close(context(ctx), w->handle));
  });
}
}
