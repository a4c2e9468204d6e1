// The Precise wall laws, near-wall measurements, sharp-edge tangents and wall-function slip
// velocities: hand values on the CPU reference, and the A/B text's functions on the GPU against
// the reference over tables of inputs and over every cell of a small level.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/wall_function_reference.hpp"
#include "precise/wall_law_reference.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/wall_step_gpu_check.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

// Lattice viscosity (τ − 0.5)/3. The reference laws take it as an argument while the shader's
// entry points ask nuLevel(), so it has to agree with default_wall_params or the GPU comparisons
// drift apart.
constexpr float kNu = 0.02f / 3.0f;  // τ 0.52 of the fixture's level

// Spalding's y⁺ of u⁺ written out: u⁺ + e^(−κB) (e^(κu⁺) − 1 − κu⁺ − (κu⁺)²/2 − (κu⁺)³/6).
double spalding_yplus(double up) {
    // The subtracted terms are the start of the series of e^k, so near the wall the bracket
    // shrinks like k⁴/24 and y⁺ ≈ u⁺. For u⁺ = 14, k = 5.74 and the bracket is about 256.3, which
    // gives y⁺ ≈ 14 + 30.2 = 44.2.
    const double k = 0.41 * up;
    return up + 0.11787 * (std::exp(k) - 1.0 - k - k * k / 2.0 - k * k * k / 6.0);
}

TEST(PreciseWallLaws, SpaldingInverseIsZeroAtTheWallAndInvertsTheLaw) {
    EXPECT_NEAR(precise_spald_up(0.0f), 0.0f, 2e-9f);
    for (const double up : {0.5, 3.0, 9.0, 14.0, 22.0, 28.0}) {
        const float yp = float(spalding_yplus(up));
        EXPECT_NEAR(precise_spald_up(yp), up, 1e-5 * up + 1e-6) << "u+ " << up << " y+ " << yp;
    }
    // The two-layer form of u⁺(y⁺).
    EXPECT_FLOAT_EQ(precise_wl_up_eq(7.0f, false), 7.0f);
    // y⁺ = 7 lies in the viscous layer, where u⁺ = y⁺; y⁺ = 100 lies in the logarithmic layer,
    // where 4.605/0.41 + 5.2 ≈ 16.43.
    EXPECT_NEAR(precise_wl_up_eq(100.0f, false), std::log(100.0) / 0.41 + 5.2, 1e-3);
}

TEST(PreciseWallLaws, AfzalLawSeparatesAndFallsBackToThePlainLaw) {
    // s ≤ 2/κ·√(y p′): separated, no friction.
    EXPECT_EQ(precise_wl_tau3(0.01f, 1.0f, 1e-5f, kNu, true), 0.0f);  // 4.878·√1e-5 = 0.0154
    // The limit is 2/0.41·√1e-5 ≈ 0.015426, so 0.0154 sits just on the separated side. The last
    // argument differs from the line above: the limit holds with and without the Spalding law.
    EXPECT_EQ(precise_wl_tau3(0.0154f, 1.0f, 1e-5f, kNu, false), 0.0f);
    // No adverse gradient: the plain law.
    for (const float dp : {0.0f, -1e-4f}) {
        // Compared exactly, because without an adverse gradient both laws must return the plain
        // friction velocity itself, not a root that is merely close to it.
        EXPECT_EQ(precise_wl_tau3(0.04f, 0.5f, dp, kNu, true), precise_utau(0.04f, 0.5f, kNu, true));
        EXPECT_EQ(precise_wl_tau4(0.04f, 0.5f, dp, kNu, false), precise_utau(0.04f, 0.5f, kNu, false));
    }
    // Attached flow under an adverse gradient: the root of the law, below the plain friction.
    const float t3 = precise_wl_tau3(0.05f, 1.0f, 2e-5f, kNu, true);
    // The returned friction velocity is put back into the law written out by hand: q = √(1 + y
    // p′/u_τ²) and u = u_τ (u⁺ + 2/κ (q − 1 − ln((q + 1)/2))), with 2/κ = 4.878. At p′ = 0, q is 1
    // and the added part vanishes.
    const float q = std::sqrt(1.0f + 1.0f * 2e-5f / (t3 * t3));
    const float u3 = t3 * (precise_spald_up(1.0f * t3 / kNu) + 4.878f * (q - 1.0f - std::log((q + 1.0f) / 2.0f)));
    EXPECT_NEAR(u3, 0.05f, 1e-5f);
    // The pressure term adds velocity for q > 1, so a smaller u_τ is enough to reach the same
    // speed of 0.05.
    EXPECT_LT(t3, precise_utau(0.05f, 1.0f, kNu, true));
    const float t4 = precise_wl_tau4(0.05f, 1.0f, 2e-5f, kNu, true);
    EXPECT_NEAR(precise_wl_u4(t4, 1.0f, 2e-5f, kNu, true), 0.05f, 1e-5f);
}

TEST(PreciseWallLaws, DupratLawAtItsLimits) {
    // The pressure velocity (ν p′)^(1/3) alone reaches s: no friction.
    const float dp = 1e-3f;
    const float up = std::cbrt(kNu * dp);
    // The arguments are friction velocity, pressure velocity, sign of the gradient, wall distance
    // and viscosity. With zero friction and (ν p′)^(1/3) ≈ 0.0188 this is the speed at y = 1 that
    // the gradient drives alone.
    const float pressure_alone = precise_dup_u(0.0f, up, 1.0f, 1.0f, kNu);
    EXPECT_GT(pressure_alone, 0.0f);
    // At 0.9 of that speed no positive friction velocity is left to solve for, so the answer has
    // to be exactly zero.
    EXPECT_EQ(precise_dup_tau(0.9f * pressure_alone, 1.0f, dp, kNu), 0.0f);
    // Laminar near-wall cell: u(u_τ = s) = s·y·s/ν < s, so the law answers s.
    EXPECT_EQ(precise_dup_tau(0.001f, 0.5f, 0.0f, kNu), 0.001f);
    // Without a gradient in the viscous sublayer u = u_τ·y⁺ up to the damping of the integrand.
    const float t = 0.004f;
    // y⁺ = 0.004·0.5/0.00667 = 0.3, so the speed should be 0.004·0.3 = 0.0012; the tolerance is
    // 0.1 % of that.
    EXPECT_NEAR(precise_dup_u(t, 0.0f, 0.0f, 0.5f, kNu), t * 0.5f * t / kNu, 1e-3f * t * 0.5f * t / kNu);
    // Zero velocity scale gives zero.
    EXPECT_EQ(precise_dup_u(0.0f, 0.0f, 0.0f, 1.0f, kNu), 0.0f);
}

TEST(PreciseWallLaws, ThinBoundaryLayerStepStartsFromTheSeventhPowerLaw) {
    const float us = 0.05f, h = 2.5f, f = 1e-5f;
    // Seventeen intervals span the layer: node 0 is the wall, node 17 the outer end at height h,
    // and the 16 unknowns between them are stored with node k at index k − 1.
    EXPECT_EQ(precise_tble_y(0, h), 0.0f);
    EXPECT_FLOAT_EQ(precise_tble_y(17, h), h);
    TbleProfile empty{};
    TbleProfile seventh{};
    for (int k = 1; k < 17; ++k) seventh[std::size_t(k - 1)] = us * std::pow(precise_tble_y(k, h) / h, 1.0f / 7.0f);
    const TbleProfile start = seventh;
    const float a = precise_tble_step(empty, us, f, h, kNu);
    const float b = precise_tble_step(seventh, us, f, h, kNu);
    // An all-zero profile stands for one that has not been started and is replaced by
    // us·(y/h)^(1/7) before the step. The comparison is exact, so even the rounding of the power
    // law has to match.
    EXPECT_EQ(a, b);
    EXPECT_EQ(empty, seventh);
    // The implicit step solves its tridiagonal rows with the old profile on the right.
    const float ut0 = std::sqrt(kNu * start[0] / precise_tble_y(1, h));
    // Substitutes the new profile into each row of the system. The eddy viscosity is evaluated
    // with ut0, the friction velocity of the old profile, which keeps the rows linear in the new
    // values.
    for (int k = 1; k < 17; ++k) {
        const float ym = precise_tble_y(k - 1, h), yk = precise_tble_y(k, h), yp = precise_tble_y(k + 1, h);
        const float dl = (yp - ym) / 2.0f;
        const float ke = precise_tble_nu((yk + yp) / 2.0f, ut0, kNu) / (yp - yk) / dl;
        const float kw = precise_tble_nu((ym + yk) / 2.0f, ut0, kNu) / (yk - ym) / dl;
        // Nodes 0 and 17 are not stored: the wall contributes zero velocity and the outer end the
        // speed us.
        const float um = k == 1 ? 0.0f : seventh[std::size_t(k - 2)];
        const float uk = seventh[std::size_t(k - 1)];
        const float upp = k == 16 ? us : seventh[std::size_t(k)];
        const float row = -kw * um + (1.0f + ke + kw) * uk - ke * upp;
        // F is subtracted from the old value, so a positive F slows the profile. The tolerance
        // grows with the diagonal 1 + ke + kw, since large coefficients magnify rounding.
        EXPECT_NEAR(row, start[std::size_t(k - 1)] - f, 1e-5f * (1.0f + ke + kw) * us) << "row " << k;
    }
    // The return value is u_τ² = ν·u₁/y₁ of the new profile, not u_τ itself.
    EXPECT_FLOAT_EQ(a, kNu * seventh[0] / precise_tble_y(1, h));
}

// The reference's counterpart of the constants SPALDING = 1 and SHARP_K = 0.45; the remaining
// switches keep their defaults. The first entry of wall_configs relies on the two agreeing.
WallStepSwitches default_tuning() {
    WallStepSwitches sw;
    sw.spalding = true;
    sw.sharp.k = 0.45f;
    return sw;
}

// A level whose previous field is one velocity everywhere.
WallStepLevel uniform_level(const Vec3f& u) {
    WallStepLevel level = test::make_wall_level({}, test::default_wall_params({12, 10, 10}));
    for (PackedField& f : level.previous) f = test::pack_field(u, 1.0f);
    return level;
}

// Packed velocities have half precision. Near 0.04 neighbouring half floats are 2⁻¹⁵ ≈ 3.1e-5
// apart, so unrounded inputs could be off by 1.5e-5, more than the tolerances of 1e-6 and 1e-7
// used below.
Vec3f rounded(const Vec3f& u) {
    return {half_bits_to_float(float_to_half_bits(u[0])), half_bits_to_float(float_to_half_bits(u[1])),
            half_bits_to_float(float_to_half_bits(u[2]))};
}

TEST(PreciseSharpEdges, TangentRulesOnOneWordNormals) {
    const Vec3f u{0.04f, 0.01f, -0.02f};
    WallStepLevel level = uniform_level(u);
    const Vec3f ur = rounded(u);
    const Cell3 c{3, 2, 1};  // next to the block's x = 4 face
    // Mask values are 0 for fluid, 1 for solid, and from 2 on for a cell with a wall record, whose
    // index is the value minus 2. The subtraction is unsigned, so c must be a cell with a record.
    const std::uint32_t r = level.mask[level.index(c)] - 2;
    const Vec3f d{0.0f, 0.6f, 0.8f};
    // The normal is read back from its word, because encoding rounds it and the expected tangent
    // must use the direction that the reference sees.
    const WallWord dw = decode_wall_word(test::encode_normal(d, 0.0f));
    const float ud = ur[0] * dw.xyz[0] + ur[1] * dw.xyz[1] + ur[2] * dw.xyz[2];
    struct Case {
        const char* what;
        float w;
        float k;
        float along;  // weight of (u·d)d
        float whole;  // weight of u
    };
    // With u·d ≈ 0.01·0.6 − 0.02·0.8 = −0.01, the smooth wall gives u − (u·d)d ≈ (0.04, 0.016,
    // −0.012). A sharp edge takes k(u·d)d + (1 − k)u instead, so strength 1 leaves (0, −0.006,
    // −0.008); strengths above 1 count as 1.
    const std::vector<Case> cases{
        {"smooth wall: the tangential part", 0.0f, 0.45f, -1.0f, 1.0f},
        {"sharp edge, default strength", 0.8f, 0.45f, 0.45f, 0.55f},
        {"sharp edge, strength 1", 0.8f, 1.0f, 1.0f, 0.0f},
        {"sharp edge, strength above 1", 0.8f, 1.7f, 1.0f, 0.0f},
    };
    for (const Case& k : cases) {
        level.normals[r] = test::encode_normal(d, k.w);
        WallStepSwitches sw = default_tuning();
        sw.sharp.k = k.k;
        const Vec3f t = precise_wall_tangent(level, sw, c);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(t[a], k.whole * ur[a] + k.along * ud * dw.xyz[a], 1e-6f) << k.what << " component " << a;
    }
    // A first word shorter than 0.5 gives no tangent, so no slip.
    level.normals[r] = test::encode_normal({0.3f, 0.3f, 0.0f}, 0.0f);
    const Vec3f none = precise_wall_tangent(level, default_tuning(), c);
    EXPECT_EQ(none, (Vec3f{0, 0, 0}));
    WallStepLevel moving = level;
    // Mode 5 would pass a tangent straight through, so a zero velocity here comes from the missing
    // tangent and not from the wall law.
    moving.params.wall[0] = 5.0f;
    EXPECT_EQ(precise_cell_wall_velocity(moving, default_tuning(), c), (Vec3f{0, 0, 0}));
}

TEST(PreciseSharpEdges, TwoWordRuleAndItsWeights) {
    const Vec3f u{0.04f, 0.01f, -0.02f};
    WallStepLevel level = uniform_level(u);
    const Vec3f ur = rounded(u);
    const Cell3 c{3, 2, 1};
    const std::uint32_t r = level.mask[level.index(c)] - 2;
    // Word 2r holds the normal and the sharpness, word 2r + 1 the edge direction. The longer array
    // has to come together with the two-word switch, or records would be read at the wrong stride.
    std::vector<std::uint32_t> two(2 * level.normals.size(), 0u);
    const Vec3f n{-1.0f, 0.0f, 0.0f};
    const Vec3f e{0.0f, 0.0f, 1.0f};
    const auto set = [&](float s, const Vec3f& edge) {
        two[2 * r] = test::encode_normal(n, s);
        two[2 * r + 1] = test::encode_normal(edge, 0.0f);
        level.normals = two;
    };
    WallStepSwitches sw = default_tuning();
    sw.sharp.two = true;
    sw.sharp.k = 1.0f;
    set(0.0f, e);
    const Vec3f plain = precise_tan_w(level, sw, c);
    EXPECT_NEAR(plain[0], 0.0f, 1e-7f);
    EXPECT_NEAR(plain[1], ur[1], 1e-7f);
    EXPECT_NEAR(plain[2], ur[2], 1e-7f);
    set(1.0f, e);
    const Vec3f edge = precise_tan_w(level, sw, c);
    EXPECT_NEAR(edge[0], 0.0f, 1e-7f);
    EXPECT_NEAR(edge[1], 0.0f, 1e-7f);
    EXPECT_NEAR(edge[2], ur[2], 1e-7f);
    // Blend form with no edge direction: towards 0 by SHARP_MIX·s.
    sw.sharp.mix = 0.5f;
    set(1.0f, {0.0f, 0.0f, 0.0f});
    // The zero edge word means that no direction is known; at s = 1 the blend keeps 1 − 0.5·1,
    // half of the tangential velocity.
    const Vec3f blended = precise_tan_w(level, sw, c);
    EXPECT_NEAR(blended[0], 0.0f, 1e-7f);
    EXPECT_NEAR(blended[1], 0.5f * ur[1], 1e-7f);
    EXPECT_NEAR(blended[2], 0.5f * ur[2], 1e-7f);
    // The correction weight of the blend form, and with the resolution rule.
    EXPECT_FLOAT_EQ(precise_nc_edge_weight(level.params, sw.sharp, 0.4f), 0.5f);
    EXPECT_FLOAT_EQ(precise_nc_edge_weight(level.params, sw.sharp, 0.0f), 1.0f);

    // The edge-line weight: no fluid cell along the line gives 1; the inflow speed along it gives
    // (1 - 0.15)/(0.45 - 0.15) clamped to 1, a quarter of it (0.01 against 0.04) gives 1/3.
    SharpEdgeSwitches app;
    app.app = true;
    const Cell3 inner{4, 1, 0};  // a solid cell's neighbour line runs through the block
    two[2 * r + 1] = test::encode_normal({1.0f, 0.0f, 0.0f}, 0.0f);
    level.normals = two;
    for (PackedField& f : level.previous) f = test::pack_field({0.01f, 0.0f, 0.0f}, 1.0f);
    EXPECT_NEAR(precise_app_weight(level, app, c, r + 2), (0.25f - 0.15f) / 0.3f, 1e-3f);
    for (PackedField& f : level.previous) f = test::pack_field({0.04f, 0.0f, 0.0f}, 1.0f);
    EXPECT_FLOAT_EQ(precise_app_weight(level, app, c, r + 2), 1.0f);
    WallStepLevel blocked = level;
    for (int x = 5; x < 12; ++x) blocked.mask[blocked.index({x, 2, 1})] = 1;  // the whole line solid
    EXPECT_FLOAT_EQ(precise_app_weight(blocked, app, c, r + 2), 1.0f);
    (void)inner;
}

TEST(PreciseSharpEdges, ResolutionWeightAndBodyDirection) {
    PreciseParams p = test::default_wall_params({12, 10, 10});
    SharpEdgeSwitches k;
    EXPECT_FLOAT_EQ(precise_sharp_res_weight(p, k), 1.0f);  // off
    k.res = true;
    // The weight falls linearly from 1 at 40 cells to 0 at 100 and is clamped outside: 70 cells
    // give (100 − 70)/60 = 0.5. The shader's SHARP_N0 and SHARP_N1 carry the same limits.
    for (const auto& [cells, weight] : std::vector<std::pair<float, float>>{{20, 1}, {40, 1}, {70, 0.5f}, {100, 0}, {150, 0}}) {
        p.fluid[3] = cells;
        EXPECT_FLOAT_EQ(precise_sharp_res_weight(p, k), weight) << cells;
    }
    const WallStepLevel level = uniform_level({0.04f, 0, 0});
    // Left of the block's x face (block x 4..6, y 1..3, z 0..2): the body lies in +x.
    const Vec3f d = precise_body_dir(level, {3, 2, 1});
    EXPECT_NEAR(d[0], 1.0f, 1e-6f);
    EXPECT_NEAR(d[1], 0.0f, 1e-6f);
    EXPECT_NEAR(d[2], 0.0f, 1e-6f);
    // Far from the block there is no solid to point at, and the result must be the zero vector
    // rather than a NaN from normalising it.
    EXPECT_EQ(precise_body_dir(level, {0, 8, 8}), (Vec3f{0, 0, 0}));
}

TEST(PreciseWallFunctions, SlipIsCappedAndNeverReversed) {
    PreciseParams p = test::default_wall_params({12, 10, 10});
    p.fluid[0] = 0.04f;
    // The cap is 1.5 times the inflow speed in fluid.x, here 0.06; the speeds 0.2 and 1.0 would
    // exceed it in mode 5, which otherwise returns the tangent unchanged.
    const float cap = 1.5f * 0.04f;
    for (const float mode : {1.0f, 2.0f, 5.0f}) {
        p.wall[0] = mode;
        for (const float s : {1e-10f, 1e-4f, 0.01f, 0.05f, 0.2f, 1.0f}) {
            const Vec3f ut{0.6f * s, -0.8f * s, 0.0f};
            const Vec3f v = precise_wall_vel_t(p, default_tuning(), ut);
            const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            EXPECT_LE(len, cap * (1.0f + 1e-6f)) << "mode " << mode << " s " << s;
            EXPECT_GE(v[0] * ut[0] + v[1] * ut[1], 0.0f) << "mode " << mode << " s " << s;
            // A speed of 1e-10 counts as none and must give exactly zero, also in mode 1, whose
            // formula divides by s.
            if (s < 1e-9f) {
                EXPECT_EQ(len, 0.0f);
            }
        }
    }
    // Mode 5 passes the tangent itself below the cap; mode 2 scales it by wall.y.
    p.wall[0] = 5.0f;
    EXPECT_FLOAT_EQ(precise_wall_vel_t(p, default_tuning(), {0.01f, 0, 0})[0], 0.01f);
    p.wall[0] = 2.0f;
    EXPECT_FLOAT_EQ(precise_wall_vel_t(p, default_tuning(), {0.01f, 0, 0})[0], 0.5f * 0.01f);
    // Mode 1: u_t (1 − 3u_τ²/s) with the laminar u_τ² = ν s / 0.5.
    p.wall[0] = 1.0f;
    WallStepSwitches two_layer;
    // The default switches select the two-layer law. Here u_τ² = 0.00667·0.01/0.5 ≈ 1.33e-4, so y⁺
    // ≈ 0.87 lies in the viscous layer and the factor is 1 − 0.04 = 0.96, a slip of 0.0096.
    EXPECT_NEAR(precise_wall_vel_t(p, two_layer, {0.01f, 0, 0})[0], 0.01f * (1.0f - 3.0f * kNu / 0.5f), 1e-8f);
}

TEST(PreciseWallFunctions, WallDistanceFromTheLinksAgainstTheNormal) {
    WallStepLevel level = uniform_level({0.04f, 0, 0});
    const Cell3 c{3, 2, 1};
    const std::uint32_t m = level.mask[level.index(c)];
    // No solid cell against +x (the block lies in +x): 0.5.
    EXPECT_FLOAT_EQ(precise_wall_distance(level, c, m, {1.0f, 0.0f, 0.0f}), 0.5f);
    // Without smooth link fractions every link counts 0.5: the straight link along -n.
    level.params.model[3] = 1.0f;
    EXPECT_FLOAT_EQ(precise_wall_distance(level, c, m, {-1.0f, 0.0f, 0.0f}), 0.5f);
    // With them, the fraction of the link to (4, 2, 1), byte 1 of the record's first word.
    level.params.model[3] = 3.0f;
    const std::uint32_t r = m - 2;
    level.links[7 * r] = (level.links[7 * r] & ~0xff00u) | (100u << 8);  // direction 1: +x from the solid side
    // 100.5/256 ≈ 0.393 lies inside the clamp, so it is the bound itself. The check is one-sided:
    // a smaller distance passes too.
    const float expected = std::clamp((100.0f + 0.5f) / 256.0f, 0.05f, 1.5f);
    EXPECT_LE(precise_wall_distance(level, c, m, {-1.0f, 0.0f, 0.0f}), expected);
}

TEST(PreciseWallFunctions, WallModeThreeDampsToNothingWithoutTangentialSpeed) {
    WallStepLevel level = uniform_level({0.0f, 0.0f, 0.0f});
    level.params.wall[0] = 3.0f;
    const Cell3 c{3, 2, 1};
    EXPECT_LT(precise_wall_cs_damping(level, default_tuning(), c), 1e-4f);
    WallStepLevel fast = uniform_level({0.0f, 0.08f, 0.0f});
    fast.params.wall[0] = 3.0f;
    EXPECT_GT(precise_wall_cs_damping(fast, default_tuning(), c), 0.02f);
}

// ---- GPU against the reference ------------------------------------------------------------------

constexpr const char* kEntries = R"(
@group(0) @binding(22) var<storage,read_write> io:array<u32>;
fn ioF(k:u32)->f32{return bitcast<f32>(io[k]);}
fn ioPut(k:u32,v:f32){io[k]=bitcast<u32>(v);}
fn ioPut3(k:u32,v:vec3f){ioPut(k,v.x);ioPut(k+1u,v.y);ioPut(k+2u,v.z);}
// io: n, per case s, y, p', y+; then per case seven results.
@compute @workgroup_size(64)
fn tLaws(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+4u*k;
  let s=ioF(b);let y=ioF(b+1u);let dp=ioF(b+2u);let yp=ioF(b+3u);
  let nu=nuLevel();
  let o=1u+4u*n+7u*k;
  ioPut(o,utau(s,y));ioPut(o+1u,spaldUp(yp));ioPut(o+2u,wlUpEq(yp));ioPut(o+3u,wlTau3(s,y,dp,nu));
  ioPut(o+4u,wlTau4(s,y,dp,nu));ioPut(o+5u,dupTau(s,y,dp,nu));ioPut(o+6u,dupU(s,cbrtPos(abs(nu*dp)),sign(dp),y,nu));
}
// io: n, per case 16 profile values, u_s, F, h; then per case the profile after the step and u_tau^2.
@compute @workgroup_size(64)
fn tTble(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+19u*k;
  var r:array<f32,16>;
  for(var j=0u;j<16u;j++){r[j]=ioF(b+j);}
  let t=tbleStep(&r,ioF(b+16u),ioF(b+17u),ioF(b+18u),nuLevel());
  let o=1u+19u*n+17u*k;
  for(var j=0u;j<16u;j++){ioPut(o+j,r[j]);}
  ioPut(o+16u,t);
}
// Per wall-list entry, 16 values: wall tangent, wall velocity, own tangent, body direction, wall
// distance (along the normal, or +y without one), the damping of wall mode 3, the edge-line weight
// and sharpResW.
@compute @workgroup_size(64)
fn tWall(@builtin(global_invocation_id) g:vec3u){
  let k=g.x;if(k>=wallCount()){return;}
  let i=wallCell(k);let m=compactMask_mask(i);
  let o=16u*k;
  if(m<2u){return;}
  let c=coord(i);
  ioPut3(o,wallTangent(c,i,m));
  ioPut3(o+3u,cellWallVelocity(c,i));
  ioPut3(o+6u,ownTangent(i,m));
  ioPut3(o+9u,bodyDir(c));
  var n=unitNormal(m);
  if(all(n==vec3f(0.0))){n=vec3f(0.0,1.0,0.0);}
  ioPut(o+12u,wcYc(c,i,m,n));
  ioPut(o+13u,wallCsDamping(c,i));
  ioPut(o+14u,select(1.0,appW(c,m),SHARP_TWO||SHARP_APP));
  ioPut(o+15u,sharpResW());
}
)";

// Appends the test's entry points to the patched shader, after replacing the first occurrence of
// each edit's text. A failed patch or an edit whose text is not found gives an empty string, so
// the unedited shader is not tested by mistake.
std::string law_text(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    const auto patched = patch_precise_shader(true, MixingZoneInputs{});
    if (!patched) return {};
    std::string text = patched->text;
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        if (at == std::string::npos) return {};
        text.replace(at, from.size(), to);
    }
    return text + kEntries;
}

struct LawPipelines {
    std::map<std::string, gpu::ComputePipeline> by_name;
    // Three law and profile pipelines, six wall configurations, step and snapFloor make 11. A
    // pipeline added to wall_configs or build() has to change this count, or the set is taken as
    // invalid.
    bool valid() const { return by_name.size() == 11; }
};

using Constants = std::vector<gpu::ConstantEntry>;

// The wall-function and sharp-edge configurations of the per-cell comparison, as pipeline constants
// and as the reference's switches.
struct WallConfig {
    const char* name;
    // The constants set up the GPU side and sw the reference. Nothing derives one from the other,
    // so a switch has to be changed in both.
    Constants constants;
    WallStepSwitches sw;
    bool two_words = false;
    bool debug_text = false;  // the text with the wall distance fixed and the resolution rule on
};

std::vector<WallConfig> wall_configs() {
    std::vector<WallConfig> out;
    const auto base = [] {
        WallStepSwitches sw = default_tuning();
        return sw;
    };
    {
        WallConfig k{"default tuning", {{"SPALDING", 1.0}, {"SHARP_K", 0.45}}, base()};
        out.push_back(k);
    }
    {
        WallConfig k{"two-layer law, edge component only", {{"SHARP_K", 1.0}}, base()};
        k.sw.spalding = false;
        k.sw.sharp.k = 1.0f;
        out.push_back(k);
    }
    {
        WallConfig k{"one-word modifiers",
                     {{"SPALDING", 1.0}, {"SHARP_K", 0.8}, {"KNIK_ON", 1.0}, {"SHARP_FLOW", 1.0}, {"SHARP_LEAD", 0.2},
                      {"LEAD_DEG", 10.0}, {"SHARP_RAMP", 1.0}, {"SHARP_ATTACH", 1.0}, {"LOG_YC", 1.0}},
                     base()};
        // Drops the 0.45 set by base() and begins from the defaults, so the lines below state the
        // whole sharp-edge configuration.
        k.sw.sharp = SharpEdgeSwitches{};
        k.sw.sharp.k = 0.8f;
        k.sw.sharp.knik_on = k.sw.sharp.flow = k.sw.sharp.ramp = k.sw.sharp.attach = true;
        k.sw.sharp.lead = 0.2f;
        k.sw.sharp.lead_deg = 10.0f;
        k.sw.law.log_yc = true;
        out.push_back(k);
    }
    {
        WallConfig k{"two words with edge-line, direction and turbulence weights",
                     {{"SPALDING", 1.0}, {"SHARP_K", 0.7}, {"SHARP_TWO", 1.0}, {"SHARP_APP", 1.0}, {"SHARP_DIR", 1.0},
                      {"SHARP_TURB", 1.0}, {"SHARP_FLOW", 1.0}, {"Y_FIX", 1.3}},
                     base(), true};
        k.sw.sharp.k = 0.7f;
        k.sw.sharp.two = k.sw.sharp.app = k.sw.sharp.dir = k.sw.sharp.turb = k.sw.sharp.flow = true;
        k.sw.law.y_fix = 1.3f;
        out.push_back(k);
    }
    {
        WallConfig k{"two words, blend form; viscosity-based own-cell slip",
                     {{"SPALDING", 1.0}, {"SHARP_K", 0.45}, {"SHARP_TWO", 1.0}, {"SHARP_MIX", 0.6}, {"SHARP_FLOW", 1.0},
                      {"PONSIN", 1.0}, {"PONSIN_OWN", 1.0}, {"YC_OWN", 1.0}, {"PC", 1.0}},
                     base(), true};
        k.sw.sharp.two = k.sw.sharp.flow = true;
        k.sw.sharp.mix = 0.6f;
        k.sw.law.ponsin = k.sw.law.ponsin_own = k.sw.law.yc_own = true;
        out.push_back(k);
    }
    {
        WallConfig k{"resolution rule, fixed wall distance; viscosity-based wall-tangent slip",
                     {{"SPALDING", 1.0}, {"SHARP_K", 0.45}, {"SHARP_TWO", 1.0}, {"PONSIN", 1.0}, {"NO_CAP", 1.0}},
                     base(), true, true};
        k.sw.sharp.two = true;
        // SHARP_RES is a plain const in the shader text and no pipeline constant, so it is missing
        // from the list above; the debug text switches it on, and the reference has to follow
        // here.
        k.sw.sharp.res = true;
        k.sw.law.ponsin = true;
        k.sw.law.no_cap = true;
        out.push_back(k);
    }
    return out;
}

// Both declarations are WGSL consts, which pipeline constants cannot change, so the text itself is
// edited and the search strings must match it character for character. WDBG = 32 makes the wall
// distance a fixed 0.5.
const std::vector<std::pair<std::string, std::string>> kDebugEdits{
    {"const WDBG=0u;", "const WDBG=32u;"},
    {"const SHARP_RES=false;const SHARP_N0=40.0;const SHARP_N1=100.0;",
     "const SHARP_RES=true;const SHARP_N0=40.0;const SHARP_N1=100.0;"},
};

// Builds pipelines from two shader modules, one plain and one with kDebugEdits. A test puts its
// parameters or a whole level into the bindings, runs a pipeline by name and reads the words back.
class PreciseWallLawGpu : public test::SharedGpuSuite<PreciseWallLawGpu, LawPipelines> {
public:
    static LawPipelines build(const gpu::Device& device) {
        LawPipelines built;
        const std::string text = law_text();
        const std::string debug = law_text(kDebugEdits);
        if (text.empty() || debug.empty()) return built;
        const gpu::ShaderModule module = create_population_shader_module(device, {"precise wall law test", text});
        const gpu::ShaderModule debug_module =
            create_population_shader_module(device, {"precise wall law test, debug bits", debug});
        const auto add = [&](const std::string& name, const char* entry, Constants constants, const gpu::ShaderModule& from) {
            gpu::ComputePipelineDescriptor d;
            d.label = name;
            d.module = from;
            d.entry_point = entry;
            d.constants = std::move(constants);
            built.by_name[name] = device.create_compute_pipeline(d);
        };
        add("laws", "tLaws", {}, module);
        add("lawsSpalding", "tLaws", {{"SPALDING", 1.0}}, module);
        add("tble", "tTble", {}, module);
        for (const WallConfig& k : wall_configs())
            add(k.name, "tWall", k.constants, k.debug_text ? debug_module : module);
        add("step", "step", {{"SPALDING", 1.0}, {"SHARP_K", 0.45}, {"Y_FIX", 1.3}, {"LOG_YC", 1.0}}, module);
        add("snapFloor", "snapFloorQ", {}, module);
        return built;
    }

protected:
    test::PreciseKernelBindings bindings;

    void put(std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        bindings.put(*gpu_, binding, words, uniform);
    }
    std::vector<std::uint32_t> words(std::uint32_t binding) { return bindings.words(*gpu_, binding); }
    // Rounds the items up to whole groups and dispatches at least one. per_group has to equal the
    // entry point's workgroup size, 64 for those in kEntries: 12 items make one group, whose
    // surplus invocations return at their bounds test.
    void run(const std::string& name, std::uint32_t items, std::uint32_t per_group = 64) {
        bindings.run(*gpu_, built_->by_name.at(name), name, std::max<std::uint32_t>(1, (items + per_group - 1) / per_group));
    }
    void put_params(const PreciseParams& params) {
        const auto bytes = precise_params_bytes(params);
        std::vector<std::uint32_t> block(bytes.size() / 4);
        // Copied as bytes, so that members that are not floats keep their bit patterns.
        std::memcpy(block.data(), bytes.data(), bytes.size());
        put(0, block, true);
    }
    // The level as the wall-step tests upload it, with the field and force outputs cleared.
    void upload(const WallStepLevel& level) {
        test::upload_wall_level(bindings, *gpu_, level);
        put(11, std::vector<std::uint32_t>(2 * level.field.size(), 0u));
        put(12, std::vector<std::uint32_t>(4 * level.forces.size(), 0u));
    }
};

// A relative test with an absolute floor for references near zero; a NaN on either side makes the
// comparison false and so fails.
bool close(float gpu, float ref, float rel, float abs_tol = 0.0f) {
    return std::fabs(gpu - ref) <= rel * std::fabs(ref) + abs_tol;
}

TEST_F(PreciseWallLawGpu, LawsMatchTheReferenceOnATableOfInputs) {
    struct Case {
        float s, y, dp, yp;
    };
    // The table has gradients of each sign and none, and y⁺ 10.5 and 11.5 on both sides of the
    // crossing of u⁺ = y⁺ with ln(y⁺)/0.41 + 5.2 near 11.1. The case 0.0154, 1, 1e-5 lies just
    // below the separation limit of 0.01543.
    const std::vector<Case> cases{
        {0.002f, 0.5f, 0.0f, 0.0f},    {0.01f, 0.5f, 1e-5f, 3.0f},   {0.04f, 0.5f, -2e-5f, 10.5f},
        {0.05f, 1.0f, 2e-5f, 11.5f},   {0.08f, 2.5f, 1e-4f, 40.0f},  {0.12f, 6.0f, 5e-6f, 300.0f},
        {0.0154f, 1.0f, 1e-5f, 1e3f},  {0.03f, 0.3f, 1e-3f, 1e4f},   {0.001f, 0.5f, 0.0f, 0.7f},
        {0.06f, 1.5f, -1e-3f, 25.0f},  {0.09f, 4.0f, 3e-4f, 120.0f}, {1e-5f, 0.5f, 1e-6f, 5.0f},
    };
    PreciseParams params = test::default_wall_params({12, 10, 10});
    // One buffer holds inputs and results: the count, four words per case, then seven per case.
    // Twelve cases take 1 + 48 + 84 = 133 words, and the results of case k begin at 49 + 7k, as
    // tLaws computes for itself.
    std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
    for (const Case& k : cases)
        for (const float v : {k.s, k.y, k.dp, k.yp}) io.push_back(std::bit_cast<std::uint32_t>(v));
    io.resize(io.size() + 7 * cases.size());
    for (const bool spalding : {false, true}) {
        bindings.buffers.clear();
        put_params(params);
        put(22, io);
        run(spalding ? "lawsSpalding" : "laws", std::uint32_t(cases.size()));
        const std::vector<std::uint32_t> out = words(22);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const auto at = [&](std::size_t j) { return std::bit_cast<float>(out[1 + 4 * cases.size() + 7 * k + j]); };
            const Case& c = cases[k];
            const std::string what = std::string(spalding ? "Spalding" : "two-layer") + " case " + std::to_string(k);
            const float up = std::cbrt(std::fabs(kNu * c.dp));
            const float sg = c.dp > 0 ? 1.0f : c.dp < 0 ? -1.0f : 0.0f;
            EXPECT_PRED4(close, at(0), precise_utau(c.s, c.y, kNu, spalding), 1e-5f, 0.0f) << what;
            EXPECT_PRED4(close, at(1), precise_spald_up(c.yp), 1e-5f, 1e-8f) << what;
            EXPECT_PRED4(close, at(2), precise_wl_up_eq(c.yp, spalding), 1e-5f, 1e-8f) << what;
            EXPECT_PRED4(close, at(3), precise_wl_tau3(c.s, c.y, c.dp, kNu, spalding), 1e-5f, 1e-12f) << what;
            EXPECT_PRED4(close, at(4), precise_wl_tau4(c.s, c.y, c.dp, kNu, spalding), 1e-5f, 1e-12f) << what;
            EXPECT_PRED4(close, at(5), precise_dup_tau(c.s, c.y, c.dp, kNu), 1e-5f, 1e-12f) << what;
            EXPECT_PRED4(close, at(6), precise_dup_u(c.s, up, sg, c.y, kNu), 1e-5f, 1e-12f) << what;
        }
    }
}

TEST_F(PreciseWallLawGpu, ThinBoundaryLayerStepMatchesTheReference) {
    struct Case {
        float us, f, h;
        bool empty;
    };
    const std::vector<Case> cases{{0.05f, 0.0f, 2.5f, true},   {0.05f, 1e-5f, 2.5f, false}, {0.02f, -3e-5f, 1.0f, false},
                                  {0.1f, 2e-4f, 6.0f, true},   {0.001f, 0.0f, 0.5f, false}};
    // The same layout as for the laws, with 19 inputs and 17 results per case: five cases take 1 +
    // 95 + 85 = 181 words.
    std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
    std::vector<TbleProfile> profiles;
    for (const Case& k : cases) {
        TbleProfile u{};
        if (!k.empty)
            for (int j = 0; j < 16; ++j) u[std::size_t(j)] = k.us * (0.2f + 0.05f * float(j));
        profiles.push_back(u);
        for (const float v : u) io.push_back(std::bit_cast<std::uint32_t>(v));
        for (const float v : {k.us, k.f, k.h}) io.push_back(std::bit_cast<std::uint32_t>(v));
    }
    io.resize(io.size() + 17 * cases.size());
    bindings.buffers.clear();
    put_params(test::default_wall_params({12, 10, 10}));
    put(22, io);
    run("tble", std::uint32_t(cases.size()));
    const std::vector<std::uint32_t> out = words(22);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        TbleProfile u = profiles[k];
        const float t2 = precise_tble_step(u, cases[k].us, cases[k].f, cases[k].h, kNu);
        const auto at = [&](std::size_t j) { return std::bit_cast<float>(out[1 + 19 * cases.size() + 17 * k + j]); };
        for (std::size_t j = 0; j < 16; ++j) EXPECT_PRED4(close, at(j), u[j], 1e-5f, 1e-9f) << "case " << k << " u" << j + 1;
        EXPECT_PRED4(close, at(16), t2, 1e-5f, 1e-14f) << "case " << k;
    }
}

// The fixture level with two normal words per record: word 0 the first word with its weight read as
// the sharpness, word 1 an edge direction across the normal (none on every third record).
std::vector<std::uint32_t> two_word_normals(const std::vector<std::uint32_t>& one) {
    std::vector<std::uint32_t> two(2 * one.size(), 0u);
    for (std::size_t r = 0; r < one.size(); ++r) {
        const WallWord w = decode_wall_word(one[r]);
        // Sharp records get 0.9; the others cycle through 0, 0.25, 0.5 and 0.75, so that partial
        // sharpness is covered too.
        const float s = w.w > 0.5f ? 0.9f : float(r % 4) * 0.25f;
        two[2 * r] = test::encode_normal(w.xyz, s);
        // Takes z as the edge unless the normal itself points mostly along z, then x, so the edge
        // does not end up parallel to the normal.
        const Vec3f e = w.xyz[2] * w.xyz[2] < 0.5f ? Vec3f{0.0f, 0.0f, 1.0f} : Vec3f{1.0f, 0.0f, 0.0f};
        if (r % 3 != 0) two[2 * r + 1] = test::encode_normal(e, 0.0f);
    }
    return two;
}

TEST_F(PreciseWallLawGpu, WallFunctionsAndSharpEdgesMatchTheReferenceOnEveryWallCell) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    params.test = {1, 0, 0, 0};  // symmetry plane through the block's bottom
    params.wall[2] = 2.0f;       // eddy viscosities in wlm
    params.fluid[3] = 70.0f;     // cells per reference length: resolution weight 1/2
    params.model[3] = 3.0f;      // smooth link fractions
    const WallStepLevel one = test::make_wall_level({}, params);
    // The wall list sits in the links buffer at off2[3]: its length first, then one cell index per
    // entry. The shader writes the 16 words of entry e from 16e on.
    const std::uint32_t n = one.links[one.params.off2[3]];
    for (const WallConfig& k : wall_configs()) {
        WallStepLevel level = one;
        if (k.two_words) level.normals = two_word_normals(one.normals);
        upload(level);
        put(22, std::vector<std::uint32_t>(16 * n, 0u));
        run(k.name, n);
        const std::vector<std::uint32_t> out = words(22);
        int bad = 0, sharp = 0, slipping = 0;
        // Stops after ten mismatches per configuration. The counts checked at the end then cover
        // only the cells visited, so they can fail as a consequence.
        for (std::uint32_t e = 0; e < n && bad < 10; ++e) {
            const std::uint32_t i = level.links[level.params.off2[3] + 1 + e];
            const std::uint32_t m = level.mask[i];
            if (m < 2) continue;
            const Cell3 c = level.cell(i);
            const auto at = [&](std::uint32_t j) { return std::bit_cast<float>(out[16 * e + j]); };
            // Repeats what tWall does with the normal: made unit length, or +y when it is too
            // short. Both sides must measure the wall distance along the same direction.
            Vec3f nrm = precise_wall_normal4(level, k.sw, m).xyz;
            const float len = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
            nrm = len < 0.3f ? Vec3f{0.0f, 1.0f, 0.0f} : Vec3f{nrm[0] / len, nrm[1] / len, nrm[2] / len};
            const std::array<Vec3f, 4> vecs{precise_wall_tangent(level, k.sw, c), precise_cell_wall_velocity(level, k.sw, c),
                                            precise_own_tangent(level, k.sw, c), precise_body_dir(level, c)};
            // The debug text fixes the distance at 0.5, and tWall writes 1 for the edge-line
            // weight without the two-word switches, so the reference functions are not asked in
            // those cases.
            const std::array<float, 4> scalars{
                k.debug_text ? 0.5f : precise_wall_distance(level, c, m, nrm), precise_wall_cs_damping(level, k.sw, c),
                k.sw.sharp.two_words() ? precise_app_weight(level, k.sw.sharp, c, m) : 1.0f,
                precise_sharp_res_weight(level.params, k.sw.sharp)};
            for (std::uint32_t v = 0; v < 4; ++v)
                for (std::uint32_t a = 0; a < 3; ++a)
                    if (!close(at(3 * v + a), vecs[v][a], 1e-4f, 2e-7f)) {
                        ++bad;
                        ADD_FAILURE() << k.name << ": cell " << i << " vector " << v << " component " << a << ": "
                                      << at(3 * v + a) << " against " << vecs[v][a];
                    }
            for (std::uint32_t v = 0; v < 4; ++v)
                if (!close(at(12 + v), scalars[v], 1e-5f, 1e-7f)) {
                    ++bad;
                    ADD_FAILURE() << k.name << ": cell " << i << " value " << v << ": " << at(12 + v) << " against "
                                  << scalars[v];
                }
            sharp += precise_wall_normal4(level, k.sw, m).w > 0.5f;
            slipping += vecs[1][0] * vecs[1][0] + vecs[1][1] * vecs[1][1] + vecs[1][2] * vecs[1][2] > 1e-8f;
        }
        // Two idle fields would agree as well, so some sharp cells and more than 20 cells with a
        // slip above 1e-4 are required.
        EXPECT_GT(sharp, 0) << k.name;
        EXPECT_GT(slipping, 20) << k.name;
    }
}

TEST_F(PreciseWallLawGpu, DebugBitFixesTheWallDistanceAndTheResolutionRuleWeighs) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    WallStepLevel level = test::make_wall_level({}, params);
    level.normals = two_word_normals(level.normals);
    const std::uint32_t n = level.links[level.params.off2[3]];
    // 40 and 100 cells are the ends of the resolution rule, and 85 gives (100 − 85)/60 = 0.25.
    for (const auto& [cells, weight] : std::vector<std::pair<float, float>>{{40.0f, 1.0f}, {100.0f, 0.0f}, {85.0f, 0.25f}}) {
        level.params.fluid[3] = cells;
        upload(level);
        put(22, std::vector<std::uint32_t>(16 * n, 0u));
        run("resolution rule, fixed wall distance; viscosity-based wall-tangent slip", n);
        const std::vector<std::uint32_t> out = words(22);
        for (std::uint32_t e = 0; e < n; ++e) {
            const std::uint32_t i = level.links[level.params.off2[3] + 1 + e];
            if (level.mask[i] < 2) continue;
            ASSERT_EQ(std::bit_cast<float>(out[16 * e + 12]), 0.5f) << "cell " << i;
            ASSERT_FLOAT_EQ(std::bit_cast<float>(out[16 * e + 15]), weight) << cells;
        }
    }
}

TEST_F(PreciseWallLawGpu, CachedWallGeometryIsFilledAndGivesTheFirstStepsSlip) {
    PreciseParams params = test::default_wall_params({12, 10, 10});
    params.model[3] = 3.0f;
    WallStepLevel level = test::make_wall_level({}, params);
    const std::uint32_t records = std::uint32_t(level.forces.size());
    upload(level);
    // snapFloor runs ahead of step here and in both repeats, so the runs differ only in the cache
    // they are given. 12·10 columns make 1080 items, nine groups of 128.
    const std::uint32_t columns = params.dims[0] * params.dims[2];
    run("snapFloor", 9 * columns, 128);
    run("step", records, 128);
    const std::vector<std::uint32_t> first = words(2);
    const std::vector<std::uint32_t> cache = words(4);
    int filled = 0;
    const WallStepSwitches sw = default_tuning();
    for (std::uint32_t i = 0; i < level.mask.size(); ++i) {
        const std::uint32_t m = level.mask[i];
        if (m < 2) continue;
        const WallWord w = precise_wall_normal4(level, sw, m);
        const float len = std::sqrt(w.xyz[0] * w.xyz[0] + w.xyz[1] * w.xyz[1] + w.xyz[2] * w.xyz[2]);
        // Geometry records follow the first 80 words per record of the cache and take 20 words
        // each: word 0 is the wall distance, all bits set while unfilled, word 1 is 0 in a filled
        // record, and from word 2 on come two words for each of eight probe corners.
        const std::uint32_t b = 80 * records + 20 * (m - 2);
        if (len < 0.3f) continue;
        const Vec3f nrm{w.xyz[0] / len, w.xyz[1] / len, w.xyz[2] / len};
        const Cell3 c = level.cell(i);
        // Only cells whose tangent slips reach the law; those have their record filled.
        if (precise_wall_tangent(level, sw, c) == Vec3f{0, 0, 0}) continue;
        ASSERT_NE(cache[b], 0xffffffffu) << "cell " << i;
        // precise_wall_distance takes no switches, so the stored value is the plain distance,
        // unaffected by the Y_FIX and LOG_YC constants of the step pipeline.
        EXPECT_FLOAT_EQ(std::bit_cast<float>(cache[b]), precise_wall_distance(level, c, m, nrm)) << "cell " << i;
        EXPECT_EQ(cache[b + 1], 0u) << "cell " << i;
        ++filled;
    }
    EXPECT_GT(filled, 20);
    // The second step from the same state reads the records and repeats the first step.
    level.nc_cache = cache;
    // Uploading again restores the previous field and clears the outputs, so the cache is the one
    // difference from the first run. Bitwise equal results then show that a stored record gives
    // the same slip as a computed one.
    upload(level);
    run("snapFloor", 9 * columns, 128);
    run("step", records, 128);
    EXPECT_EQ(words(2), first);
    // The probe stencils are read, not rebuilt: with every corner marked solid the probe sees no
    // velocity and the slip changes.
    for (std::uint32_t r = 0; r < records; ++r)
        if (cache[80 * records + 20 * r + 1] == 0u)
            for (std::uint32_t k = 0; k < 8; ++k) level.nc_cache[80 * records + 20 * r + 2 + 2 * k] = 0xffffffffu;
    // The first word of each corner pair, words 2, 4 and so on to 16, now has all bits set in
    // records whose word 1 is 0. Had step rebuilt the stencils, the result would equal the first
    // one again.
    upload(level);
    run("snapFloor", 9 * columns, 128);
    run("step", records, 128);
    EXPECT_NE(words(2), first);
}

}  // namespace
}  // namespace kestrum
