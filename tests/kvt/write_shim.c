/* Preloaded into kvt by the tests: the Nth creation of a key fails
 * (KVT_SHIM_FAIL_AT=N) or kills the process (KVT_SHIM_KILL_AT=N), so that a
 * test sees what an import leaves behind when it stops part-way. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include "platform/prkvt.h"

typedef prkvt_rc (*create_fn)(prkvt_ctx, prkvt_key, const char *, sec_attr, prkvt_key *,
                              int32_t *, int32_t, const void *, int32_t);

static long g_calls;

static long limit(const char *name) {
  const char *v = getenv(name);
  return v ? atol(v) : 0;
}

prkvt_rc prkvt_create_n_set_key(prkvt_ctx ctx, prkvt_key parent, const char *name,
                                sec_attr security, prkvt_key *key, int32_t *reserved,
                                int32_t type, const void *value, int32_t size) {
  ++g_calls;
  if (g_calls == limit("KVT_SHIM_KILL_AT")) raise(SIGKILL);
  if (g_calls == limit("KVT_SHIM_FAIL_AT")) return PRKVT_E_STORE;
  create_fn real = (create_fn)dlsym(RTLD_NEXT, "prkvt_create_n_set_key");
  return real(ctx, parent, name, security, key, reserved, type, value, size);
}
