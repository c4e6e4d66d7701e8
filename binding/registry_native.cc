// The natives of kestro.tav.mgmt.registry.RegistryNative: one crossing per
// Registry operation, each on the client context that its Registry holds.
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "bridge/guards.h"
#include "kestro_tav_mgmt_registry_RegistryNative.h"
#include "kvt/value.h"
#include "util/utf8.h"

using kvt::binding::check;
using kvt::binding::guarded;
using kvt::binding::key;
using kvt::binding::refuse_argument;
using kvt::binding::refuse_value;
using kvt::binding::text;
using kvt::binding::value;
using kvt::bridge::local_ref;

namespace {

// What getNumber returns both for a missing key and for a key without a value, since a jlong has
// no null.
constexpr jlong kAbsent = std::numeric_limits<jlong>::min();  // RegistryNative.ABSENT
// Rounds of set, then create, that write() makes; when the last create still finds the key
// existing, that failure goes to the caller.
constexpr int kWriteAttempts = 4;
// Lists of more bytes than a value's inline buffer holds reach Java in the
// bytes the client holds for them, without a copy; shorter ones are copied
// into a byte array, which costs less than a hold and its release.
constexpr uint32_t kCopiedUpTo = sizeof(kvt::binding::value::inline_bytes) - 1;
// A held list's bytes are freed when the lists that hold them are read
// whole or collected, and the JVM does not hasten a collection for memory
// outside its heap: past this many bytes held, lists are copied into the
// heap instead.
constexpr size_t kHeldBytesBound = size_t{64} << 20;

// The holds that Java lists have, and the distinct bytes they hold (reads
// of an unchanged value share their bytes).
class held_lists {
 public:
  // Whether a hold of these bytes keeps the bound.
  bool room_for(const void *at, size_t n) {
    // Bytes that are already counted cost nothing more. With 60 MiB held, a new list of 5 MiB has
    // no room, while another hold of a 5 MiB list among those 60 does.
    std::lock_guard lock(mutex_);
    return buffers_.count(at) || bytes_ + n <= kHeldBytesBound;
  }
  void add(prkvt_value_ref ref, const void *at, size_t n) {
    std::lock_guard lock(mutex_);
    // refs_ leads from a hold to its address, and buffers_ from the address to its count and size.
    // Two holds of the same 5001 bytes make two entries in refs_, one in buffers_ with holds 2,
    // and add 5001 to bytes_ once.
    refs_.emplace(ref, at);
    auto [it, made] = buffers_.try_emplace(at, buffer{0, n});
    ++it->second.holds;
    if (made) bytes_ += n;
  }
  // Forgets the hold; false when it is not one of them.
  bool remove(prkvt_value_ref ref) {
    std::lock_guard lock(mutex_);
    auto r = refs_.find(ref);
    if (r == refs_.end()) return false;
    // Found without a check, as add enters the address in buffers_ for each ref it records, and
    // the entry stays until its last hold goes.
    auto b = buffers_.find(r->second);
    if (--b->second.holds == 0) {
      // Subtracts the size recorded by the first add, which is the amount that was added, so
      // bytes_ comes back to 0 when the last buffer goes.
      bytes_ -= b->second.size;
      buffers_.erase(b);
    }
    refs_.erase(r);
    return true;
  }
  // Counts holds, not distinct buffers: two lists over the same bytes are two.
  size_t holds() {
    std::lock_guard lock(mutex_);
    return refs_.size();
  }

 private:
  struct buffer {
    size_t holds;
    size_t size;
  };
  std::mutex mutex_;
  std::unordered_map<prkvt_value_ref, const void *> refs_;
  std::unordered_map<const void *, buffer> buffers_;
  size_t bytes_ = 0;
};

held_lists &lists_held() {
  static auto *held = new held_lists;  // never destroyed: a Cleaner may release at exit
  return *held;
}

prkvt_ctx context(jlong ctx) { return static_cast<prkvt_ctx>(ctx); }

// A type without a name here is shown by its number, so that the refusal still tells what the key
// holds.
std::string type_name(int32_t type) {
  return type == kvt::kTypeText   ? "a text"
         : type == kvt::kTypeInt  ? "an int"
         : type == kvt::kTypeLong ? "a long"
         : type == kvt::kTypeList ? "a list"
                                  : "a value of data type " + std::to_string(type);
}

[[noreturn]] void wrong_type(const char *name, int32_t type, const char *wanted) {
  refuse_value(kvt::binding::kWrongType,
               std::string("key ") + name + " holds " + type_name(type) + ", not " + wanted);
}

// The value read whole; false when the key does not exist.
bool read(prkvt_ctx ctx, const char *name, value &v) {
  prkvt_key handle = 0;
  if (!kvt::binding::open_if_exists(ctx, name, &handle)) return false;
  // k owns the handle from here, so it is closed even when read_value throws.
  key k(ctx, handle);
  kvt::binding::read_value(ctx, k.get(), v);
  return true;
}

// Stores the value, creating a missing key owned by this process (63/63/3),
// as the natives' writers do. A key that another writer creates meanwhile is
// written as it is found.
void write(prkvt_ctx ctx, const char *name, int32_t type, const std::string &bytes) {
  // A round first writes the key by name and creates it only when it is missing. If another writer
  // creates it between the two calls, create fails with PRKVT_E_EXISTS and the next round's set
  // finds the key. It may be deleted again before that, hence a loop and not a single retry.
  for (int attempt = 1;; ++attempt) {
    // An existing key's value: one write transaction that finds the key.
    prkvt_rc rc =
        prkvt_set_value_by_name(ctx, name, type, bytes.data(), static_cast<int32_t>(bytes.size()));
    if (rc == PRKVT_OK) return;
    // check throws for every other failure, so the code below runs only for a missing key.
    if (rc != PRKVT_E_NO_KEY) check(ctx, rc);
    try {
      // No parent, user or group is passed, so nothing overrides the owners that record_for
      // chooses by itself.
      sec_attr record = kvt::binding::record_for(ctx, 3, nullptr, nullptr, nullptr);
      // The value is stored by the create itself, so no reader finds the new key without it. made
      // only closes the handle.
      key made(ctx, kvt::binding::create(ctx, name, record, type, bytes.data(),
                                         static_cast<uint32_t>(bytes.size())));
      return;
    } catch (const kvt::binding::registry_failure &f) {
      if (f.code != PRKVT_E_EXISTS || attempt == kWriteAttempts) throw;
    }
  }
}

// An input that could not be packed is refused with the packer's own text as
// IllegalArgumentException. The setters call this before write, so a refused value leaves the
// store untouched.
kvt::stored_value packed(kvt::checked<kvt::stored_value> c) {
  if (!c) refuse_argument(c.error);
  return std::move(*c.value);
}

// Makes a Java String of each item through the bridge's conversion; no items give an array of
// length 0, not null. The pointers must stay valid until this returns.
jobjectArray string_array(JNIEnv *env, const std::vector<const char *> &items) {
  jobjectArray array =
      env->NewObjectArray(static_cast<jsize>(items.size()), kvt::binding::ids().string, nullptr);
  kvt::binding::check_java(env);
  for (size_t i = 0; i < items.size(); ++i) {
    jstring s = kvt::binding::new_string(env, items[i]);
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // Dropped in each round, or a long list would fill the JVM's table of local references before
    // the native returns.
    env->DeleteLocalRef(s);
    kvt::binding::check_java(env);
  }
  return array;
}

// Where a packed list ends: its strings before the first empty one, the end
// of the last one's NUL, and whether every byte before is ASCII.
struct list_layout {
  // For the bytes "a", NUL, "bc", NUL, NUL the count is 2 and end is 5: the NUL of the closing
  // empty string is left out, and whatever follows it is not looked at.
  size_t count = 0;
  size_t end = 0;
  bool ascii = true;
};

// Counts the set bits of a 16-bit mask by adding neighbours: first in pairs, then in fours, then
// in bytes, then both bytes together. 0x8101 becomes 0x4101, 0x1101, 0x0201 and at last 3. The
// final mask has five bits because the count can be 16.
size_t bits_set(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

list_layout scan_list(const char *bytes, size_t n) {
  auto p = reinterpret_cast<const unsigned char *>(bytes);
  list_layout l;
  bool after_nul = true;  // an empty string first: the list is empty
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen ASCII bytes at a time while no string in them is empty.
  size_t last = n;  // the last block with a NUL, and its NULs
  // Bit k is set when byte k of that block is a NUL. It is nonzero whenever last is not n, which
  // __builtin_clz needs, as its result for 0 is undefined.
  unsigned last_zeros = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    // A byte of 0x80 or more ends the fast path. The block is not counted yet, so the loop below
    // scans it again from i and finds out whether that byte lies before the list's end or behind
    // it.
    if (_mm_movemask_epi8(w) != 0) break;
    auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_setzero_si128())));
    // A NUL right after another NUL is an empty string. Shifting the mask by one lays each NUL
    // over the byte after it: zeros 0b0110 gives 0b1100, and the common bit 0b0100 is the second
    // NUL. after_nul fills bit 0, for a pair split between two blocks.
    if (zeros & ((zeros << 1) | (after_nul ? 1u : 0u))) break;
    if (zeros) {
      // With no empty string in the block, each NUL in it ends exactly one string.
      l.count += bits_set(zeros);
      last = i;
      last_zeros = zeros;
    }
    // Bit 15 is the block's last byte; the next block or the loop below needs to know whether it
    // was a NUL.
    after_nul = (zeros >> 15) != 0;
  }
  // The highest set bit is the last NUL. With last 16 and last_zeros 0x0208 that is bit 9, so end
  // is 16 + 9 + 1 = 26.
  if (last != n) l.end = last + static_cast<size_t>(31 - __builtin_clz(last_zeros)) + 1;
#endif
  // Takes the bytes left over, or the block that stopped the fast path, with i, count, end and
  // after_nul carried on from it. Without SSE2 it does the whole scan.
  for (; i < n; ++i) {
    if (p[i] == 0) {
      if (after_nul) break;
      ++l.count;
      after_nul = true;
      // Moved only at a NUL, so trailing bytes without one are neither counted nor included in
      // end.
      l.end = i + 1;
    } else {
      after_nul = false;
      if (p[i] >= 0x80) l.ascii = false;
    }
  }
  return l;
}

// Whether bytes[0, n) is standard UTF-8 (NULs between the strings
// included), which Java's own decoder reads as the bridge would.
bool plain_utf8(const char *bytes, size_t n) {
  auto p = reinterpret_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {  // eight ASCII bytes at a time
      uint64_t word;
      // Copied with memcpy because p + i need not be aligned for a uint64_t.
      std::memcpy(&word, p + i, sizeof word);
      // The mask picks the top bit of each byte; none set means that all eight are ASCII, NULs
      // among them.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    kvt::utf8::sequence q = kvt::utf8::decode(p + i, n - i);
    // A plain NUL byte has passed as ASCII above, so code 0 here comes from a longer form of
    // U+0000. Surrogates are refused too: ED A0 80 stands for U+D800, which standard UTF-8 does
    // not allow.
    if (q.length == 0 || q.code == 0 || (q.code >= 0xD800 && q.code <= 0xDFFF)) return false;
    i += q.length;
  }
  return true;
}

// A packed list copied into a byte array for Java (a PackedList), or its
// strings made Java strings here when they need the bridge's conversion.
// bytes[size] is a NUL: a last string without its own (a C client's value)
// is ended there.
jobject copied_list(JNIEnv *env, const char *bytes, uint32_t size) {
  // NUL-terminated strings up to an empty one.
  list_layout layout = scan_list(bytes, size_t{size} + 1);
  // Strings in standard UTF-8 go to Java as one byte array, decoded there
  // when they are read; the bridge's forms of U+0000 and lone surrogates,
  // and bytes that are no UTF-8, are converted here.
  if (!layout.ascii && !plain_utf8(bytes, layout.end)) {
    std::vector<const char *> items;
    // strlen stays within the list, as every string before layout.end has its NUL.
    for (size_t at = 0; at < layout.end; at += std::strlen(bytes + at) + 1)
      items.push_back(bytes + at);
    return string_array(env, items);
  }
  size_t end = layout.end, count = layout.count;
  // The array stops after the last string's NUL, without the closing empty string. An empty list
  // gives an array of length 0 and a count of 0.
  jbyteArray packed = env->NewByteArray(static_cast<jsize>(end));
  kvt::binding::check_java(env);
  // Drops the local reference to the array on every way out, after the constructor has been given
  // it.
  local_ref<jbyteArray> guard(env, packed);
  env->SetByteArrayRegion(packed, 0, static_cast<jsize>(end),
                          reinterpret_cast<const jbyte *>(bytes));
  jobject list =
      env->NewObject(kvt::binding::ids().packed_list, kvt::binding::ids().packed_list_init, packed,
                     static_cast<jint>(count));
  kvt::binding::check_java(env);
  return list;
}

// A value the client holds (prkvt_get_value_ref), released when this goes
// unless handed over to a Java list, which releases it itself.
struct held_value {
  held_value(prkvt_ctx ctx, prkvt_key k) {
    const void *at = nullptr;
    // If this throws, the destructor does not run, so there is no release for a hold that was not
    // obtained.
    check(ctx, prkvt_get_value_ref(ctx, k, &type, &at, &size, &ref));
    bytes = static_cast<const char *>(at);
  }
  held_value(const held_value &) = delete;
  held_value &operator=(const held_value &) = delete;
  ~held_value() {
    // ref is 0 once getList has handed the hold to a Java list; releasing it here as well would
    // free bytes that the list still reads.
    if (ref) prkvt_release_value(ref);
  }
  int32_t type = 0;
  uint32_t size = 0;
  const char *bytes = nullptr;
  prkvt_value_ref ref = 0;
};

// The bytes of a held list's direct buffer (the last one its NUL).
std::pair<const char *, size_t> direct_bytes(JNIEnv *env, jobject buffer) {
  // For a buffer that is not direct, JNI gives a null address or a capacity of -1. Both are
  // refused below, and so is an empty buffer, which could not contain even the closing NUL.
  auto *bytes = static_cast<const char *>(env->GetDirectBufferAddress(buffer));
  jlong n = env->GetDirectBufferCapacity(buffer);
  if (!bytes || n <= 0) refuse_argument("not a held list's buffer");
  return {bytes, static_cast<size_t>(n)};
}

// Appends, for each NUL in bytes[0, n), the position after it.
void find_ends(const char *bytes, size_t n, std::vector<jint> &ends) {
  auto p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_setzero_si128())));
    // Takes the lowest set bit and clears it with zeros & (zeros - 1), so the positions come out
    // in rising order. In the block at 32, zeros 0x0012 has bits 1 and 4 and appends 34 and 37.
    for (; zeros; zeros &= zeros - 1)
      ends.push_back(static_cast<jint>(i + static_cast<size_t>(__builtin_ctz(zeros)) + 1));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == 0) ends.push_back(static_cast<jint>(i + 1));
}

// Sets the owners or the permission words of a key in one scope.
template <class F>
void change_security(prkvt_ctx ctx, const char *name, F &&change) {
  // Opened before the record is read, so that the read and the write back belong to one batch.
  // Being declared before k, it is destroyed after it: on an exception the key is closed first and
  // then the batch is aborted.
  kvt::binding::scope s(ctx);
  key k(ctx, name);
  sec_attr record{};
  check(ctx, prkvt_get_key_security(ctx, k.get(), &record));
  // Changes only the fields it is meant for; the others are written back as they were read. It may
  // throw, as chown's does for a name that is too long, and then nothing is stored.
  change(record);
  check(ctx, prkvt_set_key_security(ctx, k.get(), record));
  s.commit();
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_init(JNIEnv *env, jclass) {
  // The result needs no look: on false an exception is already pending, and it surfaces in Java
  // when this returns.
  kvt::binding::cache_ids(env);
}

JNIEXPORT jlong JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_open(JNIEnv *env, jclass,
                                                                          jstring location,
                                                                          jint flags) {
  return guarded(env, [&]() -> jlong {
    // A null location is allowed, unlike the key names elsewhere, and reaches the client as a null
    // pointer.
    std::unique_ptr<text> where;
    if (location) where = std::make_unique<text>(env, location, "the location");
    prkvt_ctx ctx = 0;
    char message[PRKVT_ERROR_TEXT] = {};
    uint64_t length = sizeof message;
    // Every level the client uses: KVT_DIAG_LEVEL decides what is written.
    prkvt_rc rc = prkvt_open_ctx(&ctx, where ? where->get() : nullptr, 2, message, &length, flags);
    if (rc != 0) {
      // Makes sure of a terminator before the buffer is read as a C string.
      message[sizeof message - 1] = '\0';
      // The text comes from the message buffer and not through check, because a failed open leaves
      // no context to ask for its last error.
      std::string why = message[0] ? message : "the registry store could not be opened";
      // rfind from position 0 tests only the start of the text. For an rc of 5, "no store" becomes
      // "PRKV-5: no store", while a text that already starts with "PRKV-" stays as it is.
      if (why.rfind("PRKV-", 0) != 0) why = "PRKV-" + std::to_string(rc) + ": " + why;
      throw kvt::binding::registry_failure{static_cast<int32_t>(rc), why};
    }
    return static_cast<jlong>(ctx);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_close(JNIEnv *env, jclass,
                                                                          jlong ctx) {
  guarded(env, [&] { check(context(ctx), prkvt_terminate(context(ctx))); });
}

JNIEXPORT jstring JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_getText(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name) {
  return guarded(env, [&]() -> jstring {
    text name(env, key_name, "the key name");
    value v;
    // A missing key and a key without a value both read as null.
    if (!read(context(ctx), name.get(), v) || v.type == kvt::kTypeNone) return nullptr;
    // An int or a long is returned as its stored bytes, with no check that they form a number;
    // getNumber makes that check.
    if (v.type != kvt::kTypeText && v.type != kvt::kTypeInt && v.type != kvt::kTypeLong)
      wrong_type(name.get(), v.type, "a text (read a list with getList)");
    const char *bytes = v.data();
    // read_value adds no terminator. A value with a NUL in it can be used in place and ends at the
    // first one; otherwise the std::string copy supplies the NUL. An empty value gives an empty
    // string, not null.
    if (v.size > 0 && std::memchr(bytes, '\0', v.size)) return kvt::binding::new_string(env, bytes);
    return kvt::binding::new_string(env, std::string(bytes, v.size).c_str());
  });
}

JNIEXPORT jlong JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_getNumber(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name,
                                                                               jint type) {
  return guarded(env, [&]() -> jlong {
    text name(env, key_name, "the key name");
    value v;
    if (!read(context(ctx), name.get(), v) || v.type == kvt::kTypeNone) return kAbsent;
    // Widening is allowed, narrowing is not: a stored int can be read as a long, but a stored long
    // is refused when an int is asked for.
    bool readable = v.type == type || (type == kvt::kTypeLong && v.type == kvt::kTypeInt);
    if (!readable) wrong_type(name.get(), v.type, type == kvt::kTypeInt ? "an int" : "a long");
    kvt::decoded_value d = kvt::decode({v.type, std::string(v.data(), v.size)});
    // The type was right but decode found no number in the bytes, so the refusal shows them in
    // hex.
    if (d.kind != "int" && d.kind != "long")
      refuse_value(kvt::binding::kMalformedValue,
                   std::string("key ") + name.get() + " holds " + type_name(v.type) +
                       " that is not decimal text in " + (v.type == kvt::kTypeInt ? "4" : "8") +
                       " bytes (hex " + kvt::to_hex(std::string(v.data(), v.size)) + ")");
    return static_cast<jlong>(d.number);
  });
}

JNIEXPORT jobject JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_getList(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name) {
  // Gives Java one of three forms: a PackedList over a byte array, a PackedList over the client's
  // own bytes, or a String array. The array serves the missing key, the key without a value and
  // strings that need the bridge's conversion.
  return guarded(env, [&]() -> jobject {
    text name(env, key_name, "the key name");
    prkvt_ctx c = context(ctx);
    prkvt_key handle = 0;
    if (!kvt::binding::open_if_exists(c, name.get(), &handle)) return string_array(env, {});
    key k(c, handle);
    // Whether the last list this thread read was a long one: the next is
    // then taken held at once, not refused by the short read first.
    thread_local bool t_long = false;
    if (!t_long) {
      value v;
      // One byte less than the inline buffer, so that the NUL written below still fits when the
      // value has the full 4095 bytes.
      v.size = kCopiedUpTo;
      prkvt_rc rc = prkvt_get_value(c, k.get(), &v.type, v.inline_bytes, &v.size);
      if (rc == 0) {
        if (v.type == kvt::kTypeNone) return string_array(env, {});
        if (v.type != kvt::kTypeList) wrong_type(name.get(), v.type, "a list");
        v.inline_bytes[v.size] = '\0';
        return copied_list(env, v.inline_bytes, v.size);
      }
      // Only a value too long for the buffer goes on to the held read; any other failure throws.
      if (rc != PRKVT_E_BUFFER) check(c, rc);
    }
    held_value h(c, k.get());
    // Set from the size just seen, so one short value sends this thread's next read back to the
    // inline buffer. A list of 5000 bytes sets it; one of 4095 does not.
    t_long = h.size > kCopiedUpTo;
    if (h.type == kvt::kTypeNone) return string_array(env, {});
    if (h.type != kvt::kTypeList) wrong_type(name.get(), h.type, "a list");
    size_t bytes = size_t{h.size} + 1;  // with the NUL the client keeps after the value
    // When the list is short after all, or the bound is reached, it is copied while h still holds
    // the bytes, and h releases them on return.
    if (!t_long || !lists_held().room_for(h.bytes, bytes)) return copied_list(env, h.bytes, h.size);
    // The buffer points at the client's bytes and copies nothing, so it can be read only as long
    // as the hold lasts.
    jobject buffer =
        env->NewDirectByteBuffer(const_cast<char *>(h.bytes), static_cast<jlong>(bytes));
    kvt::binding::check_java(env);
    local_ref<jobject> guard(env, buffer);
    jobject list =
        env->NewObject(kvt::binding::ids().packed_list, kvt::binding::ids().packed_list_held,
                       buffer, static_cast<jlong>(h.ref));
    kvt::binding::check_java(env);  // the hold is released on the way out
    // Recorded before Java gets the list, because release ignores a ref that is not recorded here.
    lists_held().add(h.ref, h.bytes, bytes);
    h.ref = 0;  // the list's own now
    return list;
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_release(JNIEnv *, jclass,
                                                                            jlong ref) {
  // Forgotten first: the bytes stay until the client's release, so that no
  // other buffer can take their address while they are still counted.
  auto r = static_cast<prkvt_value_ref>(ref);
  // A ref that was released before is no longer recorded, so releasing it again does nothing.
  if (lists_held().remove(r)) prkvt_release_value(r);
}

JNIEXPORT jintArray JNICALL
Java_kestro_tav_mgmt_registry_RegistryNative_listStarts(JNIEnv *env, jclass, jobject strings) {
  return guarded(env, [&]() -> jintArray {
    auto [bytes, n] = direct_bytes(env, strings);
    list_layout layout = scan_list(bytes, n);
    // Null stands for a list whose strings need the bridge's conversion, which decodeList makes.
    if (!layout.ascii && !plain_utf8(bytes, layout.end)) return nullptr;
    std::vector<jint> starts;
    // One entry more than there are strings. "a", NUL, "bc", NUL, NUL gives 0, 2, 5: string i runs
    // from starts[i] up to its NUL at starts[i + 1] - 1. An empty list gives the single entry 0.
    starts.reserve(layout.count + 1);
    starts.push_back(0);
    // Stops at layout.end, so the closing empty string adds no start of its own.
    find_ends(bytes, layout.end, starts);
    jintArray array = env->NewIntArray(static_cast<jsize>(starts.size()));
    kvt::binding::check_java(env);
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(starts.size()), starts.data());
    return array;
  });
}

JNIEXPORT jobjectArray JNICALL
Java_kestro_tav_mgmt_registry_RegistryNative_decodeList(JNIEnv *env, jclass, jobject strings) {
  // Converts every string at once through the bridge, whatever its encoding, so it needs neither
  // the ASCII nor the UTF-8 test that listStarts makes.
  return guarded(env, [&]() -> jobjectArray {
    auto [bytes, n] = direct_bytes(env, strings);
    list_layout layout = scan_list(bytes, n);
    std::vector<const char *> items;
    items.reserve(layout.count);
    for (size_t at = 0; at < layout.end; at += std::strlen(bytes + at) + 1)
      items.push_back(bytes + at);
    return string_array(env, items);
  });
}

JNIEXPORT jlong JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_heldLists(JNIEnv *, jclass) {
  return static_cast<jlong>(lists_held().holds());
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_setText(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jstring value_text, jint type) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    text v(env, value_text, "the value");
    // The type decides how the same Java text is packed: as text, or parsed as an integer of that
    // type. Other types, a list among them, are refused before anything is written.
    if (type == kvt::kTypeText) {
      kvt::stored_value p = packed(kvt::pack_text(std::string_view(v.get(), v.size())));
      write(context(ctx), name.get(), p.type, p.bytes);
    } else if (type == kvt::kTypeInt || type == kvt::kTypeLong) {
      kvt::stored_value p = packed(kvt::pack_integer(type, std::string_view(v.get(), v.size())));
      write(context(ctx), name.get(), p.type, p.bytes);
    } else {
      refuse_argument("no value type " + std::to_string(type) + " for a text");
    }
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_setNumber(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jint type, jlong number) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    // Checked first, as pack_integer is meant for the two integer types.
    if (type != kvt::kTypeInt && type != kvt::kTypeLong)
      refuse_argument("no value type " + std::to_string(type) + " for a number");
    kvt::stored_value p = packed(kvt::pack_integer(type, static_cast<int64_t>(number)));
    write(context(ctx), name.get(), p.type, p.bytes);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_setList(JNIEnv *env, jclass,
                                                                            jlong ctx,
                                                                            jstring key_name,
                                                                            jobjectArray values) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    if (!values) refuse_argument("the list is null");
    jsize n = env->GetArrayLength(values);
    std::vector<std::string> items;
    // Every item is copied out of Java before anything is packed, so a null or unreadable item
    // leaves the key as it was.
    items.reserve(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
      auto item = static_cast<jstring>(env->GetObjectArrayElement(values, i));
      kvt::binding::check_java(env);
      // Items are counted from 1 in the text: a null at index 0 is "list item 1".
      if (!item) refuse_argument("list item " + std::to_string(i + 1) + " is null");
      {
        // The inner block ends t first: its destructor hands the characters back through item,
        // which must still be a valid reference then.
        text t(env, item, "a list item");
        items.emplace_back(t.get(), t.size());
      }
      // Frees the reference in each round, so that the length of the list does not decide how many
      // are alive.
      env->DeleteLocalRef(item);
    }
    kvt::stored_value p = packed(kvt::pack_list(items));
    write(context(ctx), name.get(), p.type, p.bytes);
  });
}

JNIEXPORT jboolean JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_exists(JNIEnv *env, jclass,
                                                                               jlong ctx,
                                                                               jstring key_name) {
  return guarded(env, [&]() -> jboolean {
    text name(env, key_name, "the key name");
    prkvt_key handle = 0;
    if (!kvt::binding::open_if_exists(context(ctx), name.get(), &handle)) return JNI_FALSE;
    // Only there to close the handle that the test opened.
    key k(context(ctx), handle);
    return JNI_TRUE;
  });
}

JNIEXPORT jobjectArray JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_list(JNIEnv *env,
                                                                                 jclass, jlong ctx,
                                                                                 jstring key_name) {
  return guarded(env, [&]() -> jobjectArray {
    text name(env, key_name, "the key name");
    prkvt_ctx c = context(ctx);
    // Stays empty for a missing key, which thus lists like a key without subkeys.
    std::vector<std::string> names;
    prkvt_key handle = 0;
    if (kvt::binding::open_if_exists(c, name.get(), &handle)) {
      key k(c, handle);
      for (;;) {
        // Declared inside the loop, as are length and remaining, so that each call starts with the
        // full buffer size and a zeroed name.
        char sub[PRKVT_MAX_COMPONENT + 2] = {};
        uint32_t length = sizeof sub;
        int32_t remaining = 0;
        prkvt_rc rc = prkvt_enum_subkey(c, k.get(), sub, &length, &remaining);
        if (rc == PRKVT_NO_MORE_SUBKEYS) break;
        check(c, rc);
        // Taken from the first call only: 4 remaining after the first name makes room for 5.
        if (names.empty() && remaining > 0) names.reserve(static_cast<size_t>(remaining) + 1);
        names.emplace_back(sub);
      }
    }
    // Built only when names has stopped growing. A vector that grows moves its strings, and the
    // characters of a short one may lie inside the string object, so earlier pointers would go
    // stale.
    std::vector<const char *> items;
    items.reserve(names.size());
    for (const std::string &s : names) items.push_back(s.c_str());
    return string_array(env, items);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_create(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jint security, jstring parent_name,
    jstring user_name, jstring group_name) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    // The parent's name is required, while user and group may be null, which leaves the choice of
    // that owner to record_for.
    text parent(env, parent_name, "the parent key name");
    std::unique_ptr<text> user, group;
    if (user_name) user = std::make_unique<text>(env, user_name, "the user name");
    if (group_name) group = std::make_unique<text>(env, group_name, "the group name");
    prkvt_ctx c = context(ctx);
    sec_attr record = kvt::binding::record_for(
        c, security, parent.get(), user ? user->get() : nullptr, group ? group->get() : nullptr);
    // Type 0 creates the key without a value. The handle is closed at once, as Java works with
    // names and keeps no key handles.
    key made(c, kvt::binding::create(c, name.get(), record, 0, nullptr, 0));
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_delete(JNIEnv *env, jclass,
                                                                           jlong ctx,
                                                                           jstring key_name,
                                                                           jboolean recursive) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    prkvt_ctx c = context(ctx);
    prkvt_key handle = 0;
    // Deleting a missing key is no error and changes nothing.
    if (!kvt::binding::open_if_exists(c, name.get(), &handle)) return;
    key k(c, handle);
    check(c, prkvt_delete_key(c, k.get(), recursive ? 1 : 0));
    // Reached only when the delete succeeded and the client has released the handle, so that k
    // does not close it a second time. After a failed delete k still closes it.
    k.forget();
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_copy(
    JNIEnv *env, jclass, jlong ctx, jstring source_name, jstring dest_name, jint security) {
  guarded(env, [&] {
    text source(env, source_name, "the source key name");
    text destination(env, dest_name, "the destination key name");
    // Both names are known to be non-null here; copy_tree takes the security type for the
    // destination's record.
    kvt::binding::copy_tree(context(ctx), source.get(), destination.get(), security);
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_move(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jstring target_name, jstring new_name) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    text target(env, target_name, "the target parent key name");
    text to(env, new_name, "the new name");
    prkvt_ctx c = context(ctx);
    // Opened with the throwing constructor: a missing source or target is a failure here, not a
    // quiet return as in delete.
    key k(c, name.get());
    key t(c, target.get());
    prkvt_key moved = 0;
    check(c, prkvt_move_key(c, k.get(), t.get(), to.get(), &moved, 0));
    // Takes over the handle that the move returned, just to close it; k and t close their own.
    key m(c, moved);
  });
}

JNIEXPORT jobject JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_stat(JNIEnv *env, jclass,
                                                                            jlong ctx,
                                                                            jstring key_name) {
  return guarded(env, [&]() -> jobject {
    text name(env, key_name, "the key name");
    prkvt_ctx c = context(ctx);
    prkvt_key handle = 0;
    // Null tells Java that the key does not exist.
    if (!kvt::binding::open_if_exists(c, name.get(), &handle)) return nullptr;
    key k(c, handle);
    sec_attr record{};
    check(c, prkvt_get_key_security(c, k.get(), &record));
    value v;
    // The value is read whole although only its type and size are passed on, so the cost grows
    // with its size.
    kvt::binding::read_value(c, k.get(), v);
    // The name fields have a fixed width; strnlen keeps the read inside the field even if no NUL
    // ends it.
    std::string user(record.user_name, strnlen(record.user_name, sizeof record.user_name));
    std::string group(record.group_name, strnlen(record.group_name, sizeof record.group_name));
    local_ref<jstring> u(env, kvt::binding::new_string(env, user.c_str()));
    local_ref<jstring> g(env, kvt::binding::new_string(env, group.c_str()));
    jobject info = env->NewObject(
        kvt::binding::ids().key_info, kvt::binding::ids().key_info_init, static_cast<jint>(v.type),
        static_cast<jlong>(v.size), u.get(), g.get(), static_cast<jint>(record.user_perm),
        static_cast<jint>(record.group_perm), static_cast<jint>(record.other_perm));
    kvt::binding::check_java(env);
    return info;
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_chmod(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jint user, jint group, jint other) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    // All three words are tested before the key is opened, so a bad one changes nothing. 63 is the
    // largest with six bits; 64 and -1 are refused.
    for (jint word : {user, group, other})
      if (word < 0 || word > 63)
        refuse_argument("the permission word " + std::to_string(word) + " is not 0 to 63");
    // Owner names are not touched, so they go back as they were read.
    change_security(context(ctx), name.get(), [&](sec_attr &r) {
      r.user_perm = user;
      r.group_perm = group;
      r.other_perm = other;
    });
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_chown(
    JNIEnv *env, jclass, jlong ctx, jstring key_name, jstring user_name, jstring group_name) {
  guarded(env, [&] {
    text name(env, key_name, "the key name");
    // A null name means that this owner stays as it is.
    std::unique_ptr<text> user, group;
    if (user_name) user = std::make_unique<text>(env, user_name, "the user name");
    if (group_name) group = std::make_unique<text>(env, group_name, "the group name");
    change_security(context(ctx), name.get(), [&](sec_attr &r) {
      // Built as a whole record so that make_record checks the lengths and lays out the names;
      // then only the given ones are taken over. With a user and no group, the empty group in n is
      // ignored and the key keeps its group.
      sec_attr n = kvt::binding::make_record(r.user_perm, r.group_perm, r.other_perm,
                                             user ? user->get() : "", group ? group->get() : "");
      // Copies the whole field, so that nothing of a longer old name is left behind the new one.
      if (user) std::memcpy(r.user_name, n.user_name, sizeof r.user_name);
      if (group) std::memcpy(r.group_name, n.group_name, sizeof r.group_name);
    });
  });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_begin(JNIEnv *env, jclass,
                                                                          jlong ctx) {
  // Unlike scope, this leaves the batch open on return: Java has to follow it with end or abort,
  // on the same thread, as a batch belongs to the thread that began it.
  guarded(env, [&] { check(context(ctx), prkvt_begin_batch(context(ctx))); });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_end(JNIEnv *env, jclass,
                                                                        jlong ctx) {
  // Commits what was written since begin, the same call that scope::commit makes.
  guarded(env, [&] { check(context(ctx), prkvt_end_batch(context(ctx))); });
}

JNIEXPORT void JNICALL Java_kestro_tav_mgmt_registry_RegistryNative_abort(JNIEnv *env, jclass,
                                                                          jlong ctx) {
  // Drops the batch. Here a failure is reported to Java, whereas the destructor of scope ignores
  // it.
  guarded(env, [&] { check(context(ctx), prkvt_abort_batch(context(ctx))); });
}
}
