/* Key path utilities: relative paths, depth and well-formedness of key names
 * (components separated by "."). Results are 0 for success (well formed) and
 * 1 for failure. Output buffers are the caller's and hold the whole name read
 * plus its NUL (the prefix at least 2 bytes). */
#ifndef KVT_UTIL_KEYPATH_H
#define KVT_UTIL_KEYPATH_H

#include <stdint.h>

#include "platform/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t u_ator(platform_ctx *platform, const char *parent, const char *child, char *relative);
int32_t u_get_keydepth(platform_ctx *platform, const char *name, int32_t *depth, char *last,
                       char *prefix);
int32_t u_get_depth(platform_ctx *platform, const char *name, int32_t *depth);
int32_t u_check_keycomp(platform_ctx *platform, const char *name);
void *u_zero_buf(void *context, void *buffer, uint64_t count);

#ifdef __cplusplus
}
#endif

#endif
