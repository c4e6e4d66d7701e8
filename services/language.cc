// Language service: the character set of the process environment and
// conversion to UTF-16 (our own decoder for UTF-8, iconv for the others).
#include "platform/language.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "services/utf8.h"

// Allocated by nls_global_init() and freed by nls_global_term() through the context that points to
// it.
struct nls_global {
  uint32_t magic;
};

namespace {

constexpr uint32_t kGlobalMagic = 0x4E4C5347;  // "NLSG"
constexpr uint32_t kCtxMagic = 0x4E4C5343;     // "NLSC"

// Built in place in the caller's area, hence the size assertions below: a field added here must
// still fit NLS_CTX_AREA_SIZE.
struct nls_context {
  uint32_t magic;
  nls_global *global;
};
static_assert(sizeof(nls_context) <= NLS_CTX_AREA_SIZE);
static_assert(sizeof(nls_lang) <= NLS_LANG_AREA_SIZE);

// The address of an entry serves as the charset handle outside this code, so an entry must not
// move, change or go away once it is in the table.
struct charset {
  int16_t id;
  std::string name;
  bool utf8;
};

// Character sets get ids on first sight and keep them for the process:
// never destroyed, as threads may still convert text while static
// destruction runs.
std::mutex g_charsets_mutex;
// A deque, because push_back leaves references to its elements valid. Callers keep using the
// pointers after the lock is released, which a vector's growth would break.
std::deque<charset> &charsets() {
  static auto *all = new std::deque<charset>;
  return *all;
}

bool is_utf8_name(const std::string &name) {
  return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

// Finds the set without regard to case, or adds it under the same lock, so two threads cannot give
// one name two ids. The id is the position plus one: the first set gets 1. The limit of 32000
// keeps ids within int16_t; past it a new name gives null.
const charset *charset_by_name(const std::string &name) {
  auto &all = charsets();
  std::lock_guard lock(g_charsets_mutex);
  for (const auto &c : all)
    if (strcasecmp(c.name.c_str(), name.c_str()) == 0) return &c;
  if (all.size() >= 32000) return nullptr;
  all.push_back({static_cast<int16_t>(all.size() + 1), name, is_utf8_name(name)});
  return &all.back();
}

// Gives null for a null context, one that was not initialised and one already ended by
// nls_global_term().
nls_context *prepared(void *lang_ctx) {
  auto *c = static_cast<nls_context *>(lang_ctx);
  return (c && c->magic == kCtxMagic && c->global) ? c : nullptr;
}

// Takes the first variable that is set, in the POSIX order of precedence; an empty one counts as
// unset.
std::string environment_locale() {
  for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *v = std::getenv(var);
    if (v && *v) return v;
  }
  return "C";
}

// The codeset of a locale name: the locale database's answer where the
// locale is installed, else the name's own ".codeset" part, else the
// traditional ISO-8859-1 of a bare language name.
std::string codeset_of(const std::string &locale) {
  // The default locale is taken as UTF-8 before the database is asked, which could answer with
  // plain ASCII.
  if (locale == "C" || locale == "POSIX") return "UTF-8";
  // The locale object serves this one query; the process's own locale stays as it is.
  if (locale_t loc = newlocale(LC_CTYPE_MASK, locale.c_str(), nullptr)) {
    std::string set = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (set == "ANSI_X3.4-1968") set = "US-ASCII";
    if (!set.empty()) return set;
  }
  auto dot = locale.find('.');
  if (dot == std::string::npos) return "ISO-8859-1";
  // Cuts out what lies between the dot and an optional modifier. In "de_DE.ISO-8859-15@euro" the
  // dot is at 5 and the '@' at 17, so 11 characters are taken. Without an '@' the count is huge
  // and substr stops at the end of the name.
  return locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
}

bool iconv_to_utf16(const charset &set, const char *source, size_t length, std::u16string &out) {
  // Naming the byte order gives units in the machine's own order and keeps iconv from putting a
  // byte order mark in front.
  iconv_t cd = iconv_open(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE",
                          set.name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Room for two units per input byte and two more. A conversion that needs more fails as a whole
  // instead of being cut.
  out.assign(length * 2 + 2, u'\0');
  char *in = const_cast<char *>(source);
  size_t in_left = length;
  char *dst = reinterpret_cast<char *>(out.data());
  size_t dst_left = out.size() * sizeof(char16_t);
  size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return false;
  // Drops the unused tail. Three bytes of ISO-8859-1 get 8 units (16 bytes) and fill 6 bytes; the
  // 10 left are 5 units, so 3 remain.
  out.resize(out.size() - dst_left / sizeof(char16_t));
  return true;
}

}  // namespace

extern "C" {

nls_global *nls_global_init(int /*flags*/, int /*version*/, nls_error *error) {
  auto *g = new (std::nothrow) nls_global{kGlobalMagic};
  if (!g && error) {
    error->code = ENOMEM;
    std::snprintf(error->text, sizeof error->text, "out of memory");
  }
  return g;
}

int nls_ctx_init(void *area, nls_global *global, int /*flags*/, int /*reserved*/) {
  if (!area || !global || global->magic != kGlobalMagic) return -1;
  std::memset(area, 0, NLS_CTX_AREA_SIZE);
  new (area) nls_context{kCtxMagic, global};
  return 0;
}

// Works out the environment's locale and character set and builds the result in the caller's area,
// which is also the pointer returned. The area is written only after every check has passed, so a
// failure leaves it untouched.
nls_lang *nls_lang_env(void *area, int /*flags*/, void *lang_ctx) {
  if (!area || !prepared(lang_ctx)) return nullptr;
  std::string locale = environment_locale();
  std::string set = codeset_of(locale);
  const charset *c = charset_by_name(set);
  if (!c) return nullptr;
  if (!c->utf8) {  // the conversion must be available
    iconv_t cd = iconv_open("UTF-16LE", set.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    iconv_close(cd);
  }
  std::memset(area, 0, NLS_LANG_AREA_SIZE);
  auto *lang = new (area) nls_lang{};
  lang->flags = 0;  // every supported set is measured by its bytes
  lang->charset_id = c->id;
  std::snprintf(lang->locale, sizeof lang->locale, "%s", locale.c_str());
  std::snprintf(lang->charset, sizeof lang->charset, "%s", set.c_str());
  return lang;
}

int16_t nls_charset_id(const nls_lang *lang, void * /*lang_ctx*/) {
  return lang ? lang->charset_id : -1;
}

void *nls_charset_handle(int16_t charset_id, void * /*lang_ctx*/) {
  auto &all = charsets();
  std::lock_guard lock(g_charsets_mutex);
  // Ids start at 1, so 0 and the -1 that nls_charset_id() gives for a null language are refused
  // here.
  if (charset_id < 1 || static_cast<size_t>(charset_id) > all.size()) return nullptr;
  return &all[static_cast<size_t>(charset_id - 1)];
}

size_t nls_unicode_len(const char *text) { return text ? std::strlen(text) : 0; }

// Returns the number of UTF-16 units, or -1. A null target with capacity 0 only measures, so a
// caller can ask for the size first. The whole text is converted before the target is touched: a
// malformed or oversized one writes nothing. No terminator is added.
int nls_to_unicode(uint16_t *target, int capacity, const char *source, void *charset_handle,
                   int source_len, int /*flags*/, void * /*lang_ctx*/) {
  if (!source || !charset_handle || source_len < 0 || capacity < 0) return -1;
  const auto *set = static_cast<const charset *>(charset_handle);
  std::u16string units;
  if (set->utf8) {
    auto decoded = kvt::services::decode_utf8(source, static_cast<size_t>(source_len));
    if (!decoded) return -1;
    units = std::move(*decoded);
  } else if (!iconv_to_utf16(*set, source, static_cast<size_t>(source_len), units)) {
    return -1;
  }
  // Checked before the cast, as the count is returned in an int.
  if (units.size() > 0x7FFFFFFF) return -1;
  int needed = static_cast<int>(units.size());
  if (!target) return capacity == 0 ? needed : -1;
  if (needed > capacity) return -1;
  std::copy(units.begin(), units.end(), target);
  return needed;
}

// Clearing the pointer and the magic number makes prepared() refuse this context from now on, so a
// second call on it does not delete the global twice.
void nls_global_term(void *lang_ctx) {
  nls_context *c = prepared(lang_ctx);
  if (!c) return;
  delete c->global;
  c->global = nullptr;
  c->magic = 0;
}
}
