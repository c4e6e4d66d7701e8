// Conversions between Java strings and bytes in the JVM's default character
// set (String.getBytes() and new String(byte[])).
#ifndef KVT_BRIDGE_JAVA_STRINGS_H
#define KVT_BRIDGE_JAVA_STRINGS_H

#include <jni.h>

#include <cstdint>

// 0 with the bytes and a NUL in buffer; -1 when a lookup failed or an
// exception was pending; -10 when the text does not fit (*size then holds its
// length without the NUL). *size holds the capacity, NUL included, going in.
int32_t java_string_to_bytes(JNIEnv *env, jstring s, char *buffer, int32_t *size);
// The system property "file.separator", converted as above; -1 when unset.
int32_t java_file_separator(JNIEnv *env, char *buffer, int32_t *size);
// A new local reference to a String decoded from text in the default
// character set, or null.
jstring java_string_from_bytes(JNIEnv *env, const char *text);

#endif
