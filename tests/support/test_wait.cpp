/*
 * Reads the environment on each call; the range check comes before the narrowing cast, so the
 * result fits an int.
 */
#include "support/test_wait.hpp"

#include "core/diagnostic_logs.hpp"

namespace kestrum::test {

int test_wait_factor() {
    const std::optional<std::uint64_t> factor = env_unsigned("KESTRUM_TEST_WAIT_FACTOR");
    if (!factor || *factor < 1 || *factor > 1000) return 1;
    return static_cast<int>(*factor);
}

}  // namespace kestrum::test
