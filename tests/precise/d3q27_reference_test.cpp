/*
 * Checks the CPU reference of the 27-direction lattice in two halves. The first pins down the
 * 16-bit population code: its zero point, saturation and rounding, down to the bit. The second
 * feeds the collision models with cells from seeded generators, so runs repeat, and compares the
 * results with what must hold: equilibrium stays, mass and momentum are kept, stress decays at the
 * expected rate. Where a test looks at central moments, it first scatters the populations into
 * lattice order and then lets cm_forward transform that array in place.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "precise/d3q27_reference.hpp"

namespace kestrum {
namespace {

// ---- Population code ---------------------------------------------------------------------------

TEST(D3q27Reference, WeightsAndLatticeIndices) {
    float sum = 0.0f;
    for (int q = 0; q < 27; ++q) sum += d3q27_weight(q);
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // Each index occurs once, so scattering 27 populations by it fills the whole array. The rest
    // direction sits in the middle at 13, and each following pair adds up to 26: q = 1 and 2 at 22
    // and 4, q = 19 and 20 at 26 and 0.
    const int expected[27] = {13, 22, 4, 16, 10, 14, 12, 25, 1, 19, 7, 23, 3, 21, 5, 17, 9, 15, 11, 26, 0, 24, 2, 20, 6, 8, 18};
    for (int q = 0; q < 27; ++q) EXPECT_EQ(d3q27_lattice_index(q), expected[q]) << q;
}

TEST(D3q27Reference, CodeOfTheWeightAndOfSaturatedDeviations) {
    for (int q = 0; q < 27; ++q) {
        const float w = d3q27_weight(q);
        EXPECT_EQ(ab_bits(q, w), 0u) << q;
        EXPECT_EQ(ab_decode(q, ab_bits(q, w)), w) << q;
        // Scaled by 32768, a deviation of 2.5 is 81920. The largest finite binary16 value is
        // 65504, so it is clamped instead of becoming infinite; back in population units that is
        // 65504 / 32768 = 1.9990234375.
        EXPECT_EQ(ab_encode(q, w + 2.5f), 65504.0f) << q;
        EXPECT_EQ(ab_encode(q, w - 2.5f), -65504.0f) << q;
        EXPECT_EQ(ab_bits(q, w + 2.5f), 0x7bffu);
        EXPECT_EQ(ab_bits(q, w - 2.5f), 0xfbffu);
        EXPECT_EQ(ab_decode(q, 0x7bff), w + 1.9990234375f) << q;
        EXPECT_EQ(ab_decode(q, 0xfbff), w - 1.9990234375f) << q;
    }
    // A deviation of 1e-9 scales to 3.2768e-5, below 2^-14: the nearest multiple of 2^-24.
    EXPECT_EQ(ab_round16(1e-9f * 32768.0f), 550.0f * 0x1p-24f);
    EXPECT_NEAR(550.0f * 0x1p-24f / 32768.0f, 1.00044e-9f, 1e-14f);
}

TEST(D3q27Reference, RoundingTiesGoToEven) {
    struct Case {
        float value;
        float rounded;
    };
    // Just above 1 the binary16 step is 2^-10, so 1 + 2^-11 lies exactly between two codes; below
    // 2^-14 the step stays at 2^-24. The value 2^-14 − 2^-26 is a quarter step under the smallest
    // normal number and so rounds up to it.
    const Case cases[] = {
        {1.0f + 0x1p-11f, 1.0f},                          // tie, even below
        {1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},            // tie, even above
        {1.0f + 0x1p-11f + 0x1p-20f, 1.0f + 0x1p-10f},    // just past the tie
        {2.5f * 0x1p-24f, 2.0f * 0x1p-24f},               // subnormal tie, even below
        {3.5f * 0x1p-24f, 4.0f * 0x1p-24f},               // subnormal tie, even above
        {-3.5f * 0x1p-24f, -4.0f * 0x1p-24f},
        {0x1p-14f - 0x1p-26f, 0x1p-14f},                  // rounds up into the normal range
        {65504.0f, 65504.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(ab_round16(c.value), c.rounded) << c.value;
}

TEST(D3q27Reference, CodeBitsAreTheBinary16RoundingOfTheClampedDeviation) {
    // Every 32-bit pattern of a sample whose magnitude lies within the code's range, both signs:
    // the explicit rounding must agree with round-to-nearest-even binary16.
    std::uint32_t checked = 0;
    // Positive float patterns sort like their values, and 0x477fe000 is 65504, so the loop climbs
    // from the smallest subnormal to just under the clamp. A step of 499 over both signs gives
    // about 4.8 million values.
    for (std::uint32_t bits = 0x00000001u; bits < 0x477fe000u; bits += 0x1f3u) {
        for (const float v : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
            const std::uint16_t expected = float_to_half_bits(v);
            ASSERT_EQ(float_to_half_bits(ab_round16(v)), expected) << std::hexfloat << v;
            ASSERT_EQ(half_bits_to_float(expected), ab_round16(v)) << std::hexfloat << v;
            ++checked;
        }
    }
    EXPECT_GT(checked, 4'000'000u);
}

// ---- Collision models --------------------------------------------------------------------------

struct Cell {
    Populations27 f{};
    float rho = 0;
    Vec3f u{};
};

Cell moments_of(const Populations27& f) {
    Cell c{f, 0.0f, {}};
    std::array<float, 3> j{};
    for (int q = 0; q < 27; ++q) {
        c.rho += f[q];
        for (int a = 0; a < 3; ++a) j[a] += f[q] * float(D3q27Directions[q][a]);
    }
    for (int a = 0; a < 3; ++a) c.u[a] = j[a] / c.rho;
    return c;
}

// A product equilibrium with a random non-equilibrium part of a few per cent.
Cell random_cell(std::mt19937& rng) {
    std::uniform_real_distribution<float> speed(-0.1f, 0.1f), density(0.9f, 1.1f), noise(-0.03f, 0.03f);
    const float rho = density(rng);
    const Vec3f u{speed(rng), speed(rng), speed(rng)};
    Populations27 f{};
    for (int q = 0; q < 27; ++q) f[q] = feq_product(q, rho, u) * (1.0f + noise(rng));
    // The noise shifts density and momentum, so both are taken again from f; the drawn rho and u
    // would no longer match the populations.
    return moments_of(f);
}

Populations27 equilibrium_of(float rho, const Vec3f& u) {
    Populations27 f{};
    for (int q = 0; q < 27; ++q) f[q] = feq_product(q, rho, u);
    return f;
}

HrrInputs hrr_inputs(const Cell& c, float sigma, const Gradient3& g = {}) {
    return {pi_neq_raw(c.f, c.rho, c.u), g, sigma, true};
}

void expect_populations_near(const Populations27& got, const Populations27& want, float tolerance, const char* what) {
    for (int q = 0; q < 27; ++q) EXPECT_NEAR(got[q], want[q], tolerance) << what << ", q " << q;
}

TEST(D3q27Reference, EquilibriumIsAFixedPointOfEveryModel) {
    std::mt19937 rng(7);
    for (int n = 0; n < 20; ++n) {
        const Cell c = random_cell(rng);
        const Populations27 feq = equilibrium_of(c.rho, c.u);
        const Cell e = moments_of(feq);
        for (const float tau : {0.51f, 0.8f, 1.0f, 1.7f, 20.0f}) {
            expect_populations_near(collide_cumulant_full(feq, e.rho, e.u, tau, true), feq, 2e-6f, "full cumulant");
            expect_populations_near(collide_cumulant_reduced(feq, e.rho, e.u, tau), feq, 2e-6f, "reduced cumulant");
            expect_populations_near(collide_mrt(feq, e.rho, e.u, tau), feq, 2e-6f, "MRT");
            expect_populations_near(collide_hrr(feq, e.rho, e.u, tau, hrr_inputs(e, 1.0f)), feq, 2e-6f, "HRR sigma 1");
            expect_populations_near(collide_hrr(feq, e.rho, e.u, tau, hrr_inputs(e, 0.3f)), feq, 2e-6f, "HRR no gradient");
        }
    }
}

TEST(D3q27Reference, UnitRelaxationTimeGivesTheProductEquilibrium) {
    std::mt19937 rng(11);
    for (int n = 0; n < 20; ++n) {
        const Cell c = random_cell(rng);
        const Populations27 feq = equilibrium_of(c.rho, c.u);
        // The stress part is scaled by 1 − 1/tau, which is 0 here, so even a gradient that is not
        // zero has to vanish from the result.
        Gradient3 g{};
        g[0][1] = 0.01f;
        g[2][2] = -0.02f;
        // The full cumulant model is not compared here: at tau 1 its third-order rates are 1.6,
        // 1.6 and 16/11, so it does not land on the equilibrium.
        expect_populations_near(collide_cumulant_reduced(c.f, c.rho, c.u, 1.0f), feq, 2e-6f, "reduced cumulant");
        expect_populations_near(collide_mrt(c.f, c.rho, c.u, 1.0f), feq, 2e-6f, "MRT");
        for (const float sigma : {0.0f, 0.5f, 1.0f}) {
            expect_populations_near(collide_hrr(c.f, c.rho, c.u, 1.0f, hrr_inputs(c, sigma, g)), feq, 2e-6f, "HRR");
        }
    }
}

TEST(D3q27Reference, ModelsConserveMassAndMomentum) {
    std::mt19937 rng(3);
    for (int n = 0; n < 50; ++n) {
        const Cell c = random_cell(rng);
        for (const float tau : {0.52f, 0.9f, 3.0f}) {
            const Populations27 outs[] = {
                collide_cumulant_full(c.f, c.rho, c.u, tau, true),
                collide_cumulant_reduced(c.f, c.rho, c.u, tau),
                collide_hrr(c.f, c.rho, c.u, tau, hrr_inputs(c, 0.98f)),
                collide_mrt(c.f, c.rho, c.u, tau),
            };
            for (const Populations27& out : outs) {
                const Cell after = moments_of(out);
                EXPECT_NEAR(after.rho, c.rho, 1e-6f * c.rho);
                for (int a = 0; a < 3; ++a) EXPECT_NEAR(after.rho * after.u[a], c.rho * c.u[a], 1e-6f * c.rho);
            }
            // The cumulant model sets the trace of the central second moments to ρ.
            Populations27 k{};
            const Populations27 out = collide_cumulant_full(c.f, c.rho, c.u, tau, true);
            for (int q = 0; q < 27; ++q) k[d3q27_lattice_index(q)] = out[q];
            cm_forward(k, c.u);
            // Slots 18, 6 and 2 hold the second moments along the three axes; each one's
            // equilibrium is ρ/3, which adds up to ρ.
            EXPECT_NEAR(k[18] + k[6] + k[2], c.rho, 2e-6f);
        }
    }
}

TEST(D3q27Reference, ThirdOrderRates) {
    const ThirdOrderRates one = cumulant_rates(1.0f);
    EXPECT_NEAR(one.w3, 1.6f, 1e-6f);
    // The numbers in this test fit ω4 = 8(ω − 2)(4ω − 7) / (56 − 50ω + 9ω²): at ω = 1 that is 24 /
    // 15 = 1.6.
    EXPECT_NEAR(one.w4, 1.6f, 1e-6f);
    EXPECT_NEAR(one.w5, 16.0f / 11.0f, 1e-6f);
    EXPECT_EQ(cumulant_rates(1.5f).w4, 1.95f);  // the formula gives 3.2
    // Past 2 the raw fraction leaves the allowed range: ω4 at 2.5 would be 12 / −12.75, below
    // zero.
    for (const float omega : {1.999f, 1.9999f, 2.5f}) {
        const ThirdOrderRates r = cumulant_rates(omega);
        for (const float w : {r.w3, r.w4, r.w5}) {
            EXPECT_GE(w, 0.0f);
            EXPECT_LE(w, 1.95f);
        }
    }
    // Below 0.05 the formulas take 0.05, where each rate exceeds 1.95 (ω4 ≈ 1.98) and is clamped.
    const ThirdOrderRates low = cumulant_rates(0.02f);
    EXPECT_EQ(low.w3, 1.95f);
    EXPECT_EQ(low.w4, 1.95f);
    EXPECT_EQ(low.w5, 1.95f);
    // Above it the formula's own value: ω = 0.3 gives ω4 = 8 (−1.7)(−5.8) / 41.81 ≈ 1.8866.
    EXPECT_NEAR(cumulant_rates(0.3f).w4, 8.0f * 1.7f * 5.8f / (56.0f - 12.6f + 0.81f - 2.4f), 1e-5f);
}

TEST(D3q27Reference, LimiterRaisesTheRateOfLargeThirdOrderValues) {
    EXPECT_EQ(limited_relax(0.0f, 0.3f, 1.0f), 0.0f);
    // |X| = 1000 λ: the effective rate is 0.3 + 0.7 · 1000/1001.
    const float x = 100.0f;
    // λ is 0.1 here. The call returns what is left of X: about 0.0007 · 100 = 0.07, where the
    // plain rate would leave 70.
    EXPECT_NEAR(limited_relax(x, 0.3f, 1.0f), (1.0f - (0.3f + 0.7f * 1000.0f / 1001.0f)) * x, 1e-4f);
    EXPECT_LT(std::fabs(limited_relax(x, 0.3f, 1.0f)), 0.001f * x);
    // |X| ≪ λ: the plain rate.
    EXPECT_NEAR(limited_relax(1e-6f, 0.3f, 1.0f), 0.7f * 1e-6f, 1e-11f);
}

TEST(D3q27Reference, FullCumulantAtUnitTauRelaxesOnlyTheThirdOrder) {
    std::mt19937 rng(5);
    const Cell c = random_cell(rng);
    // Without third-order cumulants the full form equals the reduced one.
    const Populations27 full = collide_cumulant_full(c.f, c.rho, c.u, 1.0f, false);
    expect_populations_near(full, collide_cumulant_reduced(c.f, c.rho, c.u, 1.0f), 1e-7f, "PCUM false");
    // With them, κ_xyz relaxes with 16/11 raised by the limiter.
    Populations27 k{};
    for (int q = 0; q < 27; ++q) k[d3q27_lattice_index(q)] = c.f[q];
    cm_forward(k, c.u);
    const Populations27 kept = collide_cumulant_full(c.f, c.rho, c.u, 1.0f, true);
    Populations27 after{};
    for (int q = 0; q < 27; ++q) after[d3q27_lattice_index(q)] = kept[q];
    cm_forward(after, c.u);
    // At tau 1 the rate ω is 1, which gives 16/11. Slot 13 is the xyz moment, and at third order
    // central moment and cumulant are the same, so it can be compared directly.
    EXPECT_NEAR(after[13], limited_relax(k[13], 16.0f / 11.0f, c.rho), 1e-6f);
}

TEST(D3q27Reference, HrrStressFromGradientAndBulkRate) {
    std::mt19937 rng(9);
    const Cell c = random_cell(rng);
    Gradient3 g{};
    g[0][0] = 0.01f;
    g[1][0] = 0.02f;
    // σ = 0: the populations' own stress does not enter.
    HrrInputs a = hrr_inputs(c, 0.0f, g);
    // Only the stress differs between a and b, so a tolerance of 0 shows that sigma 0 ignores it.
    // A tau of 1.3 keeps the factor 1 − 1/tau away from 0, where any stress would vanish.
    HrrInputs b = a;
    b.stress.diag = {0.5f, -0.2f, 0.1f};
    b.stress.cross = {0.3f, 0.0f, -0.1f};
    expect_populations_near(collide_hrr(c.f, c.rho, c.u, 1.3f, a), collide_hrr(c.f, c.rho, c.u, 1.3f, b), 0.0f, "sigma 0");
    // τ = 2 without the bulk rate 1: the trace of the stress is halved; with it, dropped.
    HrrInputs trace = hrr_inputs(c, 1.0f);
    trace.stress.diag = {0.012f, 0.003f, -0.006f};
    trace.stress.cross = {0.004f, -0.002f, 0.001f};
    const float t0 = trace.stress.diag[0] + trace.stress.diag[1] + trace.stress.diag[2];
    trace.bulk_to_equilibrium = false;
    // At tau 2 the factor 1 − 1/tau is one half: the trace 0.012 + 0.003 − 0.006 = 0.009 comes
    // back as 0.0045. Collision keeps ρ and u, so the values from before it can serve to measure
    // the stress after it.
    StressMoments out = pi_neq_raw(collide_hrr(c.f, c.rho, c.u, 2.0f, trace), c.rho, c.u);
    EXPECT_NEAR(out.diag[0] + out.diag[1] + out.diag[2], 0.5f * t0, 1e-6f);
    EXPECT_NEAR(out.diag[0] - out.diag[1], 0.5f * (trace.stress.diag[0] - trace.stress.diag[1]), 1e-6f);
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(out.cross[p], 0.5f * trace.stress.cross[p], 1e-6f) << p;
    trace.bulk_to_equilibrium = true;
    out = pi_neq_raw(collide_hrr(c.f, c.rho, c.u, 2.0f, trace), c.rho, c.u);
    EXPECT_NEAR(out.diag[0] + out.diag[1] + out.diag[2], 0.0f, 1e-6f);
}

}  // namespace
}  // namespace kestrum
