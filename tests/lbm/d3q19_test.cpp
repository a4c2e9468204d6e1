/*
 * Checks the D3Q19 lattice arithmetic on the CPU, from the direction tables through the 16-bit
 * codes for populations and fields to equilibrium, moments, periodic neighbours and wall friction.
 * Expected values are either written out or recomputed from a formula beside the call. Bad input
 * has two outcomes that callers must keep apart: a call outside its domain, such as an index past
 * the end, throws FatalError, while unusable data comes back as an error value. The tests are
 * independent of each other.
 */
#include "lbm/d3q19.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/fatal_error.hpp"
#include "lbm/d3q19_flow_gpu.hpp"

namespace kestrum {
namespace {

using Dirs = D3q19Directions;

// The order is a contract, since populations are addressed by q alone: a reordered table would
// silently change what stored data means.
TEST(D3q19Directions, FollowTheTunnelOrder) {
    // q: vector, weight, opposite, mirrored in y, mirrored in z.
    struct Row {
        int cx, cy, cz;
        float weight;
        std::size_t opposite, mirror_y, mirror_z;
    };
    // One rest, six axis and twelve diagonal weights add up to 1/3 + 6/18 + 12/36 = 1.
    const float rest = 0.33333334f, axis = 0.055555556f, diag = 0.027777778f;
    const Row rows[19] = {
        {0, 0, 0, rest, 0, 0, 0},      {1, 0, 0, axis, 2, 1, 1},      {-1, 0, 0, axis, 1, 2, 2},
        {0, 1, 0, axis, 4, 4, 3},      {0, -1, 0, axis, 3, 3, 4},     {0, 0, 1, axis, 6, 5, 6},
        {0, 0, -1, axis, 5, 6, 5},     {1, 1, 0, diag, 8, 9, 7},      {-1, -1, 0, diag, 7, 10, 8},
        {1, -1, 0, diag, 10, 7, 9},    {-1, 1, 0, diag, 9, 8, 10},    {1, 0, 1, diag, 12, 11, 13},
        {-1, 0, -1, diag, 11, 12, 14}, {1, 0, -1, diag, 14, 13, 11},  {-1, 0, 1, diag, 13, 14, 12},
        {0, 1, 1, diag, 16, 18, 17},   {0, -1, -1, diag, 15, 17, 18}, {0, 1, -1, diag, 18, 16, 15},
        {0, -1, 1, diag, 17, 15, 16},
    };
    for (std::size_t q = 0; q < 19; ++q) {
        const Row& r = rows[q];
        EXPECT_EQ(Dirs::vectors[q][0], r.cx) << q;
        EXPECT_EQ(Dirs::vectors[q][1], r.cy) << q;
        EXPECT_EQ(Dirs::vectors[q][2], r.cz) << q;
        EXPECT_EQ(Dirs::weights[q], r.weight) << q;
        EXPECT_EQ(Dirs::opposite[q], r.opposite) << q;
        EXPECT_EQ(Dirs::mirrored_y[q], r.mirror_y) << q;
        EXPECT_EQ(Dirs::mirrored_z[q], r.mirror_z) << q;
    }
}

// Derives the relations from the vectors instead of a second written table, so a wrong index shows
// even if both tables were edited alike.
TEST(D3q19Directions, OppositesAndMirrorsMatchTheVectors) {
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        const auto& c = Dirs::vectors[q];
        const auto& o = Dirs::vectors[Dirs::opposite[q]];
        EXPECT_EQ(o[0], -c[0]);
        EXPECT_EQ(o[1], -c[1]);
        EXPECT_EQ(o[2], -c[2]);
        const auto& my = Dirs::vectors[Dirs::mirrored_y[q]];
        EXPECT_EQ(my[0], c[0]);
        EXPECT_EQ(my[1], -c[1]);
        EXPECT_EQ(my[2], c[2]);
        const auto& mz = Dirs::vectors[Dirs::mirrored_z[q]];
        EXPECT_EQ(mz[2], -c[2]);
        EXPECT_EQ(mirror(q, 1, -1, 1), Dirs::mirrored_y[q]);
        EXPECT_EQ(mirror(q, 1, 1, -1), Dirs::mirrored_z[q]);
    }
    float sum = 0.0f;
    for (float w : Dirs::weights) sum += w;
    // Nineteen rounded floats do not have to add up to exactly 1, hence the tolerance.
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_EQ(Dirs::weights[0], 0.33333334f);
    EXPECT_EQ(Dirs::weights[1], 0.055555556f);
    EXPECT_EQ(Dirs::weights[18], 0.027777778f);
}

TEST(D3q19Directions, ReflectionOutsideTheSetIsFatal) {
    // Direction 3 is (0, 1, 0); scaled by 2 in y it becomes (0, 2, 0), which is no lattice vector.
    EXPECT_THROW(mirror(3, 1, 2, 1), FatalError);
    // Valid directions end at 18.
    EXPECT_THROW(mirror(19, 1, 1, 1), FatalError);
    EXPECT_EQ(mirror(1, 1, 2, 1), 1u);  // no y component to scale
}

TEST(PopulationCode, EncodesScaledDeviationWithClamp) {
    EXPECT_EQ(encode_population(0, 1.0f / 3.0f), 0u);
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        // The code is a half float of (f − weight) · 32768. A deviation of 2 gives 65536, above
        // the largest finite half of 65504, so it is clamped to that value, 0x7BFF, or 0xFBFF when
        // negative.
        EXPECT_EQ(encode_population(q, Dirs::weights[q] + 2.0f), 0x7BFFu) << q;
        EXPECT_EQ(encode_population(q, Dirs::weights[q] - 2.0f), 0xFBFFu) << q;
        EXPECT_EQ(decode_population(q, 0), Dirs::weights[q]) << q;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(encode_population(4, inf), 0x7BFFu);
    EXPECT_EQ(encode_population(4, -inf), 0xFBFFu);
    // NaN must survive the clamp: all exponent bits set and a nonzero fraction, so that a broken
    // cell stays visible.
    const std::uint16_t nan_code = encode_population(7, std::nanf(""));
    EXPECT_EQ(nan_code & 0x7C00u, 0x7C00u);
    EXPECT_NE(nan_code & 0x03FFu, 0u);
    // Past the last direction the weight reads as zero and nothing is thrown, unlike in mirror;
    // 0x3C00 is 1.0, which decodes to 1/32768.
    EXPECT_EQ(decode_population(19, 0), 0.0f);
    EXPECT_EQ(decode_population(19, 0x3C00), 0x1p-15f);
}

TEST(PopulationCode, RoundTripStaysWithinHalfAStep) {
    for (float f : {0.0f, 0.01f, 0.05f, 0.3f, 0.9f, 1.7f, -0.4f}) {
        for (std::size_t q : {0u, 3u, 12u}) {
            const float x = (f - Dirs::weights[q]) * 32768.0f;
            const float back = (decode_population(q, encode_population(q, f)) - Dirs::weights[q]) * 32768.0f;
            // A half has 11 significant bits, so its step at x is 2^(exponent − 10). For f = 0.3
            // and q = 3, x is about 8010, the exponent 12 and the step 4, which allows an error of
            // 2. No sample equals a weight, so x is never zero and the exponent is defined.
            const float step = std::ldexp(1.0f, std::ilogb(x) - 10);
            EXPECT_LE(std::fabs(back - x), 0.5f * step + 1e-3f) << f << " " << q;
        }
    }
}

TEST(MacroField, PacksAndRefusesWithTheRightError) {
    auto rest = pack_macro_field(0, 0, 0, 1);
    ASSERT_TRUE(rest);
    // Density is stored as its difference from 1, so fluid at rest packs to all zero bits.
    EXPECT_EQ(rest->words[0], 0u);
    EXPECT_EQ(rest->words[1], 0u);

    auto field = pack_macro_field(0.1f, -0.25f, 0.5f, 1.5f);
    ASSERT_TRUE(field);
    // The first value of a pair takes the low half: 0x2E66 is about 0.1 and 0xB400 is -0.25. In
    // the second word both halves are 0.5, from uz and from 1.5 − 1.
    EXPECT_EQ(field->words[0], 0xB4002E66u);
    EXPECT_EQ(field->words[1], 0x38003800u);
    auto back = unpack_macro_field(*field);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uy, -0.25f);
    EXPECT_EQ(back->density, 1.5f);

    struct Case {
        float ux, uy, uz, density;
        MacroFieldError error;
    };
    const float nan = std::nanf("");
    // The order of the checks shows in the third-to-last kind of input, NaN together with zero
    // density: it must report the non-finite field. For 1e-5 the difference is -0.99999, and
    // halves just below 1 are about 0.0005 apart.
    const Case cases[] = {
        {70000, 0, 0, 1, MacroFieldError::HalfOverflow},
        {0, 0, 0, 0, MacroFieldError::InvalidDensity},
        {0, 0, 0, -1, MacroFieldError::InvalidDensity},
        {nan, 0, 0, 0, MacroFieldError::NonFiniteField},
        {0, 0, std::numeric_limits<float>::infinity(), 1, MacroFieldError::NonFiniteField},
        // density − 1 rounds to −1: the stored density decodes to zero
        {0, 0, 0, 1e-5f, MacroFieldError::InvalidDensity},
        {0, 0, 0, 70000, MacroFieldError::HalfOverflow},
    };
    for (const auto& c : cases) {
        auto r = pack_macro_field(c.ux, c.uy, c.uz, c.density);
        ASSERT_FALSE(r) << c.ux << " " << c.density;
        EXPECT_EQ(r.error(), c.error) << debug_name(r.error());
    }
    EXPECT_EQ(message(MacroFieldError::HalfOverflow),
              "macro field cannot be represented as finite half precision");
    EXPECT_EQ(message(MacroFieldError::InvalidDensity),
              "macro field density must remain positive after packing");

    // The high half 0xBC00 is -1, which decodes to a density of zero.
    EXPECT_EQ(unpack_macro_field(PackedField{{0, 0xBC000000u}}).error(),
              MacroFieldError::InvalidDensity);
    EXPECT_EQ(unpack_macro_field(PackedField{{0x7C00u, 0}}).error(),
              MacroFieldError::NonFiniteField);
}

TEST(ModelErrors, MessagesAndDebugTexts) {
    D3q19ModelError grid{D3q19ModelError::Kind::InvalidGrid};
    EXPECT_EQ(message(grid), "grid dimensions must be valid and nonzero");
    // This kind wraps a second error: the message is taken from the inner one, while the debug
    // text names both.
    D3q19ModelError wall{D3q19ModelError::Kind::WallForce, WallForceError::InvalidDensity};
    EXPECT_EQ(message(wall), "wall-force density must be finite and positive");
    EXPECT_EQ(debug_name(wall), "WallForce(InvalidDensity)");
    EXPECT_EQ(message(WallForceError::InvalidInput), "wall-force inputs must be finite");
}

TEST(Equilibrium, MomentsGiveBackDensityAndVelocity) {
    const Vec3f u{0.05f, -0.02f, 0.01f};
    const auto feq = d3q19_equilibrium(1.2f, u);
    auto m = d3q19_moments(feq);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->density, 1.2f, 1e-6f);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(m->velocity[a], u[a], 1e-6f);
    // Second moments of the equilibrium: ρ/3 + ρ u_a u_b.
    EXPECT_NEAR(m->pxx, 1.2f / 3.0f + 1.2f * u[0] * u[0], 1e-6f);
    // Off the diagonal there is no ρ/3 part: 1.2 · 0.05 · (-0.02) = -0.0012.
    EXPECT_NEAR(m->pxy, 1.2f * u[0] * u[1], 1e-6f);
    EXPECT_NEAR(m->pyz, 1.2f * u[1] * u[2], 1e-6f);
}

TEST(Equilibrium, MomentsRefuseNonPositiveDensity) {
    D3q19Populations zeros{};
    EXPECT_EQ(d3q19_moments(zeros).error(), "D3Q19 collision requires positive finite density");
    D3q19Populations negative{};
    negative[3] = -0.1f;
    EXPECT_FALSE(d3q19_moments(negative));
    D3q19Populations nan{};
    // NaN is neither positive nor negative, so a check written only as density <= 0 would miss it.
    nan[0] = std::nanf("");
    EXPECT_FALSE(d3q19_moments(nan));
    D3q19Populations tiny{};
    // The bound is strictly zero: even the smallest positive float is accepted.
    tiny[0] = std::numeric_limits<float>::denorm_min();
    EXPECT_TRUE(d3q19_moments(tiny));
}

TEST(NeighbourIndex, WrapsPeriodically) {
    // Cells count x first, then y, then z. From (0, 0, 0) one step back on each axis wraps to (3,
    // 2, 1), which is 3 + 4 · (2 + 3 · 1) = 23.
    EXPECT_EQ(wrapped_neighbour_index(4, 3, 2, 0, -1, -1, -1), 23u);
    EXPECT_EQ(wrapped_neighbour_index(4, 3, 2, 23, 1, 1, 1), 0u);
    EXPECT_EQ(wrapped_neighbour_index(4, 3, 2, 5, 0, 0, 0), 5u);
    EXPECT_EQ(wrapped_neighbour_index(4, 3, 2, 5, 1, 0, 0), 6u);
    EXPECT_THROW(wrapped_neighbour_index(4, 3, 2, 24, 0, 0, 0), FatalError);
    EXPECT_THROW(wrapped_neighbour_index(0, 3, 2, 0, 0, 0, 0), FatalError);
    // The product of these sizes does not fit in 64 bits; it must be refused, as a wrapped cell
    // count would make the range check meaningless.
    EXPECT_THROW(wrapped_neighbour_index(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0),
                 FatalError);
}

TEST(WallFriction, LaminarBelowElevenAndLogLawAbove) {
    // y⁺ = y √(u/(ν y)) ... laminar branch: u_τ = √(u ν / y).
    EXPECT_FLOAT_EQ(wall_friction_velocity(0.01f, 0.5f, 0.01f), std::sqrt(0.01f * 0.01f / 0.5f));
    // y⁺ just below 11: u ν/y = (11 ν / y)² · (1 − ε).
    const float nu = 1e-3f, y = 0.5f;
    // In the laminar branch y⁺ = √(u y/ν), here √(0.999 · 121) ≈ 10.99, so this speed lies just
    // under the switch.
    const float u = 0.999f * 121.0f * nu / y;
    EXPECT_FLOAT_EQ(wall_friction_velocity(u, y, nu), std::sqrt(u * nu / y));
    // ν = 0 is floored at 1e-12: the log law must give a small finite value.
    const float zero_nu = wall_friction_velocity(0.05f, 0.5f, 0.0f);
    EXPECT_TRUE(std::isfinite(zero_nu));
    EXPECT_GT(zero_nu, 0.0f);
    // Above y⁺ = 11 the divisor is larger than 2.439 ln 11 + 5.2 ≈ 11.05, so the result must stay
    // below about 0.0045.
    EXPECT_LT(zero_nu, 0.05f / (2.439f * std::log(11.0f) + 5.2f));
    // The log-law answer satisfies u = u_τ (2.439 ln(y u_τ/ν) + 5.2) after ten rounds.
    const float ut = wall_friction_velocity(0.1f, 0.5f, 1e-5f);
    // Putting the answer back into the law must return it, which tests convergence without a
    // stored reference value.
    EXPECT_NEAR(0.1f / (2.439f * std::log(0.5f * ut / 1e-5f) + 5.2f), ut, 1e-4f * ut);
}

TEST(SmallHelpers, PackedHalvesBorderAndFlags) {
    const std::uint32_t words[] = {0x3C00BC00u, 0x00004000u};
    // Index 0 is the low half of the first word and index 1 its high half; two words hold indices
    // 0 to 3.
    EXPECT_EQ(packed_half_at(words, 0), -1.0f);
    EXPECT_EQ(packed_half_at(words, 1), 1.0f);
    EXPECT_EQ(packed_half_at(words, 2), 2.0f);
    EXPECT_THROW(packed_half_at(words, 4), FatalError);

    // The border is two cells deep on each side: of 0 to 9, the coordinates 0, 1, 8 and 9 count,
    // while 2 and 7 are already inside.
    EXPECT_TRUE(near_grid_border(1, 5, 5, 10, 10, 10));
    EXPECT_TRUE(near_grid_border(5, 5, 8, 10, 10, 10));
    EXPECT_FALSE(near_grid_border(2, 7, 5, 10, 10, 10));

    const std::uint32_t flags[] = {0, 3};
    // Without an array no cell is flagged and the index is not checked; with one, any nonzero
    // value is a flag and an index past the end is fatal.
    EXPECT_FALSE(flag_at(std::nullopt, 7));
    EXPECT_FALSE(flag_at(std::span<const std::uint32_t>(flags), 0));
    EXPECT_TRUE(flag_at(std::span<const std::uint32_t>(flags), 1));
    EXPECT_THROW(flag_at(std::span<const std::uint32_t>(flags), 2), FatalError);
}

}  // namespace
}  // namespace kestrum
