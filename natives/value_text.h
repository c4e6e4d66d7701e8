// Text of a registry value as a Java string, through the language service.
#ifndef KVT_NATIVES_VALUE_TEXT_H
#define KVT_NATIVES_VALUE_TEXT_H

#include <jni.h>

#include <cstdint>

// The number of UTF-16 units of the new string in *out (greater than 0), or
// 0 or less when the text does not convert (*out is then not written).
int32_t kvt_value_to_jstring(JNIEnv *env, const char *text, jstring *out);

#endif
