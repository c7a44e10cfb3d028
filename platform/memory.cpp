/*
 * Wraps the C library's malloc_trim and mallopt. Sizes above INT_MAX are clamped, because mallopt
 * takes an int.
 */
#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace platform {

void release_free_memory() { ::malloc_trim(0); }

void map_large_blocks(std::size_t bytes) {
  ::mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

void keep_freed_heap(std::size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

}  // namespace platform
