#pragma once
// Whether the animated model whose static geometry is cached is closed (every edge shared by
// exactly two triangles). Unknown until the model's own closed check records it; readers
// that find it unknown decide with a mesh check of their own.
#include <cstdint>
#include <optional>

#include "core/shared_store.hpp"

namespace kestrum {

// None: unknown. A poisoned store reads as unknown.
SharedStore<std::optional<bool>>& model_closed_cache_store();

void set_cached_model_closed(std::optional<bool> closed);

// 0 open, 1 closed, 2 undecided (unknown, or the store's lock poisoned).
std::uint8_t cached_model_closed();

}  // namespace kestrum
