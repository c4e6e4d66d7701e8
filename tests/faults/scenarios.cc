#include "faults/scenarios.h"

#include <gtest/gtest.h>

#include "faults/workload.h"
#include "support/temp_store.h"

namespace kvt::faults {

using kvt::testing::last_error;
using kvt::testing::security;

std::string g_failure_text;

namespace {

sec_attr own() {
  return security(kvt::testing::process_user().c_str(), kvt::testing::process_group().c_str());
}

}  // namespace

prkvt_rc set(prkvt_ctx ctx, const std::string &name, const std::string &value) {
  prkvt_key root;
  prkvt_rc rc = prkvt_open_key(ctx, &root, "SYSTEM");
  if (rc != 0) return rc;
  rc = run(ctx, root, {operation::set, name, value, "", ""});
  prkvt_close_key(ctx, root);
  return rc;
}

prkvt_rc noted(prkvt_ctx ctx, prkvt_rc rc) {
  if (rc != 0 && g_failure_text.empty()) g_failure_text = last_error(ctx);
  return rc;
}

namespace {

prkvt_rc with_key(prkvt_ctx ctx, const char *name, const std::function<prkvt_rc(prkvt_key)> &f) {
  prkvt_key k;
  prkvt_rc rc = noted(ctx, prkvt_open_key(ctx, &k, name));
  if (rc != 0) return rc;
  rc = noted(ctx, f(k));
  prkvt_close_key(ctx, k);
  return rc;
}

}  // namespace

prkvt_rc open_store(prkvt_ctx *ctx) {
  char text[PRKVT_ERROR_TEXT];
  uint64_t len = sizeof text;
  return prkvt_init_ext(ctx, 0, text, &len, 0);
}

const std::vector<scenario> &scenarios() {
  static const std::vector<scenario> all = {
      {"create with intermediates", [](prkvt_ctx) {},
       [](prkvt_ctx ctx) {
         return with_key(ctx, "SYSTEM", [&](prkvt_key root) {
           prkvt_key k;
           prkvt_rc rc =
               prkvt_create_n_set_key(ctx, root, "SYSTEM.a.b.c", own(), &k, nullptr, 3, "new", 4);
           if (rc == 0) prkvt_close_key(ctx, k);
           return rc;
         });
       }},
      {"set", [](prkvt_ctx ctx) { ASSERT_EQ(set(ctx, "SYSTEM.k", "old"), 0u); },
       [](prkvt_ctx ctx) {
         return with_key(ctx, "SYSTEM.k",
                         [&](prkvt_key k) { return prkvt_set_value(ctx, k, 3, "new value", 10); });
       }},
      {"set security", [](prkvt_ctx ctx) { ASSERT_EQ(set(ctx, "SYSTEM.k", "old"), 0u); },
       [](prkvt_ctx ctx) {
         return with_key(ctx, "SYSTEM.k", [&](prkvt_key k) {
           return prkvt_set_key_security(ctx, k, security("someone", "staff", 63, 1, 0));
         });
       }},
      {"recursive delete",
       [](prkvt_ctx ctx) {
         for (const char *name : {"SYSTEM.t.a", "SYSTEM.t.a.b", "SYSTEM.t.c", "SYSTEM.keep"})
           ASSERT_EQ(set(ctx, name, name), 0u);
       },
       [](prkvt_ctx ctx) {
         prkvt_key k;
         prkvt_rc rc = noted(ctx, prkvt_open_key(ctx, &k, "SYSTEM.t"));
         if (rc != 0) return rc;
         rc = noted(ctx, prkvt_delete_key(ctx, k, 1));
         if (rc != 0) prkvt_close_key(ctx, k);
         return rc;
       }},
      {"move",
       [](prkvt_ctx ctx) {
         for (const char *name : {"SYSTEM.src.a", "SYSTEM.src.a.b", "SYSTEM.dst.d"})
           ASSERT_EQ(set(ctx, name, name), 0u);
       },
       [](prkvt_ctx ctx) {
         return with_key(ctx, "SYSTEM.src.a", [&](prkvt_key k) {
           return with_key(ctx, "SYSTEM.dst", [&](prkvt_key target) {
             prkvt_key moved;
             prkvt_rc rc = prkvt_move_key(ctx, k, target, "moved", &moved, 0);
             if (rc == 0) prkvt_close_key(ctx, moved);
             return rc;
           });
         });
       }},
      {"open the store", [](prkvt_ctx ctx) { ASSERT_EQ(set(ctx, "SYSTEM.k", "v"), 0u); },
       [](prkvt_ctx) {
         prkvt_ctx other;
         char text[PRKVT_ERROR_TEXT] = {};
         uint64_t len = sizeof text;
         prkvt_rc rc = prkvt_init_ext(&other, 0, text, &len, 0);
         g_failure_text = text;
         if (rc == 0) prkvt_terminate(other);
         return rc;
       },
       true},
  };
  return all;
}

}  // namespace kvt::faults
