/*
 * Checks the CPU side of a Precise run's setup: the parameter block for a ramped inflow, the first
 * ramp, and the split of an item count into workgroups. Blocks are compared as flat arrays of
 * float words, so a word changed outside the expected ones fails the test too.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "precise/precise_params.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_uniforms.hpp"

namespace kestrum {
namespace {

// Every member distinct, so that any member taken from the wrong place shows.
PreciseParams numbered_template(float wheels) {
    PreciseParams p;
    auto* words = reinterpret_cast<float*>(&p);
    for (std::size_t k = 0; k < kPreciseParamsBytes / 4; ++k) words[k] = 1.0f + static_cast<float>(k);
    // The wheel count must be set after the fill, since it sits in word 52 and decides how many
    // spins are scaled.
    p.wh[0][0] = wheels;
    return p;
}

std::vector<float> floats(const PreciseParams& p) {
    const auto* words = reinterpret_cast<const float*>(&p);
    return {words, words + kPreciseParamsBytes / 4};
}

// Word offsets: fluid.x 4, test.w 15, wh[e] at 52 + 4e.
constexpr std::size_t wh_word(std::size_t entry, std::size_t lane) { return 52 + 4 * entry + lane; }

TEST(PreciseUniforms, RampedBlockScalesFloorAndWheelSpinOnly) {
    struct Case {
        float wheels;
        std::size_t scaled;  // wheels whose spin is scaled
    };
    // The count is clamped to 0..8: 9 wheels scale eight spins and −3 scale none.
    for (const Case c : {Case{2.0f, 2}, Case{9.0f, 8}, Case{0.0f, 0}, Case{-3.0f, 0}}) {
        SCOPED_TRACE(c.wheels);
        const PreciseParams templ = numbered_template(c.wheels);
        std::vector<float> expected = floats(templ);
        expected[4] = 0.02f;
        expected[15] = expected[15] * 0.5f;
        // Wheel 0 has its spin in words 60 to 62; the fourth lane must stay unscaled.
        for (std::size_t j = 0; j < c.scaled; ++j)
            for (std::size_t a = 0; a < 3; ++a) expected[wh_word(2 + 2 * j, a)] *= 0.5f;
        EXPECT_EQ(floats(precise_ramped_params(templ, 0.02, 0.5)), expected);
    }
    // At the full speed the block is the template with its inflow.
    const PreciseParams templ = numbered_template(2.0f);
    std::vector<float> same = floats(templ);
    same[4] = 0.04f;
    EXPECT_EQ(floats(precise_ramped_params(templ, 0.04, 1.0)), same);
}

TEST(PreciseUniforms, FirstRampOfOneLevel) {
    const SoftStart ramp = precise_first_ramp(0.04, 1);
    EXPECT_EQ(ramp.length, 1600u);
    EXPECT_TRUE(ramp.from_rest);
    EXPECT_FALSE(ramp.done);
    EXPECT_DOUBLE_EQ(ramp.start_speed, 0.00004);
    EXPECT_DOUBLE_EQ(ramp.target_speed, 0.04);
}

TEST(PreciseDispatch, GroupSplit) {
    struct Case {
        std::uint64_t count;
        std::uint32_t size;
        std::uint32_t x, y;
    };
    // Counts round up, so 129/128 gives 2 groups. Beyond 65535 groups x stays at that limit and
    // rows are added: 70000 groups need y = 2.
    for (const Case c : {Case{1, 128, 1, 1}, Case{128, 128, 1, 1}, Case{129, 128, 2, 1},
                         Case{200000, 128, 1563, 1}, Case{70000ull * 128, 128, 65535, 2},
                         Case{65535ull * 128 + 1, 128, 65535, 2}, Case{100, 32, 4, 1}}) {
        const PreciseGroups g = precise_dispatch_groups(c.count, c.size);
        EXPECT_EQ(g.x, c.x) << c.count;
        EXPECT_EQ(g.y, c.y) << c.count;
    }
}

}  // namespace
}  // namespace kestrum
