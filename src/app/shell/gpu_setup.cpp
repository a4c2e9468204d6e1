/*
 * Keeps two process-wide values behind free functions: a text guarded by a mutex and handed out as
 * a copy, and a byte count in an atomic.
 */
#include "app/shell/gpu_setup.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace kestrum {
namespace {

struct DescriptionSlot {
    std::mutex lock;
    std::optional<std::string> text;
};

DescriptionSlot& description_slot() {
    static DescriptionSlot slot;
    return slot;
}

// Relaxed order suffices because the number stands alone: no other data is published through it.
std::atomic<unsigned> population_bytes{4};

}  // namespace

std::optional<std::string> gpu_description() {
    std::lock_guard guard(description_slot().lock);
    return description_slot().text;
}

void set_gpu_description(std::string text) {
    std::lock_guard guard(description_slot().lock);
    if (!description_slot().text) description_slot().text = std::move(text);
}

unsigned population_value_bytes() { return population_bytes.load(std::memory_order_relaxed); }

void set_population_value_bytes(unsigned bytes) { population_bytes.store(bytes, std::memory_order_relaxed); }

}  // namespace kestrum
