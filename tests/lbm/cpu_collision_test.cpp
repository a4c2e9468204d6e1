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
    f[9] -= 0.002f;
    f[10] -= 0.002f;
    return f;
}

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
    const float k = -m.density * tau / 3.0f;
    const float mixed = 0.85f * neq + 0.15f * k * 0.02f;
    const auto after = moments_of(*blended);
    EXPECT_NEAR(after.pxy - after.density * after.velocity[0] * after.velocity[1],
                (1.0f - 1.0f / tau) * mixed, 1e-6f);
}

TEST(FastR2Collision, RefusesBadInputs) {
    const auto feq = d3q19_equilibrium(1.0f, {});
    const std::string invalid = "Invalid Fast R2 populations, molecular tau or gradient";
    EXPECT_EQ(cpu_fast_r2_collide(feq, 0.5f, std::nullopt).error(), invalid);
    EXPECT_EQ(cpu_fast_r2_collide(feq, std::nanf(""), std::nullopt).error(), invalid);
    auto bad = feq;
    bad[4] = INFINITY;
    EXPECT_EQ(cpu_fast_r2_collide(bad, 0.6f, std::nullopt).error(), invalid);
    VelocityGradient g{};
    g[2][2] = NAN;
    EXPECT_EQ(cpu_fast_r2_collide(feq, 0.6f, g).error(), invalid);
    D3q19Populations zeros{};
    EXPECT_EQ(cpu_fast_r2_collide(zeros, 0.6f, std::nullopt).error(),
              "D3Q19 collision requires positive finite density");
    auto huge = feq;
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
    for (int q = 0; q < 20; ++q) EXPECT_NEAR((*fast)[q], (*mid)[q], 1e-7f) << q;
}

}  // namespace
}  // namespace kestrum
