/* Diagnostics service: leveled trace lines under a component name.
 *
 * Level 0 marks errors, higher levels finer detail. A line is written when
 * its level is at or below the configured one: KVT_DIAG_LEVEL=N writes levels
 * 0 to N, unset writes nothing. KVT_DIAG_FILE names the file that receives the
 * lines (appended); the default is standard error. Each line reads
 * "<COMPONENT> <level>: <text>" and ends with one line break. */
#ifndef KVT_PLATFORM_DIAGNOSTICS_H
#define KVT_PLATFORM_DIAGNOSTICS_H

#include <stdarg.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

/* The id of a component, registered on first use; -1 for a null name. */
KVT_API int diag_comp_id(const char *component);

/* Each writes one line and returns the bytes written, 0 when the level is
 * filtered out, negative on failure. */
KVT_API int diag_trace(int component, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KVT_API int diag_print(int component, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KVT_API int diag_print_va(int component, int level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Re-reads KVT_DIAG_LEVEL and KVT_DIAG_FILE (they are read once otherwise). */
KVT_API void diag_reconfigure(void);

KVT_EXTERN_C_END

#endif
