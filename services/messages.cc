// Message catalogue over tables that their owners provide.
#include "platform/messages.h"

#include <cstdio>
#include <cstring>

extern "C" {

// Keeps the pointers without copying, so the facility and the entries must outlive the context.
// Null entries are accepted only with a count of 0.
int msg_ctx_init(msg_ctx *ctx, const char *facility, const msg_entry *entries, size_t count) {
  if (!ctx || (!entries && count)) return -1;
  ctx->facility = facility ? facility : "";
  ctx->entries = entries;
  ctx->count = count;
  return 0;
}

// Searches from the front, so the first of two entries with one number wins. Returns 0 when found,
// 1 with a substitute text and -1 for bad arguments. The length reported is that of the whole
// text, even when capacity cut it.
int msg_get_text(const msg_ctx *ctx, uint32_t number, char *text, uint32_t capacity,
                 const void **slot, char *info, uint32_t info_size, int32_t *length,
                 int32_t *found) {
  if (!ctx || !text || capacity == 0) return -1;
  const msg_entry *entry = nullptr;
  for (size_t i = 0; i < ctx->count; ++i)
    if (ctx->entries[i].number == number) {
      entry = &ctx->entries[i];
      break;
    }
  int n = entry ? std::snprintf(text, capacity, "%s", entry->text)
                : std::snprintf(text, capacity, "Message %u not found", number);
  if (slot) *slot = entry;
  if (info && info_size) std::snprintf(info, info_size, "%s", ctx->facility ? ctx->facility : "");
  if (length) *length = n;
  if (found) *found = entry ? 1 : 0;
  return entry ? 0 : 1;
}
}
