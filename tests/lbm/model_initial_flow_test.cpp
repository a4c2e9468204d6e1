#include "lbm/model_initial_flow.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrum {
namespace {

// f_q = w_q ρ (1 + 3 c·u + 4.5 (c·u)² − 1.5 u·u), written out here independently.
double equilibrium(std::size_t q, double rho, double ux, double uy, double uz) {
    const auto& c = D3q19Directions::vectors[q];
    const double w = q == 0 ? 1.0 / 3.0 : (q <= 6 ? 1.0 / 18.0 : 1.0 / 36.0);
    const double cu = c[0] * ux + c[1] * uy + c[2] * uz;
    return w * rho * (1 + 3 * cu + 4.5 * cu * cu - 1.5 * (ux * ux + uy * uy + uz * uz));
}

constexpr double kCodeTolerance = 2e-6;

// The code is binary16 of (f − w)·32768: relative precision 2^-11 of the offset from w.
double code_tolerance(std::size_t q, double f) {
    return kCodeTolerance + std::abs(f - d3q19_weight(q)) / 1024.0;
}

TEST(ModelInitialFlow, CodesSitInTheStepZeroArrangementAndPaddingStaysAtTheStartCode) {
    // 3×1×1 (odd: stride 4), cell 1 solid. Fluid cells carry (0.001·u_lat, 0, 0, 1).
    const double u_lat = 0.1;
    const std::vector<std::uint8_t> solid{0, 1, 0};
    const auto flow = model_initial_flow({3, 1, 1}, solid, std::nullopt, u_lat, false);
    ASSERT_TRUE(flow);
    const std::size_t s = 4;
    ASSERT_EQ(flow->codes.size(), 19 * s);
    for (std::size_t q = 0; q < 19; ++q) EXPECT_EQ(flow->codes[q * s + 3], 0x3555) << q;
    const double u = 0.001 * u_lat;
    auto slot = [&](std::size_t k, std::size_t i) { return decode_population(k, flow->codes[k * s + i]); };
    for (std::size_t c = 0; c < 3; ++c) {
        const double ux = solid[c] ? 0.0 : u;
        EXPECT_NEAR(slot(0, c), equilibrium(0, 1, ux, 0, 0), kCodeTolerance);
        // q = 1 (+x) moves to slot 2 of the right neighbour; q = 2 stays in slot 1.
        EXPECT_NEAR(slot(2, (c + 1) % 3), equilibrium(1, 1, ux, 0, 0), kCodeTolerance) << c;
        EXPECT_NEAR(slot(1, c), equilibrium(2, 1, ux, 0, 0), kCodeTolerance) << c;
    }
    // The +x population of fluid cell 2 wraps to cell 0; that of solid cell 1 is at rest.
    const double wrapped = decode_population(2, flow->codes[2 * s + 0]);
    EXPECT_GT(wrapped, decode_population(2, flow->codes[2 * s + 2]));
    EXPECT_TRUE(flow->decoded.empty());
    ASSERT_EQ(flow->fields.size(), 3u);
    const auto fluid = unpack_macro_field(flow->fields[0]);
    ASSERT_TRUE(fluid);
    EXPECT_NEAR(fluid->ux, u, 1e-7);
    EXPECT_EQ(*unpack_macro_field(flow->fields[1]), (MacroField{0, 0, 0, 1}));
}

TEST(ModelInitialFlow, ContinuedStatesAndVerificationRecords) {
    // 2×2×2, even: no padding. Cell 5 gets a diagonal velocity; check a diagonal pair.
    std::vector<FlowRecord> states(8, FlowRecord{0.01f, 0.0f, 0.0f, 1.0f});
    states[5] = {0.02f, -0.01f, 0.005f, 1.03f};
    const std::vector<std::uint8_t> solid(8, 0);
    const auto flow = model_initial_flow({2, 2, 2}, solid, std::span<const FlowRecord>(states), 0.1, true);
    ASSERT_TRUE(flow);
    const std::size_t s = 8;
    ASSERT_EQ(flow->decoded.size(), 8u);
    for (std::size_t q = 0; q < 19; ++q)
    {
        const double want = equilibrium(q, 1.03, 0.02, -0.01, 0.005);
        EXPECT_NEAR(flow->decoded[5][q], want, code_tolerance(q, want)) << q;
    }
    // Cell 5 = (1,0,1). q = 7 is (1,1,0): its code lands in slot 8 of (0,1,1) = cell 6.
    const double f7 = equilibrium(7, 1.03, 0.02, -0.01, 0.005), f8 = equilibrium(8, 1.03, 0.02, -0.01, 0.005);
    EXPECT_NEAR(decode_population(8, flow->codes[8 * s + 6]), f7, code_tolerance(7, f7));
    EXPECT_NEAR(decode_population(7, flow->codes[7 * s + 5]), f8, code_tolerance(8, f8));
}

TEST(ModelInitialFlow, UnpackableStateIsTheError) {
    const std::vector<FlowRecord> states{{0.0f, 0.0f, 0.0f, 0.0f}};
    const std::vector<std::uint8_t> solid{0};
    const auto flow = model_initial_flow({1, 1, 1}, solid, std::span<const FlowRecord>(states), 0.1, false);
    ASSERT_FALSE(flow);
    EXPECT_EQ(flow.error(), MacroFieldError::InvalidDensity);
}

}  // namespace
}  // namespace kestrum
