/*
 * Keeps one optional answer behind a lock and flattens it to a byte for readers.
 */
#include "core/model_closed_cache.hpp"

namespace kestrum {

SharedStore<std::optional<bool>>& model_closed_cache_store() {
    static SharedStore<std::optional<bool>> store;
    return store;
}

void set_cached_model_closed(std::optional<bool> closed) { model_closed_cache_store().set(closed); }

std::uint8_t cached_model_closed() {
    // Held until the return, so the tests and the final read see one value.
    auto guard = model_closed_cache_store().lock();
    if (guard.poisoned() || !guard.value()) return 2;
    return *guard.value() ? 1 : 0;
}

}  // namespace kestrum
