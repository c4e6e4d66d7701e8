// Native trace: a line per step while the caller object's m_nativeDebugFlag
// is set, to the Java trace class, else the caller's log file, else standard
// output; and the small printers the callbacks use for their diagnostics.
#ifndef KVT_BRIDGE_TRACE_H
#define KVT_BRIDGE_TRACE_H

#include <jni.h>

#include <cstdarg>
#include <cstdio>

void prsrvut_trace(JNIEnv *env, jobject caller, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// prsrvut_trace with an argument list.
void prsrvut_vtrace(JNIEnv *env, jobject caller, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
bool prsrvut_getDebugFlag(JNIEnv *env, jobject caller);
// A local reference the caller deletes, or null.
jstring prsrvut_getLogFileName(JNIEnv *env, jobject caller);
void prsrvut_print(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void prsrvut_debugPrint(int flag, const char *format, ...) __attribute__((format(printf, 2, 3)));
int prsrvut_diagPrint(int component, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
