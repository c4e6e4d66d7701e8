// The process-wide bridge context that every native reads.
#ifndef KVT_BRIDGE_CONTEXT_H
#define KVT_BRIDGE_CONTEXT_H

#include <cstdint>

#include "platform/language.h"
#include "platform/memory.h"
#include "platform/prkvt.h"

using platform_context = platform_ctx;

struct bridge_ctx {
  prkvt_ctx registry_ctx;  // null until initialisation has completed
  prkvt_key root_key;      // the key openKey opened; null while none is open
  platform_context *platform_ctx;
  void *identity_ctx;
  char user_name[64];
  char group_name[64];
  unsigned char lang_ctx_area[NLS_CTX_AREA_SIZE];
  void *lang_ctx;
  unsigned char lang_handle_area[NLS_LANG_AREA_SIZE];
  nls_lang *lang_handle;
  int16_t charset_id;
};

namespace kvt::bridge {

// The current bridge context, or null before the first initialisation (or
// when its record could not be allocated).
bridge_ctx *current();
void make_current(bridge_ctx *ctx);

// The registry context of the current bridge context, or 0.
prkvt_ctx registry();

}  // namespace kvt::bridge

#endif
