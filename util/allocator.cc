#include "util/allocator.h"

#include <cstring>

#include "platform/diagnostics.h"

namespace {

constexpr const char *kComponent = "KVTUTL";

mem_ctx *memory_of(platform_ctx *platform) {
  return platform->globals ? platform->globals->memory : nullptr;
}

uint64_t rounded(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// %x and %d read unsigned int and int: pointers and sizes are converted
// explicitly (a pointer shows its low 32 bits).
unsigned hex(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

void *u_allocm(platform_ctx *platform, uint64_t n) {
  int comp = diag_comp_id(kComponent);
  if (!platform) {
    diag_trace(comp, 0, "u_allocm: meta ctx is null");
    return nullptr;
  }
  mem_ctx *memory = memory_of(platform);
  if (!memory) {
    diag_trace(comp, 0, "u_allocm: memmgr ctx is null");
    return nullptr;
  }
  mem_heap *heap = mem_top_heap(memory);
  if (!heap) return nullptr;
  if (n > UINT64_MAX - 7 - PRKU_OVERHEAD) return nullptr;  // the rounding would wrap
  uint64_t r = rounded(n);
  uint64_t total = r + PRKU_OVERHEAD;
  auto *block = static_cast<unsigned char *>(
      mem_heap_calloc(memory, heap, static_cast<size_t>(total), 1, 0, "PRKVT", 0));
  if (!block) {
    diag_trace(comp, 0,
               "u_allocm: metactx [%x], ptr returned is NULL, size to mem_heap_calloc [%d]",
               hex(platform), static_cast<int>(total));
    return nullptr;
  }
  diag_trace(comp, 4, "u_allocm: metactx [%x] ACTUAL ptr allocated [%x] size [%d]", hex(platform),
             hex(block), static_cast<int>(r));
  const uint64_t begin = PRKU_BEGIN_MEMTAG, end = PRKU_END_MEMTAG;
  std::memcpy(block, &begin, 8);
  std::memcpy(block + 8, &n, 8);
  std::memcpy(block + PRKU_HEADER_SIZE + r, &end, 8);
  return block + PRKU_HEADER_SIZE;
}

void u_freem(platform_ctx *platform, void *payload) {
  int comp = diag_comp_id(kComponent);
  diag_trace(comp, 4, "u_freem: metactx [%x], ptr to free [%x]", hex(platform), hex(payload));
  if (!payload) {
    diag_trace(comp, 1, "u_freem: mem passed is null");
    return;
  }
  if (!platform) {
    diag_trace(comp, 0, "u_freem: meta ctx is null");
    return;
  }
  mem_ctx *memory = memory_of(platform);
  if (!memory) {
    diag_trace(comp, 0, "u_freem: memmgr ctx is null");
    return;
  }
  mem_heap *heap = mem_top_heap(memory);
  if (!heap) return;
  auto *p = static_cast<unsigned char *>(payload);
  unsigned char *block = p - PRKU_HEADER_SIZE;
  uint64_t begin, n, end;
  std::memcpy(&begin, block, 8);
  if (begin != PRKU_BEGIN_MEMTAG) {
    diag_trace(comp, 0,
               "u_freem: INVALID PRKU_BEGIN_MEMTAG for memory [%x] Begin tag [%x] Expected begin "
               "tag [%x]",
               hex(payload), static_cast<unsigned>(begin),
               static_cast<unsigned>(PRKU_BEGIN_MEMTAG));
    return;
  }
  std::memcpy(&n, block + 8, 8);
  diag_print(comp, 4, "u_freem: ACTUAL ptr freeing [%x], size [%d]", hex(block),
             static_cast<int>(n));
  uint64_t r = rounded(n);
  std::memcpy(&end, p + r, 8);
  if (end != PRKU_END_MEMTAG) {
    diag_trace(comp, 0,
               "u_freem: INVALID PRKU_END_MEMTAG for memory [%x] size [%d]End tag [%x] Expected "
               "end tag [%x]",
               hex(payload), static_cast<int>(n), static_cast<unsigned>(end),
               static_cast<unsigned>(PRKU_END_MEMTAG));
    return;
  }
  std::memset(block, 0, static_cast<size_t>(r + PRKU_OVERHEAD));
  mem_heap_free(memory, heap, block, 0);
}

void *u_allocm32(platform_ctx *platform, uint32_t n) {
  return u_allocm(platform, static_cast<uint64_t>(n));
}

int32_t u_freem_rc(platform_ctx *platform, void *payload) {
  u_freem(platform, payload);
  return 1;
}

int32_t u_freem_entry(platform_ctx *platform, const char * /*key*/, void *payload) {
  u_freem(platform, payload);
  return 1;
}
}
