/* Language service: the character set of the process environment and the
 * conversion of text in it to UTF-16.
 *
 * The caller owns the storage of the language context (NLS_CTX_AREA_SIZE
 * bytes) and of the language handle (NLS_LANG_AREA_SIZE bytes); the service
 * builds its records in them. The character set is taken from LC_ALL, then
 * LC_CTYPE, then LANG; the C and POSIX locales count as UTF-8. With UTF-8,
 * Java's modified UTF-8 (U+0000 as C0 80, a supplementary character as two
 * 3-byte surrogates) is accepted as well. */
#ifndef KVT_PLATFORM_LANGUAGE_H
#define KVT_PLATFORM_LANGUAGE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

#define NLS_CTX_AREA_SIZE 128
#define NLS_LANG_AREA_SIZE 568
/* Set in nls_lang.flags for a character set whose text length must be
 * measured by nls_unicode_len rather than by its bytes before the NUL. */
#define NLS_FLAG_UNICODE_LEN 0x04000000u

typedef struct nls_global nls_global; /* opaque */

typedef struct nls_error {
  int code;
  char text[128];
} nls_error;

/* The language handle: built by nls_lang_env inside the caller's area. */
typedef struct nls_lang {
  uint32_t flags;
  int16_t charset_id;
  char locale[256];
  char charset[64];
} nls_lang;

/* The global language data, or null (the error area then says why). */
KVT_API nls_global *nls_global_init(int flags, int version, nls_error *error);

/* Prepares a language context in area (NLS_CTX_AREA_SIZE bytes); 0 on
 * success. */
KVT_API int nls_ctx_init(void *area, nls_global *global, int flags, int reserved);

/* Builds the language handle of the process environment in area
 * (NLS_LANG_AREA_SIZE bytes); null when the context is not prepared or the
 * character set is not supported. */
KVT_API nls_lang *nls_lang_env(void *area, int flags, void *lang_ctx);

/* Character set id of a handle; -1 for a null handle. */
KVT_API int16_t nls_charset_id(const nls_lang *lang, void *lang_ctx);

/* Conversion handle of a character set id, or null for an unknown id. */
KVT_API void *nls_charset_handle(int16_t charset_id, void *lang_ctx);

/* Length of a NUL-terminated text in the sense nls_to_unicode expects. */
KVT_API size_t nls_unicode_len(const char *text);

/* Converts source_len bytes of source to UTF-16 and returns the number of
 * units produced. With a null target and capacity 0 it returns the number of
 * units needed. Text that is not valid in the character set, a null source,
 * a null character set or a target too small gives 0 or less; a too small
 * target is left unchanged. */
KVT_API int nls_to_unicode(uint16_t *target, int capacity, const char *source, void *charset,
                           int source_len, int flags, void *lang_ctx);

/* Releases the global language data of a context and unprepares it. */
KVT_API void nls_global_term(void *lang_ctx);

KVT_EXTERN_C_END

#endif
