// The walk of copyRecurse.
#ifndef KVT_NATIVES_COPY_RECURSE_H
#define KVT_NATIVES_COPY_RECURSE_H

#include <jni.h>

#include <cstdint>

// Copies the sub-tree below the source key below the destination key: 1
// when copied, 0 after a failure that it has reported.
int32_t prsrvkvt_copy_recurse(JNIEnv *env, const char *source_name, const char *dest_name,
                              int32_t security_type, jobject caller);

#endif
