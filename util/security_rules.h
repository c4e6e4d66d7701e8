// The security types of new keys and the create-and-secure sequence, shared
// by the natives (bridge/security.cc) and the kvt command: which permission
// words and owners a type gives a new key or a copy, and how a key whose
// group is not the process's own is created and then secured.
#ifndef KVT_UTIL_SECURITY_RULES_H
#define KVT_UTIL_SECURITY_RULES_H

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/prkvt.h"

namespace kvt::security {

// The security types, by the numbers the natives take.
enum : int32_t {
  kUserOwned = 1,
  kInherited = 2,
  kProcessOwned = 3,
  kProcessGroupOwned = 4,
  kOpen = 5,
  kPreserved = 6
};

struct type_entry {
  std::string_view name;
  int32_t code;
};
inline constexpr type_entry kTypes[] = {{"USER_OWNED", kUserOwned},
                                        {"INHERITED", kInherited},
                                        {"PROCESS_OWNED", kProcessOwned},
                                        {"PROCESS_GROUP_OWNED", kProcessGroupOwned},
                                        {"OPEN", kOpen},
                                        {"PRESERVED", kPreserved}};

// The type of a name in kTypes, or nothing.
std::optional<int32_t> type_code(std::string_view name);

// The user and primary group of this process, as NUL-terminated names.
struct identity {
  const char *user;
  const char *group;
};

// Writes text into a name field: the text, its NUL and zero bytes to the end
// (cut at 63 bytes). A null text gives an empty name.
void set_name(char (&field)[64], const char *text);
void set_name(char (&field)[64], std::string_view text);

// The record of a new key of the type, before any owner names given with it:
//   USER_OWNED           63/52/3, no owners (the caller must name the user)
//   INHERITED            the parent's words and group (an other word of 63
//                        lowered to 3), this process's user
//   PROCESS_OWNED, PROCESS_GROUP_OWNED, PRESERVED
//                        63/63/3, this process's user and group
//   OPEN                 63/63/63, no owners
// parent: the record of the key above, read only for INHERITED (where it
// must be given). False for a type that is none of these.
bool new_key_record(int32_t type, const identity &own, const sec_attr *parent, sec_attr *record);

// Adapts a source key's record for its copy: INHERITED gives the copy this
// process's user, PROCESS_OWNED and PROCESS_GROUP_OWNED its user and group,
// the others keep the source's owners; the words are kept. False for an
// unknown type (record unchanged).
bool adapt_copy_record(int32_t type, const identity &own, sec_attr *record);

// The create-and-secure sequence's choice: a key whose requested group is
// the process's group is created with the requested record itself; any other
// is created with the own-identity record (the process's user and group, the
// requested permission words), and the requested record applied after.
struct create_plan {
  sec_attr create_record;
  bool apply_after;  // prkvt_set_key_security with the requested record follows
};
create_plan plan_creation(const identity &own, const sec_attr &requested);

// A value to create a key with.
struct value_bytes {
  int32_t type;
  const void *bytes;
  int32_t size;
};

// The outcome of create_secured: create_rc of the creation, secure_rc of the
// security applied after it (when secured_after).
struct secured {
  prkvt_rc create_rc = 0;
  prkvt_rc secure_rc = 0;
  bool secured_after = false;
  prkvt_rc rc() const { return create_rc ? create_rc : secure_rc; }
};

// Creates name below parent (with value, or without one when value is null)
// by plan_creation's sequence. *key holds the new key once it is created,
// also when applying the security after failed.
secured create_secured(prkvt_ctx ctx, prkvt_key parent, const char *name, const sec_attr &requested,
                       const identity &own, const value_bytes *value, prkvt_key *key,
                       int32_t *reserved);

}  // namespace kvt::security

#endif
