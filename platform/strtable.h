/* String table: records keyed by text, safe to use from many threads.
 * The table keeps its own copy of each key; records are the caller's. */
#ifndef KVT_PLATFORM_STRTABLE_H
#define KVT_PLATFORM_STRTABLE_H

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

typedef struct str_table str_table; /* opaque */

KVT_API str_table *StrTableCreate(void);
/* Releases the table and its keys; the records are left to their owner. */
KVT_API void StrTableDestroy(str_table *table);

/* 0 and *record when found; -1 when not found; -2 for a null argument. */
KVT_API int StrTableSearch(str_table *table, const char *key, void **record);
/* 1 when inserted; 0 when the key is present already; -2 for a null argument,
 * -3 when memory runs out. */
KVT_API int StrTableInsert(str_table *table, const char *key, void *record);
/* 1 and *record when removed; 0 when not found; -2 for a null argument. */
KVT_API int StrTableRemove(str_table *table, const char *key, void **record);

KVT_EXTERN_C_END

#endif
