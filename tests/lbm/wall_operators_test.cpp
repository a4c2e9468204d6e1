#include <cmath>

#include <gtest/gtest.h>

#include "lbm/wall_cell.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t bit(int q) { return 1u << q; }

D3q19Populations half_distances() {
    D3q19Populations d;
    d.fill(0.5f);
    return d;
}

std::uint32_t normal_word(int nx, int ny, int nz, int w) {
    const auto b = [](int v) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(v)); };
    return b(nx) | (b(ny) << 8) | (b(nz) << 16) | (b(w) << 24);
}

TEST(WallCorrection, ZeroVelocityAddsNothing) {
    const auto f = d3q19_equilibrium(1.0f, {0.02f, 0.0f, 0.0f});
    auto r = cpu_d3q19_wall(f, half_distances(), bit(3) | bit(7), {0, 0, 0}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->populations, f);
    EXPECT_EQ(r->drive, 0.0f);
    EXPECT_EQ(r->impulse, (Vec3f{0, 0, 0}));
}

TEST(WallCorrection, MidAddsSixWeightTimesWallSpeed) {
    const auto f = d3q19_equilibrium(1.0f, {});
    auto d = half_distances();
    d[7] = 0.8f;
    const Vec3f v{0.1f, 0.0f, 0.0f};
    auto r = cpu_d3q19_wall(f, d, bit(1) | bit(7), v, true);
    ASSERT_TRUE(r);
    const float d1 = (1.0f / 3.0f) * 0.1f * 1.0f;          // factor 1/(2·0.5)
    const float d7 = (1.0f / 6.0f) * 0.1f / (2.0f * 0.8f);  // factor 1/(2·0.8)
    EXPECT_FLOAT_EQ(r->populations[1], f[1] + d1);
    EXPECT_FLOAT_EQ(r->populations[7], f[7] + d7);
    EXPECT_FLOAT_EQ(r->impulse[0], -(d1 + d7));
    EXPECT_FLOAT_EQ(r->impulse[1], -d7);
    EXPECT_FLOAT_EQ(r->drive, 1.0f / 3.0f + (1.0f / 6.0f) / 1.6f);
}

TEST(WallCorrection, FastCapsDriveAndRemovesInjectedMass) {
    const auto f = d3q19_equilibrium(1.0f, {});
    const Vec3f v{0.1f, 0.0f, 0.0f};
    const std::uint32_t links = bit(1) | bit(7) | bit(9) | bit(11);
    auto r = cpu_d3q19_wall(f, half_distances(), links, v, false);
    ASSERT_TRUE(r);
    // drive = 1/3 + 3 · 1/6 · (1/0.1·0.1)² = 5/6: the increments are scaled by 1 − (1/3)/(5/6).
    EXPECT_FLOAT_EQ(r->drive, 1.0f / 3.0f + 0.5f);
    float mass = 0.0f;
    for (int q = 0; q < 19; ++q) mass += r->populations[q] - f[q];
    EXPECT_NEAR(mass, 0.0f, 1e-8f);
    // After both steps the kept share of the x increments is 0.4 minus the mass removal.
    const float scale = 1.0f - 0.33333334f / r->drive;
    const float inj = (1.0f - scale) * (0.1f / 3.0f + 3.0f * 0.1f / 6.0f);
    const float wsum = 1.0f / 18.0f + 3.0f / 36.0f;
    EXPECT_NEAR(r->populations[1] - f[1], (1.0f - scale) * 0.1f / 3.0f - inj / 18.0f / wsum, 1e-7f);
}

TEST(WallCorrection, RefusesBadInput) {
    const auto f = d3q19_equilibrium(1.0f, {});
    auto d = half_distances();
    d[3] = 0.0005f;
    EXPECT_EQ(cpu_d3q19_wall(f, d, bit(3), {0.1f, 0, 0}, false).error(), "Invalid D3Q19 wall input");
    EXPECT_TRUE(cpu_d3q19_wall(f, d, bit(4), {0.1f, 0, 0}, false));  // unlinked distance ignored
    EXPECT_EQ(cpu_d3q19_wall(f, half_distances(), bit(0), {}, false).error(), "Invalid D3Q19 wall input");
    EXPECT_EQ(cpu_d3q19_wall(f, half_distances(), bit(19), {}, false).error(), "Invalid D3Q19 wall input");
    EXPECT_EQ(cpu_d3q19_wall(f, half_distances(), bit(3), {NAN, 0, 0}, false).error(),
              "Invalid D3Q19 wall input");
    EXPECT_EQ(cpu_d3q19_wall(f, half_distances(), bit(3), {3e38f, 3e38f, 0}, false).error(),
              "D3Q19 wall velocity overflow");
}

TEST(WheelVelocity, RigidRotationNearTheWheel) {
    ModelWheel wheel{{10, 5, 4}, 3.0f, {0, 0, 0.1f}, 1.0f};
    auto v = wheel_wall_velocity(10, 8, 4, std::span(&wheel, 1), true);
    ASSERT_TRUE(v && *v);
    EXPECT_FLOAT_EQ((**v)[0], -0.3f);  // ω × r with r = (0, 3, 0)
    EXPECT_FLOAT_EQ((**v)[1], 0.0f);
    // Beyond radius + 1.5 or half width + 1.5: no velocity.
    EXPECT_FALSE(*wheel_wall_velocity(10, 10, 4, std::span(&wheel, 1), true));
    EXPECT_FALSE(*wheel_wall_velocity(10, 8, 7, std::span(&wheel, 1), true));
    // Near the floor no wheel velocity is given.
    EXPECT_FALSE(*wheel_wall_velocity(10, 2, 4, std::span(&wheel, 1), true));
    EXPECT_TRUE(*wheel_wall_velocity(10, 2, 4, std::span(&wheel, 1), false));
}

TEST(WheelVelocity, RefusesTooManyOrBadWheels) {
    std::vector<ModelWheel> nine(9, ModelWheel{{0, 0, 0}, 1.0f, {0, 0, 0.1f}, 1.0f});
    EXPECT_EQ(wheel_wall_velocity(0, 5, 0, nine, true).error(), WallForceError::InvalidInput);
    ModelWheel flat{{0, 0, 0}, 0.0f, {0, 0, 0.1f}, 1.0f};
    EXPECT_FALSE(wheel_wall_velocity(0, 5, 0, std::span(&flat, 1), true));
    ModelWheel still{{0, 5, 0}, 2.0f, {0, 0, 0}, 1.0f};
    EXPECT_FALSE(*wheel_wall_velocity(0, 5, 0, std::span(&still, 1), true));
}

TEST(WallTangent, ProjectsOnTheWall) {
    const Vec3f v{0.1f, 0.2f, 0.0f};
    const std::uint32_t up = normal_word(0, 127, 0, 0);
    auto t = cpu_wall_tangent(v, up);
    ASSERT_TRUE(t);
    EXPECT_NEAR((*t)[0], 0.1f, 1e-7f);
    EXPECT_NEAR((*t)[1], 0.0f, 1e-7f);
    auto normal_only = cpu_wall_tangent(v, normal_word(0, 127, 0, 127));
    EXPECT_NEAR((*normal_only)[1], 0.2f, 1e-7f);
    EXPECT_NEAR((*normal_only)[0], 0.0f, 1e-7f);
    // Without a usable normal: the wall tangent is zero, the wheel tangent keeps v.
    EXPECT_EQ(*cpu_wall_tangent(v, normal_word(0, 40, 0, 0)), (Vec3f{0, 0, 0}));
    EXPECT_EQ(*cpu_wheel_tangent(v, normal_word(0, 40, 0, 0)), v);
    EXPECT_FALSE(cpu_wall_tangent({NAN, 0, 0}, up));
    // Byte −128 decodes to −1, not below.
    EXPECT_EQ(decode_normal_word(normal_word(-128, 0, 0, 0))[0], -1.0f);
}

TEST(FilteredVelocity, WeightsNeighboursAndMirrorsAtSymmetry) {
    const GridDims dims{3, 3, 2};
    std::vector<PackedField> fields(18, *pack_macro_field(0.0f, 0.0f, 0.0f, 1.0f));
    std::vector<std::uint8_t> solid(18, 0);
    fields[4] = *pack_macro_field(0.5f, 0.0f, 0.25f, 1.0f);  // centre of the z = 0 plane
    // Cell (1,1,0) with symmetry: the z = −1 layer mirrors z = 0 with u_z negated, so
    // the z velocities cancel and u_x is weighted 8 + 4 of the total.
    auto sym = cpu_filtered_velocity(dims, 1, 1, 0, fields, solid, true);
    ASSERT_TRUE(sym);
    // Layers dz = −1 (mirrored z = 0), 0 and +1, nine cells each.
    const float w_layer_mid = 8 + 4 * 4 + 4 * 2;      // dz = 0: centre 8, edges 4, corners 2
    const float w_layer_side = 4 + 4 * 2 + 4 * 1;     // dz = ±1
    const float w_sum = w_layer_mid + 2 * w_layer_side;
    EXPECT_NEAR((*sym)[0], 0.5f * (8 + 4) / w_sum, 1e-6f);
    EXPECT_NEAR((*sym)[2], 0.25f * (8 - 4) / w_sum, 1e-6f);
    auto open = cpu_filtered_velocity(dims, 1, 1, 0, fields, solid, false);
    EXPECT_NEAR((*open)[0], 0.5f * 8 / (w_layer_mid + w_layer_side), 1e-6f);
    // All neighbours solid: the cell's own velocity.
    std::vector<std::uint8_t> all_solid(18, 1);
    EXPECT_EQ((*cpu_filtered_velocity(dims, 1, 1, 0, fields, all_solid, false))[0], 0.5f);
    EXPECT_FALSE(cpu_filtered_velocity(dims, 3, 1, 0, fields, solid, false));
    EXPECT_FALSE(cpu_filtered_velocity(dims, 1, 1, 0, std::span(fields).first(17), solid, false));
}

TEST(ProjectedWallDistance, NearestSolidAlongTheNormal) {
    std::array<float, 27> fractions;
    fractions.fill(0.5f);
    const std::uint32_t up = normal_word(0, 127, 0, 0);
    EXPECT_EQ(*cpu_projected_wall_distance(up, 0, fractions), 0.5f);
    // Solid below (direction 4, e = (0,−1,0), p = −1): fraction of direction 3 is used.
    fractions[3] = 0.01f;
    EXPECT_FLOAT_EQ(*cpu_projected_wall_distance(up, bit(4), fractions), 0.05f);
    fractions[3] = 0.6f;
    EXPECT_FLOAT_EQ(*cpu_projected_wall_distance(up, bit(4), fractions), 0.6f);
    EXPECT_EQ(*cpu_projected_wall_distance(normal_word(10, 0, 0, 0), bit(4), fractions), 0.5f);
    // A normal at 45 degrees to the link: p = -cos 45°, so the distance is the
    // fraction times cos 45°; a link at p = -0.2 (bit 1 against this normal) is no candidate.
    const std::uint32_t tilted = normal_word(0, 127, 127, 0);
    EXPECT_NEAR(*cpu_projected_wall_distance(tilted, bit(4), fractions), 0.6f * std::sqrt(0.5f), 1e-6f);
    const std::uint32_t mostly_up = normal_word(-25, 122, 0, 0);  // e_1 . n = -0.2
    EXPECT_EQ(*cpu_projected_wall_distance(mostly_up, bit(1), fractions), 0.5f);
    fractions[3] = 1.5f;
    EXPECT_FALSE(cpu_projected_wall_distance(up, bit(4), fractions));
    EXPECT_FALSE(cpu_projected_wall_distance(up, bit(27), fractions));
}

TEST(WallLaws, CapAndDamping) {
    // Fast law caps the length at 1.5 U.
    const Vec3f t{0.3f, 0.0f, 0.0f};
    auto fast = cpu_model_wall_velocity(t, 1e-6f, 0.1f, 0.5f);
    ASSERT_TRUE(fast);
    EXPECT_LE(std::hypot((*fast)[0], (*fast)[1]), 0.15f + 1e-7f);
    // Laminar Fast branch: s = 3ν/y.
    auto laminar = cpu_model_wall_velocity({0.01f, 0, 0}, 0.01f, 1.0f, 0.5f);
    EXPECT_NEAR((*laminar)[0], 0.01f * (1.0f - 3.0f * 0.01f / 0.5f), 1e-8f);
    EXPECT_EQ(*cpu_model_wall_velocity({1e-10f, 0, 0}, 0.01f, 1.0f, 0.5f), (Vec3f{0, 0, 0}));
    // Log law of Mid: t cap (1 − y u_τ²/ν/S).
    const float s = 0.05f, nu = 0.01f, y = 0.5f;
    const float ut = wall_friction_velocity(s, y, nu);
    auto mid = cpu_log_wall_velocity({0, 0, s}, nu, 1.0f, y);
    EXPECT_NEAR((*mid)[2], s * std::max(0.0f, 1.0f - y * ut * ut / nu / s), 1e-8f);
    // In the log region (y S / nu = 121.5 puts y+ at its floor of 11) the Mid law keeps
    // a small part of the capped tangent: cap = 1.5 U / S = 0.75, A = y u_tau^2 / (nu S)
    // with u_tau = S / (2.439 ln 11 + 5.2).
    {
        const float speed = 0.1f, y_log = 0.6f, nu_log = y_log * speed / 121.5f;
        const double u_tau = 0.1 / (2.439 * std::log(11.0) + 5.2);
        const double a = 0.6 * u_tau * u_tau / (0.6 * 0.1 / 121.5) / 0.1;
        auto log_region = cpu_log_wall_velocity({0, speed, 0}, nu_log, 0.05f, y_log);
        ASSERT_TRUE(log_region);
        EXPECT_NEAR((*log_region)[1], 0.1 * 0.75 * (1.0 - a), 2e-6);
        EXPECT_GT((*log_region)[1], 1e-4f);
    }
    for (auto law : {cpu_log_wall_velocity, cpu_model_wall_velocity}) {
        EXPECT_FALSE(law(t, -1.0f, 0.1f, 0.5f));
        EXPECT_FALSE(law(t, 0.01f, -0.1f, 0.5f));
        EXPECT_FALSE(law(t, 0.01f, 0.1f, 0.0f));
        EXPECT_FALSE(law({INFINITY, 0, 0}, 0.01f, 0.1f, 0.5f));
    }
}

}  // namespace
}  // namespace kestrum
