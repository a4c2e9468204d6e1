#pragma once
// The process's global allocator: every C++ allocation of every thread is counted
// in two process-wide counters, the bytes in use and the peak. The global operator
// new/delete forms are replaced in counting_allocator.cpp, so containers, strings
// and boxed values are counted without passing an allocator around.
//
// An ordinary allocation that fails writes one line naming the requested size to
// standard error and ends the process at once. Only a fallible reservation
// (`try_reserve`) turns a failure into a value.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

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

// While one of these lives on a thread, a failed operator new on that thread throws
// std::bad_alloc instead of ending the process.
class FallibleAllocationScope {
public:
    FallibleAllocationScope();
    ~FallibleAllocationScope();
    FallibleAllocationScope(const FallibleAllocationScope&) = delete;
    FallibleAllocationScope& operator=(const FallibleAllocationScope&) = delete;

private:
    bool previous_;
};

// Whether a FallibleAllocationScope is active on the calling thread. Worker threads
// started for a caller inside such a scope take one of their own, so that the work
// it hands out fails the same way wherever it runs.
bool fallible_allocation_active();

// Reserves room for `capacity` items; false (vector unchanged) when memory cannot
// be obtained or the size is beyond what a vector can hold.
template <class T>
bool try_reserve(std::vector<T>& items, std::size_t capacity) {
    if (capacity > items.max_size()) return false;
    FallibleAllocationScope fallible;
    try {
        items.reserve(capacity);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace kestrum
