/* Formatting, thread identity and tokenising services. */
#ifndef KVT_PLATFORM_FORMAT_H
#define KVT_PLATFORM_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

/* Formats into target, writing at most limit bytes of text and no NUL, and
 * returns the count written (the text cut at limit), negative on failure.
 * fmt_ctx is accepted for compatibility and may be null. */
KVT_API int fmt_print_va(void *fmt_ctx, char *target, size_t limit, const char *format,
                         va_list args) __attribute__((format(printf, 4, 0)));

/* vsnprintf semantics: never writes past limit bytes, NUL included; returns
 * the length of the whole formatted text, negative on failure. */
KVT_API int str_printf(char *target, size_t limit, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Writes a text that names the calling thread uniquely within the machine
 * ("<pid>.<tid>") into buffer, NUL-terminated and cut to capacity; returns
 * its length, negative on failure. thread_ctx and thread_arg are accepted
 * for compatibility and may be null. */
KVT_API int thread_id_print(void *thread_ctx, void *thread_arg, char *buffer, size_t capacity);

/* Re-entrant tokenizer: the semantics of strtok_r. It writes NUL bytes into
 * text, treats a run of separators as one, yields no empty token and returns
 * null when no token is left. */
KVT_API char *str_tokenize(char *text, const char *separators, char **state);

KVT_EXTERN_C_END

#endif
