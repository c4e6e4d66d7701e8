/* Tagged allocator: every block is framed by a begin tag and its size before
 * the payload and an end tag behind it; u_freem checks both, reports a
 * damaged block instead of releasing it, and wipes what it releases. */
#ifndef KVT_UTIL_ALLOCATOR_H
#define KVT_UTIL_ALLOCATOR_H

#include <stdint.h>

#include "platform/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRKU_BEGIN_MEMTAG ((uint64_t)0x5072426D)
#define PRKU_END_MEMTAG ((uint64_t)0x456D5072)
#define PRKU_HEADER_SIZE 16
#define PRKU_OVERHEAD 24

/* A zero-filled payload of n bytes, or null (also for a size whose rounding
 * would wrap). */
void *u_allocm(platform_ctx *platform, uint64_t n);
void u_freem(platform_ctx *platform, void *payload);
void *u_allocm32(platform_ctx *platform, uint32_t n);
int32_t u_freem_rc(platform_ctx *platform, void *payload);
int32_t u_freem_entry(platform_ctx *platform, const char *key, void *payload);

#ifdef __cplusplus
}
#endif

#endif
