/* Identity service: the operating-system identity of the process.
 *
 * Results: 0 success; SYSID_ERR_ARGUMENT a null or unusable argument;
 * SYSID_ERR_NOT_INITIALISED a context that sysid_meta_init has not prepared;
 * SYSID_NO_PRIMARY_GROUP (3) only where the system has no primary group;
 * SYSID_ERR_LOOKUP the user or group database has no entry or failed;
 * SYSID_ERR_TOO_SMALL the name does not fit the buffer (the length word then
 * holds the length needed, without the NUL). */
#ifndef KVT_PLATFORM_IDENTITY_H
#define KVT_PLATFORM_IDENTITY_H

#include <stdint.h>

#include "platform/export.h"

KVT_EXTERN_C_BEGIN

enum {
  SYSID_OK = 0,
  SYSID_ERR_ARGUMENT = 1,
  SYSID_ERR_NOT_INITIALISED = 2,
  SYSID_NO_PRIMARY_GROUP = 3,
  SYSID_ERR_LOOKUP = 4,
  SYSID_ERR_TOO_SMALL = 5
};

/* What a failed call leaves for the curious: the result, errno and a text. */
typedef struct sysid_error {
  int code;
  int os_errno;
  char text[256];
} sysid_error;

/* Byte size of an identity context of the given version (1). */
KVT_API uint32_t sysid_meta_size(int version);

KVT_API int sysid_meta_init(void *identity, sysid_error *error, int flags);

/* Effective user name, NUL-terminated; *length holds the capacity going in
 * and the name's length (without the NUL) coming out. */
KVT_API int sysid_user_name(void *identity, sysid_error *error, int flags, char *buffer,
                            uint32_t capacity, uint32_t *length);

/* Name of the effective user's primary group, the same way. */
KVT_API int sysid_primary_group_name(void *identity, sysid_error *error, int flags, char *buffer,
                                     uint32_t capacity, uint32_t *length);

KVT_EXTERN_C_END

#endif
