#pragma once
// Which threads want a failed allocation back as std::bad_alloc. Kept apart from the
// counting allocator so that libraries using only this (and the parallel-work
// utility) can be linked without the replaced global operator new.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace kestrum {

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
