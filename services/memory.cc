// Memory service over the system allocator.
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>

struct mem_heap {
  int unused;
};
struct mem_ctx {
  mem_heap top;
};

namespace {

mem_ctx g_memory{};
platform_globals g_globals{&g_memory};
platform_ctx g_platform{&g_globals};

}  // namespace

extern "C" {

platform_ctx *platform_ctx_init(int /*flags*/) { return &g_platform; }

mem_heap *mem_top_heap(mem_ctx *memory) { return memory ? &memory->top : nullptr; }

void *mem_heap_calloc(mem_ctx *memory, mem_heap *heap, size_t size, size_t count, int /*flags*/,
                      const char * /*label*/, int /*line*/) {
  if (!memory || !heap) return nullptr;
  if (size == 0 || count == 0) size = count = 1;  // calloc(0) may give null
  return std::calloc(size, count);                // refuses an overflowing product
}

void mem_heap_free(mem_ctx * /*memory*/, mem_heap * /*heap*/, void *block, int /*flags*/) {
  std::free(block);
}
}
