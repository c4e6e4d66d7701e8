// initializeKVTLevel: builds the bridge context and initialises the registry
// client and the language data.
#include <cstring>

#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"
#include "platform/identity.h"
#include "platform/language.h"
#include "util/allocator.h"

using kvt::bridge::report_failure;
using kvt::bridge::report_registry_text;

extern "C" JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_initializeKVTLevel(
    JNIEnv *env, jclass, jint level, jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  platform_ctx *platform = platform_ctx_init(0);
  auto *ctx = static_cast<bridge_ctx *>(u_allocm(platform, sizeof(bridge_ctx)));
  kvt::bridge::make_current(ctx);
  if (!ctx) return report_failure(env, caller, 0, "\n initializeKVTLevel: NOT ENOUGH MEMORY");
  ctx->platform_ctx = platform;
  ctx->identity_ctx = u_allocm(platform, sysid_meta_size(1));
  if (!ctx->identity_ctx)
    return report_failure(env, caller, 0, "\n initializeKVTLevel: NOT ENOUGH MEMORY");

  sysid_error identity_error{};
  if (sysid_meta_init(ctx->identity_ctx, &identity_error, 0) != 0)
    return report_failure(env, caller, 0,
                          "\n initializeKVTLevel:failed to initialize SYSID context");
  uint32_t length = sizeof ctx->user_name;
  if (sysid_user_name(ctx->identity_ctx, &identity_error, 0, ctx->user_name, sizeof ctx->user_name,
                      &length) != 0)
    return report_failure(env, caller, 0,
                          "\n initializeKVTLevel:failed to initialize SYSID context");
  length = sizeof ctx->group_name;
  int group = sysid_primary_group_name(ctx->identity_ctx, &identity_error, 0, ctx->group_name,
                                       sizeof ctx->group_name, &length);
  if (group == SYSID_NO_PRIMARY_GROUP) {
    std::memset(ctx->group_name, 0, sizeof ctx->group_name);
    prsrvut_trace(env, caller, "\n initializeKVTLevel:OS does not support primary group");
  } else if (group != 0) {
    return report_failure(env, caller, 0,
                          "\n initializeKVTLevel:failed to initialize SYSID context");
  }

  prsrvut_trace(env, caller, "\n initializeKVTLevel: NEW level = %d\n", level);
  // An exception raised by the trace (the caller's debug flag, its log file
  // name, the trace class) ends the initialisation: the context stays unusable.
  if (kvt::bridge::pending(env)) return;
  prkvt_ctx registry = 0;
  char text[1024] = {};
  uint64_t text_length = sizeof text;
  prkvt_rc rc = prkvt_init_ext(&registry, level, text, &text_length, 0);
  prsrvut_trace(env, caller, "\n initializeKVTLevel: NEW prkvt_init retval = %d\n",
                static_cast<int>(rc));
  if (rc != 0) {
    text[sizeof text - 1] = '\0';
    prsrvut_setStatus(env, caller, false);
    jvalue arg;
    arg.i = static_cast<jint>(rc);
    prsrvut_callMethod(env, caller, "setKVTErrCode", "(I)V", &arg);
    report_registry_text(env, caller, text);
    prsrvut_trace(env, caller, "\n initializeKVTLevel::prkvt_init failed\n");
    return;
  }

  nls_error language_error{};
  nls_global *global = nls_global_init(0, 1, &language_error);
  if (!global)
    return report_failure(env, caller, 0, "\n initializeKVTLevel::nls_global_init failed\n");
  ctx->lang_ctx = ctx->lang_ctx_area;
  nls_ctx_init(ctx->lang_ctx_area, global, 0, 0);
  ctx->lang_handle = nls_lang_env(ctx->lang_handle_area, 0, ctx->lang_ctx);
  if (!ctx->lang_handle) {
    nls_global_term(ctx->lang_ctx);
    ctx->lang_ctx = nullptr;
    return report_failure(env, caller, 0, "\n initializeKVTLevel::nls_current_lang_id failed\n");
  }
  ctx->charset_id = nls_charset_id(ctx->lang_handle, ctx->lang_ctx);
  ctx->registry_ctx = registry;
  prsrvut_setStatus(env, caller, true);
}
