/*
 * Keeps one process-wide flag in a relaxed atomic, so reading it orders no other memory.
 */
#include "core/heavy_parts.hpp"

#include <atomic>

namespace kestrum {

namespace {
std::atomic<bool> heavy_parts{false};
}

bool heavy_parts_moving() { return heavy_parts.load(std::memory_order_relaxed); }
void set_heavy_parts_moving(bool moving) { heavy_parts.store(moving, std::memory_order_relaxed); }

}  // namespace kestrum
