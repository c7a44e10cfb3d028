#pragma once
// How the process's heap hands freed memory back to the system.
//
// The C library keeps memory that was freed for the next allocation of the
// thread's heap. After a large short-lived allocation (a platform reply of
// megabytes, read on one of many threads) that memory would stay resident
// for the rest of the run: release_free_memory gives it back at once.

#include <cstddef>

namespace platform {

// Returns the heap's free memory, of every thread's heap, to the system.
// Costs a walk of the heaps: call it after freeing something large, not
// after every small free.
void release_free_memory();

// Serves every block of `bytes` or more from a mapping of its own, handed
// back to the system when the block is freed. Without it the C library
// raises that size as large blocks come and go and then takes them from a
// thread's heap, whose top it keeps (release_free_memory does not reach
// it). Process-wide; the last call wins.
void map_large_blocks(std::size_t bytes);

// Keeps up to `bytes` of freed memory at the top of the heap instead of
// handing it back after each free: for work that frees and takes the same
// large blocks again and again. Process-wide; the last call wins.
void keep_freed_heap(std::size_t bytes);

}  // namespace platform
