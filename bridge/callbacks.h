// Reports to the caller object: the members are looked up by name and
// signature on the object's class at every call; a Java exception pending on
// entry silences every routine and stays pending for the Java caller.
#ifndef KVT_BRIDGE_CALLBACKS_H
#define KVT_BRIDGE_CALLBACKS_H

#include <jni.h>

#include <cstdint>

void prsrvut_setStatus(JNIEnv *env, jobject caller, bool flag);
void prsrvut_callMethod(JNIEnv *env, jobject caller, const char *name, const char *signature,
                        const jvalue *args);
// Kept for the natives' callback contract, though no native calls them now.
void prsrvut_setSuccess(JNIEnv *env, jobject caller);
void prsrvut_setBooleanResult(JNIEnv *env, jobject caller, bool value);
void prsrvut_setStringResult(JNIEnv *env, jobject caller, const char *text);
void prsrvut_setOSString(JNIEnv *env, jobject caller, const char *text);
void prsrvut_setError(JNIEnv *env, jobject caller, const char *text);
void prsrvut_callArrayMethod(JNIEnv *env, jobject caller, const char *name, const char *signature,
                             const char *const *texts, int count);

namespace kvt::bridge {

// Status false, then the registry client's last error text, or the code when
// the client has none.
void report_registry_error(JNIEnv *env, jobject caller, uint32_t code);
void report_registry_text(JNIEnv *env, jobject caller, const char *text);

// A failure of the bridge itself (a null context, a missing name): status
// false, then the code. Unlike report_registry_error it never picks up a
// text that an earlier registry call left behind.
void report_bridge_error(JNIEnv *env, jobject caller, uint32_t code);

// The two ways a native gives up, each a report and then its trace line:
// refuse, for what the bridge itself refuses (report_bridge_error with the
// code), and report_failure, for a failed registry call (report_registry_error
// with the client's code, so that its text reaches the caller object).
void refuse(JNIEnv *env, jobject caller, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void report_failure(JNIEnv *env, jobject caller, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Whether a Java exception is pending: once one is, a native makes no JNI
// call but the releases that JNI allows, changes nothing more and returns.
inline bool pending(JNIEnv *env) { return env->ExceptionCheck() == JNI_TRUE; }

// Every native starts here: a null caller object (nothing could be reported
// to it) raises NullPointerException and the native does nothing else. True
// when the caller object is there and no exception is pending.
bool caller_ready(JNIEnv *env, jobject caller);

}  // namespace kvt::bridge

#endif
