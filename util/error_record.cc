#include "util/error_record.h"

#include <cstdarg>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/format.h"
#include "util/allocator.h"

static_assert(sizeof(u_error_record) == 4 + U_ERROR_TEXT + 4 + 4 + U_ERROR_TEXT,
              "an error record has no gaps");

namespace {

constexpr const char *kComponent = "KVTUTL";

struct thread_record {
  char id[U_THREAD_ID_TEXT];
  u_error_record *record;
  bool own;
};

thread_record find_record(u_kvt_ctx *ctx, void *thread) {
  thread_record found{};
  std::memset(found.id, 0, sizeof found.id);
  thread_id_print(ctx->thread_ctx, thread, found.id, sizeof found.id);
  void *record = nullptr;
  if (ctx->errors->threads && StrTableSearch(ctx->errors->threads, found.id, &record) >= 0 &&
      record) {
    found.record = static_cast<u_error_record *>(record);
    found.own = true;
  } else {
    found.record = ctx->errors->global;
  }
  return found;
}

bool incomplete(const u_kvt_ctx *ctx) {
  return !ctx->errors || !ctx->lang || !ctx->fmt_ctx || !ctx->errors->global;
}

// Formats a message of the catalogue with the caller's arguments. The
// catalogue's text is the format, so it cannot be a literal checked at the
// call: the catalogue's entries and the error numbers' callers agree on the
// arguments instead. This is the one place where a format is not a literal.
int format_message(u_kvt_ctx *ctx, char *target, size_t limit, const char *text, va_list args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return fmt_print_va(ctx->fmt_ctx, target, limit, text, args);
#pragma GCC diagnostic pop
}

// Formats a catalogue text with args into a 1024-byte field, cut at 1023 bytes.
void format_field(u_kvt_ctx *ctx, char *field, const char *text, va_list args) {
  std::memset(field, 0, U_ERROR_TEXT);
  int n = format_message(ctx, field, U_ERROR_TEXT - 1, text, args);
  field[n > 0 ? n : 0] = '\0';
}

void fetch_text(u_kvt_ctx *ctx, uint32_t number, char *buffer, uint32_t capacity) {
  const void *slot = nullptr;
  char info[512];
  int32_t a = 0, b = 0;
  msg_get_text(&ctx->messages, number, buffer, capacity, &slot, info, sizeof info, &a, &b);
}

void set_comp(u_kvt_ctx *ctx, u_error_record *record, uint32_t type, uint32_t number,
              va_list args) {
  record->comp_type = type;
  record->comp_errno = number;
  std::memset(record->comp_text, 0, sizeof record->comp_text);
  char work[U_ERROR_TEXT] = {};
  fetch_text(ctx, type, work, sizeof work);
  format_field(ctx, record->comp_text, work, args);
}

}  // namespace

extern "C" {

void u_set_kvt_error(u_kvt_ctx *ctx, void *thread, uint32_t number, ...) {
  int comp = diag_comp_id(kComponent);
  if (!ctx || incomplete(ctx)) {
    diag_print(comp, 0, "u_set_kvt_error: Parameter was NULL");
    return;
  }
  thread_record t = find_record(ctx, thread);
  if (!t.own)
    diag_print(comp, 5, "u_set_kvt_error: thread [%s] not in table. Set global error", t.id);
  diag_trace(comp, 4, "u_set_kvt_error: Setting kvt error [%d] for thread [%s]",
             static_cast<int>(number), t.id);
  t.record->kvt_errno = number;
  if (!ctx->msglib || !ctx->lang)
    diag_trace(comp, 1, "u_set_kvt_error: MSGLIB/NLS not initialized");
  std::memset(t.record->kvt_text, 0, sizeof t.record->kvt_text);
  char work[U_ERROR_TEXT] = {};
  int p = str_printf(work, sizeof work, "%s-%d: ", "PRKV", static_cast<int>(number));
  if (p < 0) p = 0;
  fetch_text(ctx, number, work + p, U_ERROR_TEXT - static_cast<uint32_t>(p));
  va_list args;
  va_start(args, number);
  format_field(ctx, t.record->kvt_text, work, args);
  va_end(args);
}

void u_set_comp_error(u_kvt_ctx *ctx, void *thread, uint32_t type, uint32_t number, ...) {
  int comp = diag_comp_id(kComponent);
  if (!ctx || incomplete(ctx)) {
    diag_print(comp, 0, "u_set_comp_error: Parameter was NULL");
    return;
  }
  thread_record t = find_record(ctx, thread);
  if (!t.own)
    diag_print(comp, 5, "u_set_comp_error: thread [%s] not in table. Set global error", t.id);
  diag_trace(comp, 4, "u_set_comp_error: Setting comp error [%d] for comp type [%d] in thread [%s]",
             static_cast<int>(number), static_cast<int>(type), t.id);
  va_list args;
  va_start(args, number);
  set_comp(ctx, t.record, type, number, args);
  va_end(args);
}

void u_set_gbl_comp_error(u_kvt_ctx *ctx, uint32_t type, uint32_t number, ...) {
  int comp = diag_comp_id(kComponent);
  if (!ctx) {
    diag_print(comp, 0, "u_set_gbl_comp_error: KVT context was NULL");
    return;
  }
  if (incomplete(ctx)) {
    diag_print(comp, 0, "u_set_gbl_comp_error: Parameter was NULL");
    return;
  }
  diag_print(comp, 4,
             "u_set_gbl_comp_error: Setting comp error [%d] for comp type [%d] in main thread",
             static_cast<int>(number), static_cast<int>(type));
  va_list args;
  va_start(args, number);
  set_comp(ctx, ctx->errors->global, type, number, args);
  va_end(args);
}

void u_fill_errorbuf(u_kvt_ctx *ctx, char *buffer, uint32_t length, uint32_t number, ...) {
  if (!ctx || !buffer || length < 1 || !ctx->errors || !ctx->lang || !ctx->fmt_ctx) return;
  char work[U_ERROR_TEXT] = {};
  fetch_text(ctx, number, work, sizeof work);
  va_list args;
  va_start(args, number);
  int n = format_message(ctx, buffer, length - 1, work, args);
  va_end(args);
  buffer[n > 0 ? n : 0] = '\0';
  int comp = diag_comp_id(kComponent);
  diag_print(comp, 0, "u_fill_errorbuf: Error Info : [%s]", buffer);
}

void u_get_error(u_kvt_ctx *ctx, void *thread, u_error_record **record) {
  if (!ctx || !ctx->errors || !record) return;
  *record = find_record(ctx, thread).record;
}

void u_clear_error(u_kvt_ctx *ctx, void *thread) {
  if (!ctx || !ctx->errors) return;
  u_error_record *record = find_record(ctx, thread).record;
  if (record) std::memset(record, 0, sizeof *record);
}

void u_copy_error(u_error_record *target, const u_error_record *source) {
  if (!target || !source) return;
  std::memcpy(target, source, sizeof *target);
}

int32_t u_insert_error(u_kvt_ctx *ctx, const char *key) {
  int comp = diag_comp_id(kComponent);
  void *record = u_allocm(ctx->platform, sizeof(u_error_record));
  if (!record) {
    diag_print(comp, 0, "u_insert_error: Alloc returned NULL");
    return 1;
  }
  int rc = StrTableInsert(ctx->errors->threads, key, record);
  if (rc > 0) {
    diag_print(comp, 5, "u_insert_error: Hashkey %s insert successful", key);
    return 0;
  }
  diag_print(comp, 0, "u_insert_error: Hashkey %s insert failed with retval %d", key, rc);
  u_freem(ctx->platform, record);
  return 1;
}

void u_delete_error(u_kvt_ctx *ctx, const char *key) {
  int comp = diag_comp_id(kComponent);
  void *record = nullptr;
  int rc = StrTableRemove(ctx->errors->threads, key, &record);
  if (rc > 0) {
    diag_print(comp, 5, "u_delete_error: Hashkey %s remove successful", key);
    u_freem_entry(ctx->platform, key, record);
    return;
  }
  diag_print(comp, 1, "u_delete_error: Hashkey %s remove failed with retval %d", key, rc);
}
}
