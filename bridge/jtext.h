// Text between Java and the registry client. The JVM speaks modified UTF-8
// (GetStringUTFChars, NewStringUTF); the client and its C callers store
// standard UTF-8. The two differ in supplementary characters only: six bytes
// of surrogate halves in the one, four bytes in the other.
#ifndef KVT_BRIDGE_JTEXT_H
#define KVT_BRIDGE_JTEXT_H

#include <jni.h>

#include <string>

namespace kvt::bridge {

// Whether the modified UTF-8 text holds a surrogate pair, that is whether
// to_standard_utf8 would change it.
bool has_surrogate_pair(const char *modified);
// The modified UTF-8 text with each surrogate pair in its 4-byte standard
// form. A lone surrogate keeps its 3-byte form and U+0000 keeps C0 80, so
// that the text comes back from new_string_utf exactly as it went in.
std::string to_standard_utf8(const char *modified);

// A Java string from text that the client returns: standard UTF-8 (a
// supplementary character in 4 bytes) or modified UTF-8 alike. Bytes that
// are no UTF-8 at all, as a C client may store them, become U+FFFD, so that
// the JVM is never handed malformed input. Null for a null text, and while
// a Java exception is pending.
jstring new_string_utf(JNIEnv *env, const char *text);

// Raises OutOfMemoryError, for memory the bridge itself could not have.
void throw_out_of_memory(JNIEnv *env);

}  // namespace kvt::bridge

#endif
