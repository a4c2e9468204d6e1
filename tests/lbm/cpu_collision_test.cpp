/*
 * Checks the Fast R2 and Mid s5e collisions on single cells of 19 populations, with no grid and no
 * streaming. The inputs are mostly equilibria, some pushed off by a stress that keeps density and
 * momentum. Results are held against a double-precision reference or against properties such as
 * conserved moments, shear relaxation and refused inputs. A successful collision returns the new
 * populations at indices 0 to 18 and the relaxation time τ it used at index 19.
 */
#include "lbm/cpu_collision.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

D3q19Populations perturbed_equilibrium() {
    auto f = d3q19_equilibrium(1.02f, {0.04f, -0.01f, 0.02f});
    // A shear perturbation that keeps density and momentum: move mass between
    // the xy diagonals (7, 8) and (9, 10).
    f[7] += 0.002f;
    f[8] += 0.002f;
    // Equal changes to both ends of a diagonal cancel in the momentum, and the four changes sum to
    // zero mass. Taking from this diagonal shifts pxy the same way as adding to the other, so pxy
    // moves by 4 * 0.002 = 0.008 in size while pxx and pyy stay put.
    f[9] -= 0.002f;
    f[10] -= 0.002f;
    return f;
}

// An equilibrium moved off by a stress of every kind (all three normal stresses with a
// trace, and all three shears), with density and momentum kept: each pair of opposite
// directions gains or loses the same amount.
D3q19Populations general_stress() {
    auto f = d3q19_equilibrium(1.03f, {0.05f, -0.02f, 0.03f});
    // Entry 0 is a placeholder: pair k covers directions 2k - 1 and 2k, so k = 4 changes 7 and 8.
    const float pair_change[10] = {0.0f, 0.003f, -0.001f, 0.002f, 0.0015f, -0.002f, 0.001f, 0.0025f, -0.0012f, 0.0008f};
    for (int k = 1; k <= 9; ++k) {
        f[2 * k - 1] += pair_change[k];
        f[2 * k] += pair_change[k];
    }
    // The pairs add 2 * 0.0066 = 0.0132 of mass in total. The rest population gives it back, as it
    // carries neither momentum nor stress.
    f[0] -= 2.0f * (0.003f - 0.001f + 0.002f + 0.0015f - 0.002f + 0.001f + 0.0025f - 0.0012f + 0.0008f);
    return f;
}

// Both collisions written out in double precision, term by term as the method
// defines them: moments, Smagorinsky τ, traceless shear, regularised second-order
// part and (Mid) the regularised third-order part.
struct ReferencePost {
    std::array<double, 19> f{};
    double tau = 0.0;
};

// face_scale and third_order have an effect only when mid is true.
ReferencePost reference_collision(const D3q19Populations& f, double tau0, bool mid, double face_scale,
                                  bool third_order) {
    // One rest, six axis and twelve diagonal weights, in the order of D3q19Directions: 1/3 + 6/18
    // + 12/36 = 1.
    const double w[19] = {1.0 / 3,  1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18,
                          1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36,
                          1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36};
    const auto e = [](int q, int a) { return double(D3q19Directions::vectors[q][a]); };
    double rho = 0.0, j[3] = {}, p[3][3] = {};
    for (int q = 0; q < 19; ++q) {
        rho += f[q];
        for (int a = 0; a < 3; ++a) {
            j[a] += f[q] * e(q, a);
            for (int b = 0; b < 3; ++b) p[a][b] += f[q] * e(q, a) * e(q, b);
        }
    }
    const double u[3] = {j[0] / rho, j[1] / rho, j[2] / rho};
    double neq[3][3];
    // Subtracts the equilibrium momentum flux, ρ u u plus the pressure ρ/3 on the diagonal, so an
    // equilibrium input leaves zero.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) neq[a][b] = p[a][b] - rho * u[a] * u[b] - (a == b ? rho / 3.0 : 0.0);
    double norm2 = 0.0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) norm2 += neq[a][b] * neq[a][b];
    const double n = std::sqrt(2.0 * norm2) / rho;
    // This is the Smagorinsky constant, not the speed of sound. It enters τ squared, so a face
    // scale of 2 makes the stress term four times larger.
    const double cs = 0.18 * (mid ? face_scale : 1.0);
    ReferencePost out;
    // The eddy viscosity depends on the strain rate, which itself depends on τ. This is the
    // positive root of τ² - τ₀τ - 4.5 cs² n = 0, so no iteration is needed, and zero stress gives
    // back τ₀.
    out.tau = 0.5 * (tau0 + std::sqrt(18.0 * cs * cs * n + tau0 * tau0));
    // Already a third of the trace, ready to subtract from each diagonal entry. The norm above is
    // taken before this, so τ still sees the isotropic part although the populations lose it.
    const double trace = (neq[0][0] + neq[1][1] + neq[2][2]) / 3.0;
    double pi[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pi[a][b] = neq[a][b] - (a == b ? trace : 0.0);
    // The share of the non-equilibrium part that survives. It is negative for τ below 1: τ = 0.8
    // gives -0.25.
    const double r = 1.0 - 1.0 / out.tau;
    // Regularised third-order coefficient with axis a twice and axis b once.
    const auto a3 = [&](int a, int b) {
        // The first term is the equilibrium part; the r term is rebuilt from the velocity and the
        // traceless stress, not measured from the populations.
        return rho * u[a] * u[a] * u[b] + r * (2.0 * u[a] * pi[a][b] + u[b] * pi[a][a]);
    };
    for (int q = 0; q < 19; ++q) {
        double eu = 0.0, uu = 0.0;
        for (int a = 0; a < 3; ++a) {
            eu += e(q, a) * u[a];
            uu += u[a] * u[a];
        }
        const double feq = w[q] * rho * (1.0 + 3.0 * eu + 4.5 * eu * eu - 1.5 * uu);
        double second = 0.0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) second += ((e(q, a) * e(q, b)) - (a == b ? 1.0 / 3.0 : 0.0)) * pi[a][b];
        double third = 0.0;
        if (mid && third_order) {
            // The coefficients a_zzx, a_xxy, a_yyz and a_yyx, a_zzy, a_xxz in their
            // symmetric (13.5) and antisymmetric (4.5) combinations.
            const double first[3] = {a3(2, 0), a3(0, 1), a3(1, 2)};
            const double second_c[3] = {a3(1, 0), a3(2, 1), a3(0, 2)};
            const double sq[3] = {e(q, 0) * e(q, 0), e(q, 1) * e(q, 1), e(q, 2) * e(q, 2)};
            const double zxy[3] = {sq[2], sq[0], sq[1]};
            const double yzx[3] = {sq[1], sq[2], sq[0]};
            for (int a = 0; a < 3; ++a) {
                // For direction (1, 1, 0) and a = 0 the bracket is 0 + 1 - 2/3 = 1/3, so this line
                // gives 4.5 (a_zzx + a_yyx). The next gives -4.5 (a_zzx - a_yyx), and together
                // they leave 9 a_yyx.
                third += e(q, a) * (zxy[a] + yzx[a] - 2.0 / 3.0) * 13.5 * (first[a] + second_c[a]);
                third += e(q, a) * (zxy[a] - yzx[a]) * 4.5 * (first[a] - second_c[a]);
            }
        }
        out.f[std::size_t(q)] = feq + w[q] * (4.5 * r * second + third);
    }
    return out;
}

void expect_matches_reference(const CollisionPost& post, const ReferencePost& ref, const char* what) {
    for (int q = 0; q < 19; ++q) EXPECT_NEAR(post[q], ref.f[std::size_t(q)], 2e-6) << what << ", direction " << q;
    EXPECT_NEAR(post[19], ref.tau, 2e-6) << what << ", tau";
}

TEST(CollisionReference, FastR2MatchesTheMethodUnderAGeneralStress) {
    const auto f = general_stress();
    for (const float tau0 : {0.503f, 0.6f, 0.9f}) {
        const auto post = cpu_fast_r2_collide(f, tau0, std::nullopt);
        ASSERT_TRUE(post) << post.error();
        expect_matches_reference(*post, reference_collision(f, tau0, false, 1.0, false), "Fast R2");
    }
}

TEST(CollisionReference, MidS5eMatchesTheMethodUnderAGeneralStress) {
    const auto f = general_stress();
    for (const float scale : {1.0f, 1.7f, 2.0f})
        for (const bool third : {false, true}) {
            const auto post = cpu_mid_s5e_collide(f, 0.52f, scale, false, 0.0f, third);
            ASSERT_TRUE(post) << post.error();
            expect_matches_reference(*post, reference_collision(f, 0.52f, true, scale, third),
                                     third ? "Mid s5e, third order" : "Mid s5e");
        }
}

// Drops τ so that the moments cover the populations alone. The post state must have a valid
// density, because the result is dereferenced unchecked.
D3q19Moments moments_of(const CollisionPost& post) {
    D3q19Populations f{};
    std::copy_n(post.begin(), 19, f.begin());
    return *d3q19_moments(f);
}

TEST(FastR2Collision, EquilibriumPassesUnchanged) {
    const auto feq = d3q19_equilibrium(1.0f, {0.0f, 0.0f, 0.0f});
    auto post = cpu_fast_r2_collide(feq, 0.6f, std::nullopt);
    ASSERT_TRUE(post) << post.error();
    for (int q = 0; q < 19; ++q) EXPECT_NEAR((*post)[q], feq[q], 1e-7f) << q;
    EXPECT_FLOAT_EQ((*post)[19], 0.6f);

    const auto moving = d3q19_equilibrium(1.1f, {0.05f, 0.02f, -0.03f});
    auto post2 = cpu_fast_r2_collide(moving, 0.52f, std::nullopt);
    ASSERT_TRUE(post2);
    for (int q = 0; q < 19; ++q) EXPECT_NEAR((*post2)[q], moving[q], 2e-7f) << q;
    EXPECT_NEAR((*post2)[19], 0.52f, 1e-6f);
}

TEST(FastR2Collision, ConservesMassAndMomentumAndRelaxesShear) {
    const auto f = perturbed_equilibrium();
    const auto before = *d3q19_moments(f);
    auto post = cpu_fast_r2_collide(f, 0.8f, std::nullopt);
    ASSERT_TRUE(post);
    const auto after = moments_of(*post);
    EXPECT_NEAR(after.density, before.density, 1e-6f);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(after.velocity[a], before.velocity[a], 1e-6f);
    // The non-equilibrium shear stress shrinks by (1 − 1/τ) with τ above τ₀.
    const float tau = (*post)[19];
    // The stress raises τ to about 0.803, so the factor below is about -0.25: the shear flips its
    // sign as it shrinks.
    EXPECT_GT(tau, 0.8f);
    const float neq_before = before.pxy - before.density * before.velocity[0] * before.velocity[1];
    const float neq_after = after.pxy - after.density * after.velocity[0] * after.velocity[1];
    EXPECT_NEAR(neq_after, (1.0f - 1.0f / tau) * neq_before, 1e-6f);
}

TEST(FastR2Collision, GradientBlendUsesFifteenPercent) {
    const auto f = perturbed_equilibrium();
    VelocityGradient g{};
    g[0][1] = 0.01f;  // ∂u_y/∂x
    g[1][0] = 0.01f;  // ∂u_x/∂y
    auto plain = cpu_fast_r2_collide(f, 0.8f, std::nullopt);
    auto blended = cpu_fast_r2_collide(f, 0.8f, g);
    ASSERT_TRUE(plain && blended);
    EXPECT_EQ((*plain)[19], (*blended)[19]);  // τ comes from the measured stress only
    const float tau = (*plain)[19];
    const auto m = *d3q19_moments(f);
    const float neq = m.pxy - m.density * m.velocity[0] * m.velocity[1];
    // Turns a velocity gradient into the shear stress it implies, -ρτ/3 (∂u_y/∂x + ∂u_x/∂y). The
    // 0.02 below is the sum of the two 0.01 entries.
    const float k = -m.density * tau / 3.0f;
    const float mixed = 0.85f * neq + 0.15f * k * 0.02f;
    const auto after = moments_of(*blended);
    EXPECT_NEAR(after.pxy - after.density * after.velocity[0] * after.velocity[1],
                (1.0f - 1.0f / tau) * mixed, 1e-6f);
}

TEST(FastR2Collision, RefusesBadInputs) {
    const auto feq = d3q19_equilibrium(1.0f, {});
    const std::string invalid = "Invalid Fast R2 populations, molecular tau or gradient";
    // A τ of 0.5 means zero viscosity, and the limit itself is refused.
    EXPECT_EQ(cpu_fast_r2_collide(feq, 0.5f, std::nullopt).error(), invalid);
    EXPECT_EQ(cpu_fast_r2_collide(feq, std::nanf(""), std::nullopt).error(), invalid);
    auto bad = feq;
    bad[4] = INFINITY;
    EXPECT_EQ(cpu_fast_r2_collide(bad, 0.6f, std::nullopt).error(), invalid);
    VelocityGradient g{};
    g[2][2] = NAN;
    EXPECT_EQ(cpu_fast_r2_collide(feq, 0.6f, g).error(), invalid);
    // Zeros are finite and pass the input check, so the density check refuses them with its own
    // message.
    D3q19Populations zeros{};
    EXPECT_EQ(cpu_fast_r2_collide(zeros, 0.6f, std::nullopt).error(),
              "D3Q19 collision requires positive finite density");
    auto huge = feq;
    // Each value fits in a float, but their sum of 6e38 overflows to infinity.
    huge[7] = 3e38f;
    huge[8] = 3e38f;
    EXPECT_FALSE(cpu_fast_r2_collide(huge, 0.6f, std::nullopt));
}

TEST(MidS5eCollision, FaceScaleRangeAndEquilibrium) {
    const auto feq = d3q19_equilibrium(1.0f, {0.03f, 0.0f, 0.01f});
    const std::string invalid = "Invalid Mid s5e populations or collision settings";
    EXPECT_EQ(cpu_mid_s5e_collide(feq, 0.6f, 0.99f, false, 0.0f, true).error(), invalid);
    EXPECT_EQ(cpu_mid_s5e_collide(feq, 0.6f, 2.01f, false, 0.0f, true).error(), invalid);
    EXPECT_EQ(cpu_mid_s5e_collide(feq, 0.6f, 1.5f, true, NAN, true).error(), invalid);
    // The eddy floor is checked only when its switch is on, so a NaN passes here. The face scale
    // limits 1 and 2 are themselves accepted, as the loop below shows.
    EXPECT_TRUE(cpu_mid_s5e_collide(feq, 0.6f, 1.5f, false, NAN, true));
    for (float s : {1.0f, 2.0f}) {
        auto post = cpu_mid_s5e_collide(feq, 0.6f, s, false, 0.0f, false);
        ASSERT_TRUE(post) << s;
        for (int q = 0; q < 19; ++q) EXPECT_NEAR((*post)[q], feq[q], 2e-7f);
        EXPECT_NEAR((*post)[19], 0.6f, 1e-6f);
    }
}

TEST(MidS5eCollision, EddyFloorRaisesTau) {
    const auto f = perturbed_equilibrium();
    auto post = cpu_mid_s5e_collide(f, 0.6f, 1.0f, true, 0.1f, false);
    ASSERT_TRUE(post);
    // A floor viscosity of 0.1 sets τ to 0.6 + 0.3 = 0.9. The stress alone gives only about 0.604,
    // and it is not added on top.
    EXPECT_FLOAT_EQ((*post)[19], 0.6f + 3.0f * 0.1f);
    auto no_floor = cpu_mid_s5e_collide(f, 0.6f, 1.0f, true, 0.0f, false);
    ASSERT_TRUE(no_floor);
    EXPECT_GT((*no_floor)[19], 0.6f);
    EXPECT_LT((*no_floor)[19], 0.9f);
}

TEST(MidS5eCollision, ThirdOrderTermsKeepConservedMoments) {
    const auto f = perturbed_equilibrium();
    const auto before = *d3q19_moments(f);
    auto with = cpu_mid_s5e_collide(f, 0.7f, 1.3f, false, 0.0f, true);
    auto without = cpu_mid_s5e_collide(f, 0.7f, 1.3f, false, 0.0f, false);
    ASSERT_TRUE(with && without);
    for (const auto* post : {&*with, &*without}) {
        const auto after = moments_of(*post);
        EXPECT_NEAR(after.density, before.density, 1e-6f);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(after.velocity[a], before.velocity[a], 1e-6f);
    }
    const auto m_with = moments_of(*with), m_without = moments_of(*without);
    EXPECT_NEAR(m_with.pxy, m_without.pxy, 1e-6f);
    EXPECT_NEAR(m_with.pxx, m_without.pxx, 1e-6f);
    // The third-order terms change the odd populations, not the second moments.
    bool differs = false;
    for (int q = 0; q < 19; ++q) differs = differs || (*with)[q] != (*without)[q];
    EXPECT_TRUE(differs);
    // Fast and Mid agree on the second-order part at face scale 1 without extras.
    auto fast = cpu_fast_r2_collide(f, 0.7f, std::nullopt);
    auto mid = cpu_mid_s5e_collide(f, 0.7f, 1.0f, false, 0.0f, false);
    ASSERT_TRUE(fast && mid);
    // Index 19 is included, so τ must agree as well.
    for (int q = 0; q < 20; ++q) EXPECT_NEAR((*fast)[q], (*mid)[q], 1e-7f) << q;
}

}  // namespace
}  // namespace kestrum
