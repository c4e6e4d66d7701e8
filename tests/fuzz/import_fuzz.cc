// kvt's import document on arbitrary bytes: the parser never crashes, a
// refusal always says why, and whatever it accepts renders as a document that
// parses again to the same keys (export then import reproduces a sub-tree).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvt/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  kvt::checked<kvt::document> parsed = kvt::parse_document(text);
  if (!parsed) {
    if (parsed.error.empty()) {
      std::fprintf(stderr, "mismatch: a refusal without a reason\n");
      std::abort();
    }
    return 0;
  }
  std::string rendered = kvt::render_document(parsed.value->top);
  kvt::checked<kvt::document> again = kvt::parse_document(rendered);
  if (!again) {
    std::fprintf(stderr, "mismatch: the rendered document is refused: %s\n%s", again.error.c_str(),
                 rendered.c_str());
    std::abort();
  }
  if (again.value->count != parsed.value->count ||
      kvt::render_document(again.value->top) != rendered) {
    std::fprintf(stderr, "mismatch: the rendered document does not parse to the same keys\n%s",
                 rendered.c_str());
    std::abort();
  }
  return 0;
}
