#include "amr/model_advance.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum {
namespace {

struct SliceCase {
    const char* name;
    SoftStart ramp;
    std::uint64_t step;
    std::uint32_t steps;
    std::vector<std::uint32_t> expected;
};

TEST(AdvanceInSlices, CutsOnlyTheStartUpRampFromRest) {
    const SliceCase cases[] = {
        {"start-up ramp of 400 steps", {0, 0.0001, 0.1, 400, false, true}, 0, 32, {25, 7}},
        {"ramp of 16 steps: one step a slice", {0, 0.0001, 0.1, 16, false, true}, 0, 3, {1, 1, 1}},
        {"start-up ramp done", {0, 0.0001, 0.1, 400, true, true}, 800, 32, {32}},
        {"ramp of a speed change", {64, 0.1, 0.12, 400, false, false}, 64, 32, {32}},
        {"no steps", {0, 0.0001, 0.1, 400, false, true}, 0, 0, {}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftStart ramp = c.ramp;
        std::uint64_t step = c.step;
        std::vector<std::uint32_t> chunks;
        // Like the batch step: the ramp's done flag is refreshed at the start of every call.
        const auto done = advance_in_slices(ramp, c.steps, [&](std::uint32_t chunk) -> std::expected<void, std::string> {
            refresh_soft_start_done(ramp, step);
            chunks.push_back(chunk);
            step += chunk;
            return {};
        });
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(chunks, c.expected);
    }
}

TEST(AdvanceInSlices, AStepErrorEndsTheAdvanceWithItsText) {
    const SoftStart ramp{0, 0.0001, 0.1, 400, false, true};
    int calls = 0;
    const auto done = advance_in_slices(ramp, 32, [&](std::uint32_t) -> std::expected<void, std::string> {
        if (++calls == 2) return std::unexpected(std::string("GPU mode: non-finite population or field"));
        return {};
    });
    EXPECT_EQ(done.error(), "GPU mode: non-finite population or field");
    EXPECT_EQ(calls, 2);
}

TEST(AdvanceResult, ScalesTheLatticeForce) {
    struct Case {
        const char* name;
        bool symmetry;
        double ratio;
        AdvanceResult expected;
    };
    // Force (3, -1.5) lattice units, 2 N per unit, coefficient scale 0.5.
    const Case cases[] = {
        {"whole model", false, 1.0, {6.0, -3.0, 40, 6.0, -3.0}},
        {"half model counts twice", true, 1.0, {12.0, -6.0, 40, 12.0, -6.0}},
        {"twice the wind: a quarter of the coefficients", false, 2.0, {6.0, -3.0, 40, 1.5, -0.75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AdvanceResult r = advance_result({3.0, -1.5, 9.0}, {2.0, 0.5, c.symmetry}, c.ratio, 40);
        EXPECT_DOUBLE_EQ(r.drag_n, c.expected.drag_n);
        EXPECT_DOUBLE_EQ(r.lift_n, c.expected.lift_n);
        EXPECT_EQ(r.step, 40u);
        EXPECT_DOUBLE_EQ(r.cd, c.expected.cd);
        EXPECT_DOUBLE_EQ(r.cl, c.expected.cl);
    }
}

}  // namespace
}  // namespace kestrum
