// Java strings from C text that may not be modified UTF-8.
#ifndef KVT_BRIDGE_JTEXT_H
#define KVT_BRIDGE_JTEXT_H

#include <jni.h>

namespace kvt::bridge {

// NewStringUTF for text that is modified UTF-8 (everything GetStringUTFChars
// gives). Other text (a supplementary character in its standard 4-byte form,
// bytes that are no UTF-8 at all, as a C client may store them) is decoded
// as UTF-8 with U+FFFD for what is not, and made with NewString, so that the
// JVM is never handed malformed input. A null text gives null.
jstring new_string_utf(JNIEnv *env, const char *text);

}  // namespace kvt::bridge

#endif
