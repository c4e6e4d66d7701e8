// The registry client and the platform services as the bridge sees them: every
// call of the bridge is recorded with its arguments, and any result can be
// scripted. Linked with --wrap, so nothing of it is in the product: a call
// goes to the fake when one is set, else to the real implementation.
#ifndef KVT_TESTS_BRIDGE_RECORDING_H
#define KVT_TESTS_BRIDGE_RECORDING_H

#include <functional>
#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/language.h"
#include "platform/memory.h"
#include "platform/prkvt.h"

namespace kvt::testing {

struct recorded_call {
  std::string name;
  std::string args;  // the arguments that matter, as text
  std::string text() const { return name + "(" + args + ")"; }
};

// Fakes: set one to script a function's result; reset() clears them all.
struct fakes {
  std::function<prkvt_rc(prkvt_ctx *, int, char *, uint64_t *, int)> prkvt_init_ext;
  std::function<prkvt_rc(prkvt_ctx, int32_t *, char *, uint32_t *)> prkvt_get_last_error;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key *, const char *)> prkvt_open_key;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key)> prkvt_close_key;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, int32_t *, void *, uint32_t *)> prkvt_get_value;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, int)> prkvt_delete_key;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, const char *, sec_attr, prkvt_key *, int32_t *)>
      prkvt_create_key;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, const char *, sec_attr, prkvt_key *, int32_t *,
                         int32_t, const void *, int32_t)>
      prkvt_create_n_set_key;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, sec_attr)> prkvt_set_key_security;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, sec_attr *)> prkvt_get_key_security;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, int32_t, const void *, int32_t)> prkvt_set_value;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, char *, uint32_t *, int32_t *)> prkvt_enum_subkey;
  std::function<prkvt_rc(prkvt_ctx, prkvt_key, prkvt_key, const char *, prkvt_key *, int)>
      prkvt_move_key;
  std::function<void *(mem_ctx *, mem_heap *, size_t, size_t, int, const char *, int)>
      mem_heap_calloc;
  std::function<int(void *, sysid_error *, int)> sysid_meta_init;
  std::function<int(void *, sysid_error *, int, char *, uint32_t, uint32_t *)> sysid_user_name;
  std::function<int(void *, sysid_error *, int, char *, uint32_t, uint32_t *)>
      sysid_primary_group_name;
  std::function<nls_global *(int, int, nls_error *)> nls_global_init;
  std::function<nls_lang *(void *, int, void *)> nls_lang_env;
  std::function<int(uint16_t *, int, const char *, void *, int, int, void *)> nls_to_unicode;
};

fakes &fake();
// A security record as "user:group u/g/o".
std::string describe(const sec_attr &s);

// What the recorders give: calls, names, lines.
using strings = std::vector<std::string>;

// The calls recorded since the last reset, as "name(args)".
std::vector<std::string> recorded();
// Only the calls whose name starts with prefix.
std::vector<std::string> recorded(const std::string &prefix);
void reset_recording();  // clears the record and every fake

// The names of the keys whose handles were closed, in order: a handle is
// named by the key it was opened or created by ("moved" for a move's).
std::vector<std::string> closed_keys();

}  // namespace kvt::testing

#endif
