/* Memory service: the platform context and its heaps.
 *
 * A platform context refers to the platform's globals; their first field is
 * the memory context that the heap calls take. Blocks from mem_heap_calloc are
 * zero-filled and may be released from any thread. */
#ifndef KVT_PLATFORM_MEMORY_H
#define KVT_PLATFORM_MEMORY_H

#include <stddef.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

typedef struct mem_ctx mem_ctx;   /* opaque */
typedef struct mem_heap mem_heap; /* opaque */

typedef struct platform_globals {
  mem_ctx *memory; /* first field: the memory context */
} platform_globals;

typedef struct platform_ctx {
  platform_globals *globals;
} platform_ctx;

/* The process-wide platform context; flags must be 0. Never null. */
KVT_API platform_ctx *platform_ctx_init(int flags);

/* The top-level heap of a memory context, or null when the context is null. */
KVT_API mem_heap *mem_top_heap(mem_ctx *memory);

/* A zero-filled block of size * count bytes, or null (also when the product
 * overflows). flags and line are accepted for compatibility; label names the
 * block's owner in diagnostics. */
KVT_API void *mem_heap_calloc(mem_ctx *memory, mem_heap *heap, size_t size, size_t count, int flags,
                              const char *label, int line);

/* Releases a block from mem_heap_calloc; null is ignored. */
KVT_API void mem_heap_free(mem_ctx *memory, mem_heap *heap, void *block, int flags);

KVT_EXTERN_C_END

#endif
