#include <gtest/gtest.h>

#include <stdexcept>

#include "core/model_closed_cache.hpp"

namespace kestrum {
namespace {

// One test: it poisons the process-wide store at its end, for good.
TEST(ModelClosedCache, OpenClosedUnknownAndAPoisonedLock) {
    set_cached_model_closed(std::nullopt);
    EXPECT_EQ(cached_model_closed(), 2);
    set_cached_model_closed(true);
    EXPECT_EQ(cached_model_closed(), 1);
    set_cached_model_closed(false);
    EXPECT_EQ(cached_model_closed(), 0);

    set_cached_model_closed(true);
    try {
        auto guard = model_closed_cache_store().lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cached_model_closed(), 2);
}

}  // namespace
}  // namespace kestrum
