#pragma once
// The process's global allocator: every C++ allocation of every thread is counted
// in two process-wide counters, the bytes in use and the peak. The global operator
// new/delete forms are replaced in counting_allocator.cpp, so containers, strings
// and boxed values are counted without passing an allocator around.
//
// An ordinary allocation that fails writes one line naming the requested size to
// standard error and ends the process at once. Only a fallible reservation
// (`try_reserve`, core/fallible_allocation.hpp) turns a failure into a value.
#include <cstddef>
#include <cstdint>

#include "core/fallible_allocation.hpp"

namespace kestrum {

// Sum of the requested sizes of all live blocks.
std::uint64_t bytes_in_use();
// Largest bytes_in_use since start or since the last exchange_peak_bytes.
std::uint64_t peak_bytes();
// Sets the peak to `value` and returns the previous peak (used by the memory log).
std::uint64_t exchange_peak_bytes(std::uint64_t value);

// Size and alignment (a power of two) must be passed back exactly on release and
// resize; the allocator keeps no size of its own for these blocks. A null result
// means the heap had no memory and the counters are unchanged.
void* counting_alloc(std::size_t size, std::size_t alignment);
void* counting_alloc_zeroed(std::size_t size, std::size_t alignment);
void counting_dealloc(void* block, std::size_t size, std::size_t alignment);
// On failure returns null; the old block stays valid and the counters unchanged.
void* counting_realloc(void* block, std::size_t alignment, std::size_t old_size,
                       std::size_t new_size);

}  // namespace kestrum
