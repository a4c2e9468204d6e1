/*
 * Keeps one flag per thread; each scope restores the value it found, so ending an inner scope
 * leaves the outer active.
 */
#include "core/fallible_allocation.hpp"

namespace kestrum {

namespace {

constinit thread_local bool fallible_allocation = false;

}  // namespace

FallibleAllocationScope::FallibleAllocationScope() : previous_(fallible_allocation) {
    fallible_allocation = true;
}

FallibleAllocationScope::~FallibleAllocationScope() { fallible_allocation = previous_; }

bool fallible_allocation_active() { return fallible_allocation; }

}  // namespace kestrum
