/*
 * Formats printf-style trace lines and sends them to one of three places. prsrvut_trace wraps its
 * arguments for prsrvut_vtrace, which stops at once unless the caller object's debug flag is set,
 * then tries the Java trace class, then the caller's log file, then standard output. The remaining
 * printers skip the JVM and write straight to a stream or to the platform's diagnostics. Tracing
 * calls into Java, so it can leave an exception pending that the native code around it has to
 * check for.
 */
#include "bridge/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/jtext.h"
#include "platform/diagnostics.h"
#include "util/allocator.h"

using kvt::bridge::local_ref;
using kvt::bridge::utf_chars;

namespace {

constexpr size_t kLineBuffer = 129;  // a line of 128 characters and its NUL

platform_ctx *platform() {
  bridge_ctx *ctx = kvt::bridge::current();
  return ctx && ctx->platform_ctx ? ctx->platform_ctx : platform_ctx_init(0);
}

// The line as a Java string: from the fixed buffer when it fits, else from a
// heap block for the time of the call, else "msgbuf".
jstring make_line(JNIEnv *env, const char *format, va_list args) {
  char line[kLineBuffer];
  std::memset(line, 0, sizeof line);
  va_list copy;
  // The first attempt uses up a copy, because args is needed intact if the line must be formatted
  // again for the heap block.
  va_copy(copy, args);
  int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  // vsnprintf returns the full length without the NUL. A line of 128 characters gives 128 < 129
  // and fits; one of 129 goes to a block of 130 bytes. A negative result is a formatting error and
  // ends in the fixed text.
  if (n >= 0 && static_cast<size_t>(n) < sizeof line) return kvt::bridge::new_string_utf(env, line);
  platform_ctx *p = platform();
  char *block = n < 0 ? nullptr : static_cast<char *>(u_allocm(p, static_cast<uint64_t>(n) + 1));
  if (!block) return env->NewStringUTF("msgbuf");
  std::vsnprintf(block, static_cast<size_t>(n) + 1, format, args);
  jstring s = kvt::bridge::new_string_utf(env, block);
  // The block goes back through the same platform context that allocated it.
  u_freem(p, block);
  return s;
}

void vprint(FILE *stream, const char *format, va_list args) {
  std::vfprintf(stream, format, args);
  std::fflush(stream);
}

}  // namespace

// JNI lookups must not run with an exception pending, so tracing is silent from the moment one is
// raised. A caller class without the field also reads as false, with the lookup's exception left
// pending.
bool prsrvut_getDebugFlag(JNIEnv *env, jobject caller) {
  if (env->ExceptionCheck() || !caller) return false;
  local_ref<jclass> cls(env, env->GetObjectClass(caller));
  if (!cls) return false;
  jfieldID field = env->GetFieldID(cls.get(), "m_nativeDebugFlag", "Z");
  if (!field) return false;
  return env->GetBooleanField(caller, field) == JNI_TRUE;
}

jstring prsrvut_getLogFileName(JNIEnv *env, jobject caller) {
  if (env->ExceptionCheck() || !caller) return nullptr;
  local_ref<jclass> cls(env, env->GetObjectClass(caller));
  if (!cls) return nullptr;
  jmethodID method = env->GetMethodID(cls.get(), "getLogFileName", "()Ljava/lang/String;");
  if (!method) return nullptr;
  auto name = static_cast<jstring>(env->CallObjectMethod(caller, method));
  if (env->ExceptionCheck()) {  // left pending for the Java caller
    if (name) env->DeleteLocalRef(name);
    return nullptr;
  }
  return name;
}

void prsrvut_trace(JNIEnv *env, jobject caller, const char *format, ...) {
  va_list args;
  va_start(args, format);
  prsrvut_vtrace(env, caller, format, args);
  va_end(args);
}

void prsrvut_vtrace(JNIEnv *env, jobject caller, const char *format, va_list args) {
  if (!prsrvut_getDebugFlag(env, caller)) return;
  local_ref<jclass> trace(env, env->FindClass("kestro/tav/mgmt/trace/Trace"));
  jmethodID out =
      trace ? env->GetStaticMethodID(trace.get(), "out", "(Ljava/lang/String;)V") : nullptr;
  if (out) {
    local_ref<jstring> line(env, make_line(env, format, args));
    if (line) env->CallStaticVoidMethod(trace.get(), out, line.get());
    env->ExceptionCheck();  // what the trace class threw stays pending
    return;
  }
  // Without this the log file lookup below would see a pending exception and return null, and the
  // line would go to standard output.
  env->ExceptionClear();  // the failed lookup's exception
  trace.reset();
  local_ref<jstring> name(env, prsrvut_getLogFileName(env, caller));
  utf_chars file_name(env, name.get());
  FILE *stream = stdout;
  if (file_name) {
    // Opened for append and closed again for each line, so no stream is kept between calls.
    stream = std::fopen(file_name.get(), "a");
    if (!stream) {
      std::fprintf(stdout,
                   "prsrvut_trace:Failed to open logfile %s, %s.\nAll subsequent trace output will "
                   "be sent to standard output stream\n",
                   file_name.get(), std::strerror(errno));
      stream = stdout;
    }
  }
  // args is still unread here, since make_line runs only on the path that has returned above.
  vprint(stream, format, args);
  if (stream != stdout) std::fclose(stream);
}

void prsrvut_print(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprint(stream, format, args);
  va_end(args);
}

void prsrvut_debugPrint(int flag, const char *format, ...) {
  if (!flag) return;
  va_list args;
  va_start(args, format);
  vprint(stdout, format, args);
  va_end(args);
}

int prsrvut_diagPrint(int component, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = diag_print_va(component, 0, format, args);
  va_end(args);
  return rc;
}
