/* Symbol visibility for the shared libraries of the platform and the registry
 * client: everything is hidden unless marked. */
#ifndef KVT_PLATFORM_EXPORT_H
#define KVT_PLATFORM_EXPORT_H

#define KVT_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KVT_EXTERN_C_BEGIN extern "C" {
#define KVT_EXTERN_C_END }
#else
#define KVT_EXTERN_C_BEGIN
#define KVT_EXTERN_C_END
#endif

#endif
