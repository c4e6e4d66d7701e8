// copyRecurse and its walk, prsrvkvt_copy_recurse: a key's value and
// sub-tree copied onto another, existing key, depth first.
#include "natives/copy_recurse.h"

#include <cstring>
#include <memory>
#include <new>

#include "bridge/call_scope.h"
#include "bridge/callbacks.h"
#include "bridge/context.h"
#include "bridge/guards.h"
#include "bridge/security.h"
#include "bridge/trace.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

using kvt::bridge::key_handle;
using kvt::bridge::refuse;
using kvt::bridge::report_bridge_error;
using kvt::bridge::report_failure;
using kvt::bridge::report_registry_error;
using kvt::bridge::utf_chars;

namespace {

constexpr size_t kNameBuffer = 265;
constexpr uint32_t kValueCapacity = 2048;

// A value read for copying; one byte beyond the capacity keeps a value of
// 2048 bytes without a NUL ended for its trace line.
struct value_buffer {
  char bytes[kValueCapacity + 1];
  uint32_t size;
  int32_t type;
  // Needed before each read: size goes in as the capacity and comes back as the value's length, so
  // a reused buffer would otherwise offer only the last value's length.
  void clear() {
    std::memset(bytes, 0, sizeof bytes);
    size = kValueCapacity;
    type = 0;
  }
};

// What one level of the walk works in, on the heap rather than the stack: a
// walk as deep as names allow (128 levels) must fit a small thread stack.
struct level {
  char sub[kNameBuffer];  // the simple name from the enumeration
  char source_sub[kNameBuffer];
  char dest_sub[kNameBuffer];
  value_buffer value;
  sec_attr requested;
};

// parent "." child into a name buffer; false when it does not fit.
bool join(char (&out)[kNameBuffer], const char *parent, const char *child) {
  std::memset(out, 0, sizeof out);
  size_t p = std::strlen(parent), c = std::strlen(child);
  // Counts the dot and the NUL. "SYSTEM" and "demo" need 6 + 1 + 4 + 1 = 12 bytes; parent and
  // child together may have at most 263 characters. The NUL itself comes from the memset above.
  if (p + 1 + c + 1 > sizeof out) return false;
  std::memcpy(out, parent, p);
  out[p] = '.';
  std::memcpy(out + p + 1, child, c);
  return true;
}

// Whether name is base or lies below it.
bool within(const char *name, const char *base) {
  size_t n = std::strlen(base);
  // The character after the prefix decides, so that "A.BC" is not taken to lie below "A.B" while
  // "A.B.C" is. Equal names count as within. The read of name[n] stays in bounds because a match
  // means name has at least n characters.
  return std::strncmp(name, base, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

}  // namespace

// Copies only what lies below source_name; the value and security of the two named keys are the
// business of whoever calls. Each pass of the loop takes one sub-key, creates it under the
// destination with its value and security, and then calls this function for the pair.
// security_type is only handed down: sub-keys are created from the source sub-key's own record. A
// failure at any depth ends the whole walk with 0, after earlier siblings have been created.
int32_t prsrvkvt_copy_recurse(JNIEnv *env, const char *source_name, const char *dest_name,
                              int32_t security_type, jobject caller) {
  bridge_ctx *ctx = kvt::bridge::current();
  prkvt_ctx registry = ctx ? ctx->registry_ctx : 0;
  if (!registry) {
    refuse(env, caller, 0, "prsrvkvt_copy_recurse: NULL context passed");
    return 0;
  }
  if (kvt::bridge::pending(env)) return 0;  // nothing is copied after an exception
  // The non-throwing form turns lack of memory into a reported failure rather than a C++
  // exception. Each recursion allocates its own level, and returning frees it.
  std::unique_ptr<level> here(new (std::nothrow) level{});
  if (!here) {
    refuse(env, caller, PRKVT_E_NO_MEMORY, "prsrvkvt_copy_recurse: no memory for a level");
    return 0;
  }
  char(&sub)[kNameBuffer] = here->sub;
  char(&source_sub)[kNameBuffer] = here->source_sub;
  char(&dest_sub)[kNameBuffer] = here->dest_sub;
  value_buffer &value = here->value;
  key_handle source(registry), dest(registry);
  prkvt_rc r = prkvt_open_key(registry, source.out(), source_name);
  if (r != 0) {
    report_failure(env, caller, r, "prsrvkvt_copy_recurse: source key does not exist");
    return 0;
  }
  r = prkvt_open_key(registry, dest.out(), dest_name);
  if (r != 0) {
    report_failure(env, caller, r, "prsrvkvt_copy_recurse: dest key does not exist");
    return 0;
  }
  prsrvut_trace(env, caller, "\nprsrvkvt_copy_recurse: srckeyname = %s", source_name);
  uint32_t length = kNameBuffer;
  int32_t remaining = -1;
  r = prkvt_enum_subkey(registry, source.get(), sub, &length, &remaining);
  // A key without sub-keys is the end of a branch and counts as success. This is where the
  // recursion stops.
  if (r == PRKVT_NO_MORE_SUBKEYS) {
    prsrvut_setStatus(env, caller, true);
    return 1;
  }
  if (r != 0) {
    report_failure(env, caller, r, "prsrvkvt_copy_recurse:prkvt_enum_subkey, retval=%d",
                   static_cast<int>(r));
    return 0;
  }
  prsrvut_trace(env, caller,
                "\nprsrvkvt_copy_recurse: srckeyname = %s out_subkey = %s, total_remaining_subkey "
                "= %d",
                source_name, sub, static_cast<int>(remaining));
  if (remaining < 0) return 1;
  // On entry to each pass sub already holds the next name: the first comes from the enumeration
  // above, later ones from the call at the foot of the loop.
  for (uint32_t i = 0;;) {
    if (!join(source_sub, source_name, sub)) {
      refuse(env, caller, 0, "\n prsrvkvt_copy_recurse: SUBKEY NAME TOO BIG");
      return 0;
    }
    prsrvut_trace(env, caller, "prsrvkvt_copy_recurse: SUBKEY NAME = %s", source_sub);
    // The destination side is checked as the source side is.
    if (!join(dest_sub, dest_name, sub)) {
      refuse(env, caller, 0, "\n prsrvkvt_copy_recurse: DEST SUBKEY NAME TOO BIG");
      return 0;
    }
    {
      key_handle created(registry), source_key(registry);  // closed source sub-key first
      r = prkvt_open_key(registry, source_key.out(), source_sub);
      if (r != 0) {
        report_failure(env, caller, r, "prsrvkvt_copy_recurse: : i = %d %s %d", static_cast<int>(i),
                       sub, static_cast<int>(r));
        return 0;
      }
      sec_attr &requested = here->requested;
      // The record is shared by all passes of this level, so it is cleared to keep one sub-key's
      // security from showing through in the next.
      requested = sec_attr{};
      r = prkvt_get_key_security(registry, source_key.get(), &requested);
      if (r != 0) {
        report_registry_error(env, caller, r);
        return 0;
      }
      value.clear();
      r = prkvt_get_value(registry, source_key.get(), &value.type, value.bytes, &value.size);
      if (r != 0) {
        report_registry_error(env, caller, r);
        return 0;
      }
      prsrvut_trace(env, caller, "\n prsrvkvt_copy_recurse:value of the src key %s is %s",
                    source_sub, value.bytes);
      prsrvut_trace(env, caller, "\n prsrvkvt_copy_recurse:trying to create and set new key %s",
                    sub);
      // Any of the traces above may have left a Java exception, and no key is to be created after
      // one.
      if (kvt::bridge::pending(env)) return 0;
      int32_t reserved = 0;
      kvt::security::value_bytes v{value.type, value.bytes, static_cast<int32_t>(value.size)};
      // The new key is named by its simple name relative to the open destination handle, not by
      // dest_sub; the joined name serves the recursive call. Value and security go in together
      // with the creation.
      kvt::security::secured made = kvt::security::create_secured(
          registry, dest.get(), sub, requested, kvt::bridge::own_identity(*ctx), &v, created.out(),
          &reserved);
      r = made.create_rc;
      if (r != 0) {
        report_failure(env, caller, r,
                       "\n prsrvkvt_copy_recurse:failed to create  and set new key %s %d", sub,
                       static_cast<int>(r));
        return 0;
      }
      // Securing can be a second step after creation, with a result of its own. secure_rc is
      // looked at only when that step was taken, and its failure ends the walk although the key
      // exists by then.
      if (made.secured_after) {
        r = made.secure_rc;
        prsrvut_trace(env, caller,
                      "prsrvkvt_copy_recurse: prkvt_set_key_security for key [%s], rc=%d\n", sub,
                      static_cast<int>(r));
        if (r != 0) {
          report_failure(env, caller, r,
                         "prsrvkvt_copy_recurse: prkvt_set_key_security failed for key [%s]\n",
                         sub);
          return 0;
        }
      }
      prsrvut_trace(env, caller, "\n prsrvkvt_copy_recurse: Making recursive CALL");
      // Both joined names live in this level's heap block and must stay unchanged until the call
      // returns, as the deeper level reads them through plain pointers and writes only to its own
      // block. The key has to exist by now, because the deeper level opens its destination and
      // does not create it.
      int32_t copied = prsrvkvt_copy_recurse(env, source_sub, dest_sub, security_type, caller);
      // Closed before the result is looked at, so that success and failure both release this pair,
      // the new key first.
      created.close();
      source_key.close();
      // The level that failed has reported already; every level above it adds a report as the walk
      // unwinds.
      if (copied == 0) {
        report_bridge_error(env, caller, 0);
        return 0;
      }
    }
    std::memset(sub, 0, sizeof sub);
    length = kNameBuffer;
    // A separate variable, since remaining must keep the count from the first enumeration for the
    // bound below.
    int32_t later = 0;
    r = prkvt_enum_subkey(registry, source.get(), sub, &length, &later);
    if (r == PRKVT_NO_MORE_SUBKEYS) break;
    if (r != 0) {
      report_failure(env, caller, r, "\n prsrvkvt_copy_recurse:ERROR in enum call %d",
                     static_cast<int>(r));
      return 0;
    }
    ++i;
    // A second stop besides the end of the enumeration. With remaining = 2 the passes run for i =
    // 0, 1 and 2, and i = 3 breaks, so sub-keys that appear during the walk can't keep it going.
    if (i > static_cast<uint32_t>(remaining)) break;
  }
  source.close();
  dest.close();
  prsrvut_trace(env, caller, "\n prsrvkvt_copy_recurse: Closed handles..returning srckey = %s",
                source_name);
  return 1;
}

// Copies one existing key onto another in a fixed order: value, then the tree below, then the
// destination's own security. The source's record is read before the walk but adapted and applied
// only after it, so the sub-keys are created while the destination still has its earlier security.
// Success is reported only once the call scope has ended without error.
extern "C" JNIEXPORT void JNICALL Java_kestro_tav_mgmt_nativesystem_KVTNative_copyRecurse(
    JNIEnv *env, jclass, jstring source_key_name, jstring dest_key_name, jint security_type,
    jobject caller) {
  if (!kvt::bridge::caller_ready(env, caller)) return;
  kvt::bridge::run_call(env, caller, "copyRecurse", [&](const kvt::bridge::call_try &attempt) {
    prkvt_ctx registry = kvt::bridge::registry();
    if (!registry) return refuse(env, caller, 0, "copyRecurse: NULL context");
    kvt::bridge::call_scope scope(registry, &attempt);
    utf_chars source_name(env, source_key_name);
    if (!source_name) return refuse(env, caller, 0, "copyRecurse:NULL source key");
    utf_chars dest_name(env, dest_key_name);
    // The work sits in a lambda of its own so that both key handles are closed on every path
    // before scope.end() runs.
    bool copied = [&] {
      key_handle dest(registry), source(registry);  // the source is closed first
      // Opens name into k, traced; a failure is reported.
      auto open = [&](key_handle &k, const char *name) {
        prsrvut_trace(env, caller, "copyRecurse: calling prkvt_open_key(%s)\n", name);
        prkvt_rc rc = prkvt_open_key(registry, k.out(), name);
        prsrvut_trace(env, caller, "copyRecurse: prkvt_open_key retval = %d \n",
                      static_cast<int>(rc));
        if (rc != 0)
          report_failure(env, caller, rc,
                         "copyRecurse: Failure in opening the handle to the key [%s]\n", name);
        return rc == 0;
      };
      if (!open(source, source_name.get())) return false;
      // Checked only after the source has been opened, so a source that can't be opened is
      // reported ahead of a null destination name.
      if (!dest_name) {
        refuse(env, caller, 0, "copyRecurse:NULL destkey");
        return false;
      }
      // Copying a tree into itself would grow it until the names overflow.
      if (within(dest_name.get(), source_name.get())) {
        refuse(env, caller, 0,
               "copyRecurse: destination key [%s] lies within the source key [%s]\n",
               dest_name.get(), source_name.get());
        return false;
      }
      // The destination must exist already; it is opened here and never created.
      if (!open(dest, dest_name.get())) return false;
      value_buffer value;
      value.clear();
      prkvt_rc r = prkvt_get_value(registry, source.get(), &value.type, value.bytes, &value.size);
      if (r != 0) {
        report_registry_error(env, caller, r);
        return false;
      }
      prsrvut_trace(env, caller,
                    "copyRecurse: The value for the key srckey= %s val= %s dtype = %d\n",
                    source_name.get(), value.bytes, static_cast<int>(value.type));
      // The first change to the store comes next, so this is the last point at which a pending
      // exception leaves the destination untouched.
      if (kvt::bridge::pending(env)) return false;  // nothing is copied after an exception
      r = prkvt_set_value(registry, dest.get(), value.type, value.bytes,
                          static_cast<int32_t>(value.size));
      if (r != 0) {
        report_registry_error(env, caller, r);
        return false;
      }
      prsrvut_trace(env, caller,
                    "copyRecurse: successfully set the value for the dest  key: %s = %s val_size = "
                    "%d, retval = %d",
                    dest_name.get(), value.bytes, static_cast<int>(value.size), 0);
      sec_attr record{};
      r = prkvt_get_key_security(registry, source.get(), &record);
      if (r != 0) {
        report_registry_error(env, caller, r);
        return false;
      }
      if (prsrvkvt_copy_recurse(env, source_name.get(), dest_name.get(), security_type, caller) ==
          0) {
        refuse(env, caller, 0, "copyRecurse: Failure in copying");
        return false;
      }
      recurse_fill_sec_attr(env, caller, security_type, &record);
      // Adapting the record may have traced into Java, so exceptions are checked once more before
      // the destination's security is replaced.
      if (kvt::bridge::pending(env)) return false;
      r = prkvt_set_key_security(registry, dest.get(), record);
      prsrvut_trace(env, caller, "copyRecurse: prkvt_set_key_security for key [%s], rc=%d\n",
                    dest_name.get(), static_cast<int>(r));
      if (r != 0) {
        report_registry_error(env, caller, r);
        return false;
      }
      return true;
    }();
    source_name.release();
    dest_name.release();
    // Returns without scope.end(); the failure was reported inside the lambda and the status is
    // not set to true.
    if (!copied) return;
    if (prkvt_rc committed = scope.end())
      report_registry_error(env, caller, committed);
    else
      prsrvut_setStatus(env, caller, true);
  });
}
