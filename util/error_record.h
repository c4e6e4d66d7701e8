/* Error recording: per thread, the last registry error and the last
 * component error with their texts, in records of a string table keyed by
 * the thread's identity text; a thread without a record writes into the
 * global one. */
#ifndef KVT_UTIL_ERROR_RECORD_H
#define KVT_UTIL_ERROR_RECORD_H

#include <stdint.h>

#include "platform/memory.h"
#include "platform/messages.h"
#include "platform/strtable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define U_ERROR_TEXT 1024
#define U_THREAD_ID_TEXT 256

typedef struct u_error_record {
  uint32_t kvt_errno;
  char kvt_text[U_ERROR_TEXT];
  uint32_t comp_type;
  uint32_t comp_errno;
  char comp_text[U_ERROR_TEXT];
} u_error_record;

typedef struct u_error_table {
  u_error_record *global;
  str_table *threads;
} u_error_table;

/* The head of the registry context record: the fields these operations use,
 * in this order. */
typedef struct u_kvt_ctx {
  platform_ctx *platform;
  void *thread_ctx;
  void *lang;
  msg_ctx messages;
  void *msglib;
  u_error_table *errors;
  void *fmt_ctx;
} u_kvt_ctx;

void u_set_kvt_error(u_kvt_ctx *ctx, void *thread, uint32_t number, ...);
void u_set_comp_error(u_kvt_ctx *ctx, void *thread, uint32_t type, uint32_t number, ...);
void u_set_gbl_comp_error(u_kvt_ctx *ctx, uint32_t type, uint32_t number, ...);
void u_fill_errorbuf(u_kvt_ctx *ctx, char *buffer, uint32_t length, uint32_t number, ...);
void u_get_error(u_kvt_ctx *ctx, void *thread, u_error_record **record);
void u_clear_error(u_kvt_ctx *ctx, void *thread);
void u_copy_error(u_error_record *target, const u_error_record *source);
int32_t u_insert_error(u_kvt_ctx *ctx, const char *key);
void u_delete_error(u_kvt_ctx *ctx, const char *key);

#ifdef __cplusplus
}
#endif

#endif
