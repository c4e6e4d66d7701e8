// Security attribute records: building them from a security type, and the
// create-and-secure sequence by which every creating native secures a key.
#ifndef KVT_BRIDGE_SECURITY_H
#define KVT_BRIDGE_SECURITY_H

#include <jni.h>

#include <cstdint>

#include "bridge/context.h"
#include "platform/prkvt.h"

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

// Writes text into a name field: the text, its NUL and zero bytes to the end
// (cut at 63 bytes).
void set_name(char (&field)[64], const char *text);

// The create-and-secure sequence's choice: a key whose requested group is
// the process's group is created with the requested record itself; any other
// is created with the own-identity record (the process's user and group, the
// requested permission words), and the requested record applied after.
struct create_plan {
  sec_attr create_record;
  bool apply_after;  // prkvt_set_key_security with the requested record follows
};
create_plan plan_creation(const bridge_ctx &ctx, const sec_attr &requested);

}  // namespace kvt::bridge

#endif
