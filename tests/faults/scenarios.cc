/*
 * Builds the table of client operations that the fault tests break, each with a setup and, where a
 * failure can leave part of its work behind, an undo. The operations pass their failing calls
 * through noted() before cleanup calls can replace the error record, while opening a store stores
 * init's own text directly. Because noted() writes only into an empty g_failure_text, the text has
 * to be emptied between tries. fresh_read() and between() then let a test judge what a broken
 * operation left in the store.
 */
#include "faults/scenarios.h"

#include <gtest/gtest.h>

#include "faults/workload.h"
#include "support/temp_store.h"

namespace kvt::faults {

using kvt::testing::last_error;
using kvt::testing::own_security;
using kvt::testing::security;

std::string g_failure_text;

// Weak: a client without call scopes leaves them null and the scope's
// scenario is skipped.
extern "C" {
__attribute__((weak)) prkvt_rc prkvt_begin_batch(prkvt_ctx ctx);
__attribute__((weak)) prkvt_rc prkvt_end_batch(prkvt_ctx ctx);
}

// Tests the two addresses and calls nothing. Both must be there, since a scope that could be begun
// but not ended would stay open.
bool scope_available() { return prkvt_begin_batch && prkvt_end_batch; }

// Fits operations that only add keys. If before has SYSTEM.k = old and after has SYSTEM.k = new,
// no tree passes, because one value cannot satisfy both loops.
bool between(const tree &before, const tree &t, const tree &after) {
  for (const auto &[name, value] : before) {
    auto it = t.find(name);
    if (it == t.end() || it->second != value) return false;
  }
  for (const auto &[name, value] : t) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) return false;
  }
  return true;
}

namespace {}  // namespace

// The handle to SYSTEM is what run() creates a missing key under. Failures are not noted here;
// callers check the code.
prkvt_rc set(prkvt_ctx ctx, const std::string &name, const std::string &value) {
  prkvt_key root;
  prkvt_rc rc = prkvt_open_key(ctx, &root, "SYSTEM");
  if (rc != 0) return rc;
  rc = run(ctx, root, {operation::set, name, value, "", ""});
  prkvt_close_key(ctx, root);
  return rc;
}

// Returns rc unchanged so that it can wrap a call in place. Nested with_key() calls note the same
// failure again on the way out, which the empty() test makes harmless.
prkvt_rc noted(prkvt_ctx ctx, prkvt_rc rc) {
  if (rc != 0 && g_failure_text.empty()) g_failure_text = last_error(ctx);
  return rc;
}

namespace {

// Closes the key whatever f returns, so f must not use up the handle; a successful delete does,
// and therefore does not go through here.
prkvt_rc with_key(prkvt_ctx ctx, const char *name, const std::function<prkvt_rc(prkvt_key)> &f) {
  prkvt_key k;
  prkvt_rc rc = noted(ctx, prkvt_open_key(ctx, &k, name));
  if (rc != 0) return rc;
  rc = noted(ctx, f(k));
  prkvt_close_key(ctx, k);
  return rc;
}

// Copies SYSTEM.src's sub-tree to SYSTEM.dst in one call scope, key by
// key in the order of a walk from the top, as a recursive copy does; the
// scope ends whatever happened, and the first failure is the result.
prkvt_rc copy_in_scope(prkvt_ctx ctx) {
  // Must come before the first scope call, which would otherwise jump through a null address.
  if (!scope_available()) return PRKVT_E_ARGUMENT;
  tree source;
  prkvt_rc rc = noted(ctx, prkvt_begin_batch(ctx));
  if (rc != 0) return rc;
  try {
    source = read_tree(ctx);
  } catch (const std::exception &) {
    // The code of the read that failed, still in the thread's record.
    int32_t code = 0;
    char text[PRKVT_ERROR_TEXT];
    uint32_t len = sizeof text;
    // A missing record or a zero code still has to end as a failure, or the copy would report
    // success with an empty source.
    if (prkvt_get_last_error(ctx, &code, text, &len) != 0 || code == 0) code = PRKVT_E_STORE;
    rc = noted(ctx, static_cast<prkvt_rc>(code));
  }
  prkvt_key root = 0;
  if (rc == 0) rc = noted(ctx, prkvt_open_key(ctx, &root, "SYSTEM"));
  // The map's order puts SYSTEM.src.a before SYSTEM.src.a.b, so a parent is created with its own
  // value before a child could bring it in as a bare intermediate key.
  for (const auto &[name, value] : source) {
    if (rc != 0) break;
    if (name.rfind("SYSTEM.src.", 0) != 0) continue;
    // 11 is the length of "SYSTEM.src.", so SYSTEM.src.a.b becomes SYSTEM.dst.a.b.
    std::string to = "SYSTEM.dst." + name.substr(11);
    prkvt_key made;
    rc = value ? prkvt_create_n_set_key(ctx, root, to.c_str(), own_security(), &made, nullptr, 3,
                                        value->c_str(), static_cast<int32_t>(value->size() + 1))
               : prkvt_create_key(ctx, root, to.c_str(), own_security(), &made, nullptr);
    noted(ctx, rc);
    if (rc == 0) prkvt_close_key(ctx, made);
  }
  if (root) prkvt_close_key(ctx, root);
  prkvt_rc end = noted(ctx, prkvt_end_batch(ctx));
  return rc ? rc : end;
}

}  // namespace

prkvt_rc open_store(prkvt_ctx *ctx) {
  char text[PRKVT_ERROR_TEXT];
  uint64_t len = sizeof text;
  return prkvt_init_ext(ctx, 0, text, &len, 0);
}

tree fresh_read() {
  prkvt_ctx ctx;
  EXPECT_EQ(open_store(&ctx), 0u);
  tree t = read_tree(ctx);
  prkvt_terminate(ctx);
  return t;
}

// Built on the first call and kept until the program ends, so references to entries stay valid.
// The entries are filled by position, in the order of the struct's fields.
const std::vector<scenario> &scenarios() {
  static const std::vector<scenario> all = {
      {"create with intermediates", [](prkvt_ctx) {},
       [](prkvt_ctx ctx) {
         return with_key(ctx, "SYSTEM", [&](prkvt_key root) {
           prkvt_key k;
           prkvt_rc rc = prkvt_create_n_set_key(ctx, root, "SYSTEM.a.b.c", own_security(), &k,
                                                nullptr, 3, "new", 4);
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
         // Opened by hand because the handle goes with the key when the delete succeeds; only a
         // failed delete leaves it to close.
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
         // A failed init leaves no context to ask, so the text comes from its buffer, which was
         // zeroed to read as empty if nothing is written.
         g_failure_text = text;
         if (rc == 0) prkvt_terminate(other);
         return rc;
       },
       true},
      {"copy in one call scope",
       [](prkvt_ctx ctx) {
         for (const char *name : {"SYSTEM.src.a", "SYSTEM.src.a.b", "SYSTEM.src.c", "SYSTEM.dst.d"})
           ASSERT_EQ(set(ctx, name, name), 0u);
       },
       copy_in_scope, false, true,
       [](prkvt_ctx ctx) {
         // Deleting a takes a.b with it, and SYSTEM.dst.d from the setup stays. A copy that was
         // never made fails to open and is passed over.
         for (const char *name : {"SYSTEM.dst.a", "SYSTEM.dst.c"}) {
           prkvt_key k;
           if (prkvt_open_key(ctx, &k, name) == 0 && prkvt_delete_key(ctx, k, 1) != 0)
             prkvt_close_key(ctx, k);
         }
       }},
  };
  return all;
}

}  // namespace kvt::faults
