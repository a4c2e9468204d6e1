#include "core/binary16.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(HalfConversion, RoundsToNearestEvenAndKeepsSubnormals) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {0.0f, 0x0000},        {-0.0f, 0x8000},       {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},    {65519.0f, 0x7BFF},    {65520.0f, 0x7C00},
        {0x1p-24f, 0x0001},    {0x1p-25f, 0x0000},    {0x1.000002p-25f, 0x0001},
        {0x1.8p-24f, 0x0002},  {0x1p-14f, 0x0400},    {1.0f + 0x1p-11f, 0x3C00},
        {1.0f + 0x1.8p-10f, 0x3C02}, {1.0f + 0x1.8p-11f, 0x3C01}, {-2.5f, 0xC100},
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_half_bits(c.value), c.bits) << c.value;
    }
    // Every finite half converts to float and back unchanged.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        const auto h = static_cast<std::uint16_t>(bits);
        if ((h & 0x7C00) == 0x7C00) continue;
        ASSERT_EQ(float_to_half_bits(half_bits_to_float(h)), h) << bits;
    }
    EXPECT_TRUE(std::isnan(half_bits_to_float(float_to_half_bits(std::nanf("")))));
}

TEST(HalfConversion, RoundsADoubleOnceNotThroughAFloat) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        double expected;
    };
    const Case cases[] = {
        // Just above a tie between halves: a float would drop the 2^-40 and round to even.
        {1.0 + 0x1p-11 + 0x1p-40, 1.0 + 0x1p-10},
        {-(1.0 + 0x1p-11 + 0x1p-40), -(1.0 + 0x1p-10)},
        {1.0 + 0x1p-11, 1.0},               // exact tie goes to even
        {1.0 + 0x1.8p-10, 1.0 + 0x1p-9},    // tie above an odd half goes up
        {65519.0, 65504.0},                 // rounds down to the largest half
        {65520.0, inf},
        {-1e300, -inf},
        {0x1p-25, 0.0},                     // tie with zero goes to zero
        {0x1p-25 + 0x1p-60, 0x1p-24},       // just past it reaches the smallest subnormal
        {1e-300, 0.0},
        {0.1, 0x1.998p-4},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_half(c.value), c.expected) << c.value;
    EXPECT_TRUE(std::signbit(round_to_half(-1e-300)));
    EXPECT_TRUE(std::isnan(round_to_half(std::nan(""))));
}

}  // namespace
}  // namespace kestrum
