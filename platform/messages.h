/* Message catalogue: texts by number. A catalogue is a table of numbered
 * texts that its owner (the registry client for its own codes) provides; a
 * message context designates one catalogue. Texts may hold printf
 * placeholders that the caller fills. */
#ifndef KVT_PLATFORM_MESSAGES_H
#define KVT_PLATFORM_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

typedef struct msg_entry {
  uint32_t number;
  const char *text;
} msg_entry;

typedef struct msg_ctx {
  const char *facility;
  const msg_entry *entries;
  size_t count;
} msg_ctx;

/* Prepares ctx over a table of entries (kept by reference); 0 on success. */
KVT_API int msg_ctx_init(msg_ctx *ctx, const char *facility, const msg_entry *entries,
                         size_t count);

/* Writes the NUL-terminated text of message number into text (at most
 * capacity bytes, cut if longer). A number without a text gives
 * "Message <number> not found". The further outputs, when not null, receive:
 * slot the entry found (or null), info a copy of the facility name (info_size
 * bytes at most), length the text's full length, found 1 or 0. Returns 0 when
 * the number has a text, 1 when not, -1 for a null context or buffer. */
KVT_API int msg_get_text(const msg_ctx *ctx, uint32_t number, char *text, uint32_t capacity,
                         const void **slot, char *info, uint32_t info_size, int32_t *length,
                         int32_t *found);

KVT_EXTERN_C_END

#endif
