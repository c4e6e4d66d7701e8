// Security attribute records: building them from a security type, and the
// create-and-secure sequence by which every creating native secures a key
// (the rules themselves are util/security_rules.h, shared with kvt).
#ifndef KVT_BRIDGE_SECURITY_H
#define KVT_BRIDGE_SECURITY_H

#include <jni.h>

#include <cstdint>

#include "bridge/context.h"
#include "platform/prkvt.h"
#include "util/security_rules.h"

static_assert(sizeof(sec_attr) == 140, "a security record is 140 bytes");

// Results of fill_sec_attr.
enum : int32_t {
  FILL_CONVERSION_FAILED = 0,
  FILL_COMPLETE = 1,
  FILL_PARENT_FAILED = 2,
  FILL_NAME_MISSING = 4,
  FILL_UNKNOWN_TYPE = 6
};

// Fills record (zero-filled by the caller) for a key that a native creates.
int32_t fill_sec_attr(JNIEnv *env, jobject caller, int32_t security_type, jstring parent_key_name,
                      jstring user_name, jstring group_name, sec_attr *record);
// Adapts a source key's record for the destination of a copy; 1, or 6 for
// a type that is none of 1 to 6.
int32_t recurse_fill_sec_attr(JNIEnv *env, jobject caller, int32_t security_type, sec_attr *record);

namespace kvt::bridge {

using kvt::security::create_plan;
using kvt::security::set_name;

// The process's identity as the bridge context holds it.
inline kvt::security::identity own_identity(const bridge_ctx &ctx) {
  return {ctx.user_name, ctx.group_name};
}

inline create_plan plan_creation(const bridge_ctx &ctx, const sec_attr &requested) {
  return kvt::security::plan_creation(own_identity(ctx), requested);
}

}  // namespace kvt::bridge

#endif
