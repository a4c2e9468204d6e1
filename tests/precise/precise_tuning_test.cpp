/*
 * Checks the shared sharp-edge tuning values: the recorded cosine, which reads as NaN until one is
 * set, and the ramp, which is stored as zero for negative or NaN input.
 */
#include "precise/precise_tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrum {
namespace {

TEST(PreciseTuning, NoThresholdEqualsTheSharpCosineBeforeABuild) {
    EXPECT_TRUE(std::isnan(precise_sharp_cosine()));
    for (const double c : {-1.0, 0.0, 0.766, 0.94, std::nan("")}) {
        EXPECT_FALSE(is_precise_sharp_cosine(c)) << c;
    }
}

TEST(PreciseTuning, RecordedSharpCosineComparesBitForBit) {
    set_precise_sharp_cosine(sharp_cosine_from_degrees(precise_tuning().sharpDeg.load()));
    EXPECT_EQ(precise_sharp_cosine(), -1.0);
    EXPECT_TRUE(is_precise_sharp_cosine(-1.0));
    EXPECT_FALSE(is_precise_sharp_cosine(std::nextafter(-1.0, 0.0)));
    EXPECT_EQ(sharp_cosine_from_degrees(std::nan("")), 0.94);
    // All bits set is a NaN when read as a double, the unset state the first test expects, so the
    // recorded value does not leak into it.
    precise_tuning().precise_sharp_cosine_bits = ~std::uint64_t{0};
}

TEST(PreciseTuning, SharpRampIsNeverNegative) {
    const std::pair<double, double> cases[] = {{-2.0, 0.0}, {std::nan(""), 0.0}, {12.5, 12.5}};
    for (const auto& [value, stored] : cases) {
        set_sharp_ramp(value);
        EXPECT_EQ(precise_tuning().sharpRamp.load(), stored);
    }
    set_sharp_ramp(0.0);
}

}  // namespace
}  // namespace kestrum
