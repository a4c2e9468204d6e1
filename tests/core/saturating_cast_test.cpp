// Unsigned sums and products that stop at the largest value instead of wrapping round.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/saturating_cast.hpp"

namespace kestrum {
namespace {

// Serves both as an operand and as the expected result wherever the true value does not fit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingArithmetic, StopsAtTheLargestValueInsteadOfWrapping) {
    struct Case {
        const char* name;
        std::uint64_t a;
        std::uint64_t b;
        std::uint64_t sum;
        std::uint64_t product;
    };
    // (2^32 - 1) * (2^32 + 1) is exactly 2^64 - 1, so it fits without being cut off, while 2^32 *
    // 2^32 is one more and would wrap to 0.
    const Case cases[] = {
        {"small values", 3, 5, 8, 15},
        {"zero", 0, kMax, kMax, 0},
        {"largest sum that fits", kMax - 1, 1, kMax, kMax - 1},
        {"one past the largest sum", kMax, 1, kMax, kMax},
        {"2^32 squared is one past the largest product", 1ull << 32, 1ull << 32, 1ull << 33, kMax},
        {"a product of exactly 2^64 - 1", (1ull << 32) - 1, (1ull << 32) + 1, 1ull << 33, kMax},
        {"both halves of the range", 1ull << 63, 1ull << 63, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        // Swapped operands must agree, since an overflow check may treat its two arguments
        // differently, for example by dividing by one.
        EXPECT_EQ(saturating_add(c.b, c.a), c.sum);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
        EXPECT_EQ(saturating_mul(c.b, c.a), c.product);
    }
}

}  // namespace
}  // namespace kestrum
