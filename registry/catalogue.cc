/*
 * Holds the message text of each result code as a constant table, which the client's constructor
 * gives to its message context. A failing call in client.cc names a code and passes the values for
 * its placeholders, so their number, order and types must agree with the text here. For
 * PRKVT_E_BUFFER, the values 16, "the value", "A.B" and 100 give "buffer of 16 bytes is too small
 * for the value of key A.B: 100 bytes needed". open_context words its failures itself, before a
 * client exists, so a change here does not reach them.
 */
#include "registry/catalogue.h"

#include "platform/prkvt.h"

namespace kvt::registry {

namespace {

// Placeholders, by code: see where each is raised in client.cc (the opening
// codes, PRKVT_E_OPEN, PRKVT_E_NOT_A_STORE and PRKVT_E_FORMAT, in api.cc).
const msg_entry kEntries[] = {
    {PRKVT_E_ARGUMENT, "invalid argument: %s"},
    {PRKVT_E_STORE, "registry store failure: %s"},
    {PRKVT_E_NO_MEMORY, "out of memory"},
    {PRKVT_E_NO_KEY, "key %s does not exist"},
    {PRKVT_E_NAME_SYNTAX,
     "malformed key name \"%s\": a component is empty or longer than 255 bytes"},
    {PRKVT_E_NAME_LENGTH, "key name \"%.64s...\" is %u bytes long; at most 264 are allowed"},
    {PRKVT_E_NAME_TEXT, "key name \"%s\" is not UTF-8 text without control characters"},
    {PRKVT_E_EXISTS, "key %s exists already"},
    {PRKVT_E_HANDLE, "invalid %s handle %llu: unknown, closed or released"},
    {PRKVT_E_HAS_SUBKEYS, "key %s has sub-keys; only a recursive delete removes it"},
    {PRKVT_E_VALUE_SIZE, "value of %d bytes for key %s; at most %d bytes are allowed"},
    {PRKVT_E_BUFFER, "buffer of %u bytes is too small for %s of key %s: %u bytes needed"},
    {PRKVT_E_ACCESS, "permission denied: user %s lacks the %s right on key %s"},
    {PRKVT_E_MOVE_INTO_SELF, "key %s cannot be moved into its own sub-tree (below %s)"},
    {PRKVT_E_FLAGS, "flags %d are not defined for %s"},
    {PRKVT_NO_MORE_SUBKEYS, "key %s has no further sub-keys"},
    {PRKVT_E_NOT_A_STORE, "%s is not a registry store: %s"},
    {PRKVT_E_SECURITY,
     "security record for key %s: a user or group name is not NUL-terminated within 64 bytes"},
    {PRKVT_E_NOT_BELOW, "key name %s does not lie below the parent key %s"},
    {PRKVT_E_OPEN, "cannot open the registry store %s: %s"},
    {PRKVT_NO_ERROR, "no error"},
    {PRKVT_E_FORMAT, "the registry store is of a newer format than this client reads: %s"},
    {PRKVT_E_STORE_GONE,
     "the registry store %s was removed or replaced under this process; nothing was written "
     "(open the registry again)"},
    {PRKVT_E_TOP_LEVEL, "key %s is a top-level key and cannot be deleted"},
    {PRKVT_E_CONFLICT, "concurrent changes kept the operation from completing: %s"},
    {PRKVT_E_TOO_LARGE, "the operation does not fit in one request of the store: %s"},
    {PRKVT_E_OUTCOME, "the outcome of a write is unknown (it may or may not be applied): %s"},
    {PRKVT_E_AUTH, "the registry store refused the client's credentials: %s"},
    {PRKVT_E_SCOPE, "a call scope was ended that was not begun: %s"},
    {PRKVT_E_ABANDONED, "the call scope was abandoned; nothing of it was committed: %s"},
    {PRKVT_E_RERUN, "the call scope's calls must run again; nothing of it was committed: %s"},
};

}  // namespace

// The table is static and stays the program's: callers neither free nor change it, and may keep
// the pointer. The count comes from the array's own size, so a new entry needs no other change
// here. count must not be null.
const msg_entry *catalogue(size_t *count) {
  *count = sizeof kEntries / sizeof kEntries[0];
  return kEntries;
}

}  // namespace kvt::registry
