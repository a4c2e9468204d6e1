// The wall step's CPU reference against hand values: the wall laws, the LES length factor, WALE,
// the relaxation-time block, the link, floor and symmetry rules and the non-equilibrium
// correction. The GPU kernel is checked against this reference elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/lattice_directions.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum {
namespace {

// ---- Wall laws ------------------------------------------------------------------------------------

double spalding_f(double up, double yp) {
    const double k = std::min(0.41 * up, 30.0);
    return up + 0.11787 * (std::exp(k) - 1 - k - k * k / 2 - k * k * k / 6) - yp;
}

TEST(PreciseWallLaws, LaminarBelowElevenAndTheLogLawAbove) {
    // ν 0.02/3, s 1e-4, y 0.5: y+ of the laminar value is 0.087, so the laminar value stands.
    const float nu = 0.02f / 3.0f;
    EXPECT_FLOAT_EQ(precise_utau(1e-4f, 0.5f, nu, false), std::sqrt(nu * 1e-4f / 0.5f));
    // ν 1e-5, s 0.05, y 0.5: laminar y+ 50, so the log law s/t = 2.439 ln(y t/ν) + 5.2 holds.
    const float t = precise_utau(0.05f, 0.5f, 1e-5f, false);
    EXPECT_NEAR(0.05 / t, 2.439 * std::log(0.5 * t / 1e-5) + 5.2, 1e-3 * (0.05 / t));
    // u+ of the log law lies below y+, so the friction velocity lies above the laminar one.
    EXPECT_GT(t, std::sqrt(1e-5f * 0.05f / 0.5f));
}

TEST(PreciseWallLaws, SpaldingSolvesItsLaw) {
    struct Case {
        float s, y, nu;
    };
    for (const Case& k : {Case{0.05f, 0.5f, 1e-5f}, Case{0.02f, 2.5f, 2e-4f}, Case{1e-3f, 0.5f, 0.01f}}) {
        const double t = precise_utau_spalding(k.s, k.y, k.nu);
        const double yp = k.y * t / k.nu;
        EXPECT_NEAR(spalding_f(k.s / t, yp), 0.0, 1e-4 * std::max(yp, 1.0)) << k.s;
        EXPECT_EQ(precise_utau(k.s, k.y, k.nu, true), float(t));
    }
    // Deep in the sublayer u+ = y+: the laminar friction velocity.
    EXPECT_NEAR(precise_utau_spalding(1e-4f, 0.5f, 0.01f), std::sqrt(0.01 * 1e-4 / 0.5), 1e-3 * std::sqrt(0.01 * 1e-4 / 0.5));
}

// ---- Eddy viscosity -------------------------------------------------------------------------------

TEST(PreciseEddyViscosity, LesScaleAtTheEdgesOfAChildLevel) {
    PreciseParams child = test::default_wall_params({60, 60, 60});
    child.plo[3] = 1.0f;
    struct Case {
        Cell3 c;
        float expected;
    };
    for (const Case& k : {Case{{0, 30, 30}, 2.0f}, Case{{1, 30, 30}, 2.0f}, Case{{13, 30, 30}, 1.5f},
                          Case{{25, 30, 30}, 1.0f}, Case{{30, 30, 30}, 1.0f}, Case{{30, 30, 46}, 1.5f},
                          Case{{30, 7, 30}, 1.75f}}) {
        EXPECT_FLOAT_EQ(precise_les_scale(child, k.c, false), k.expected) << k.c[0] << " " << k.c[1] << " " << k.c[2];
        EXPECT_EQ(precise_les_scale(child, k.c, true), 1.0f);
    }
    // A face on the floor is no refinement edge.
    PreciseParams floor_child = child;
    floor_child.phi[3] = 1.0f;
    EXPECT_FLOAT_EQ(precise_les_scale(floor_child, {30, 0, 30}, false), 1.0f);
    EXPECT_FLOAT_EQ(precise_les_scale(child, {30, 0, 30}, false), 2.0f);
    // Level 0.
    EXPECT_EQ(precise_les_scale(test::default_wall_params({60, 60, 60}), {0, 0, 0}, false), 1.0f);
}

TEST(PreciseEddyViscosity, WaleVanishesInPureShearAndFollowsItsFormulaInPureStrain) {
    Gradient3 shear{};
    shear[1][0] = 0.01f;  // ∂u_x/∂y
    EXPECT_LT(precise_wale_nu(shear, 0.5f), 1e-9f);
    const double a = 0.01;
    Gradient3 strain{};
    strain[0][0] = float(a);
    strain[1][1] = float(-a);
    // S:S = 2a², Sd:Sd = (1/9 + 1/9 + 4/9) a⁴.
    const double ss = 2 * a * a, sd = 6.0 / 9.0 * a * a * a * a;
    const double expected = 0.25 * std::pow(sd, 1.5) / (std::pow(ss, 2.5) + std::pow(sd, 1.25));
    EXPECT_NEAR(precise_wale_nu(strain, 0.5f), expected, 1e-4 * expected);
}

struct TauCase {
    const char* name;
    float wale;      // model.x
    float cs;        // model.z
    float sa;        // wall.z
    float child;     // plo.w
    float has_child; // clo.w
    float coarse_cs;
    bool coarse_all;
    StressMoments moments;
    double expected;
};

TEST(PreciseEddyViscosity, RelaxationTimeBlock) {
    const double tm = 0.52;
    const StressMoments none{};
    const StressMoments stress{{0.002f, -0.002f, 0.0f}, {0.001f, 0.0f, 0.0f}};
    // norm = sqrt(2 (|diag|² + 2 |cross|²)) at ρ = 1.
    const double norm = std::sqrt(2 * (8e-6 + 2e-6));
    const auto smag = [&](double cs) { return 0.5 * (tm + std::sqrt(tm * tm + 18 * cs * cs * norm)); };
    const std::vector<TauCase> cases{
        {"zero stress, WALE", 1, 0.05f, 0, 0, 0, 0, false, none, tm},
        {"zero stress, Smagorinsky", 0, 0.05f, 0, 0, 0, 0, false, none, tm},
        {"Smagorinsky", 0, 0.05f, 0, 0, 0, 0, false, stress, smag(0.05)},
        {"Cs zero", 0, 0.0f, 0, 0, 0, 0, false, stress, tm},
        {"WALE floor with Cs = model.z", 1, 0.05f, 0, 0, 0, 0, false, stress, smag(0.05)},
        {"coarse Cs on level 0", 0, 0.05f, 0, 0, 0, 0.2f, false, stress, smag(0.2)},
        {"coarse Cs not on a child", 0, 0.05f, 0, 1, 1, 0.2f, false, stress, smag(0.05)},
        {"coarse Cs on a parent child with COARSE_ALL", 0, 0.05f, 0, 1, 1, 0.2f, true, stress, smag(0.2)},
        {"coarse Cs on a leaf child with COARSE_ALL", 0, 0.05f, 0, 1, 0, 0.2f, true, stress, smag(0.05)},
        {"SA term", 0, 0.0f, 2, 0, 0, 0, false, stress, tm + 3 * 0.03125},
    };
    for (const TauCase& k : cases) {
        test::WallLevelSpec spec;
        PreciseParams p = test::default_wall_params(spec.dims);
        p.model[0] = k.wale;
        p.model[2] = k.cs;
        p.wall[2] = k.sa;
        p.plo[3] = k.child;
        p.clo[3] = k.has_child;
        WallStepLevel level = test::make_wall_level(spec, p);
        // Cell 6: an eddy viscosity of 1/32 in its half of the word.
        level.wlm[3] = 0x2800u;
        WallStepSwitches sw;
        sw.coarse_cs = k.coarse_cs;
        sw.coarse_all = k.coarse_all;
        const TauInputs in{{6, 0, 0}, 6, 1.0f, k.moments, {}};
        EXPECT_NEAR(precise_wall_tau(level, sw, in), k.expected, 1e-6) << k.name;
    }
}

// ---- Boundary rules -------------------------------------------------------------------------------

constexpr int kMinusX = 2;  // e = (-1, 0, 0)

std::uint32_t record(const WallStepLevel& level, const Cell3& c) { return level.mask[level.index(c)] - 2; }

void set_link_byte(WallStepLevel& level, const Cell3& c, int q, std::uint32_t byte) {
    std::uint32_t& w = level.links[7 * record(level, c) + std::uint32_t(q) / 4];
    w = (w & ~(0xffu << (8 * (q % 4)))) | (byte << (8 * (q % 4)));
}

TEST(PreciseWallRules, InterpolatedBounceBackAndItsHalfWayCases) {
    // Cell (3, 2, 1) lies left of the block: its link in direction -x comes from (4, 2, 1).
    const Cell3 c{3, 2, 1};
    WallStepLevel level = test::make_wall_level({}, test::default_wall_params({12, 10, 10}));
    const float own = level.storage.get(0, 1, c);
    const float beyond = level.storage.get(0, 1, {2, 2, 1});
    const float snapshot = level.posts[27 * record(level, c) + kMinusX];
    const WallStepSwitches sw;
    set_link_byte(level, c, kMinusX, 64);  // δ = 64.5/256
    const double d1 = 64.5 / 256;
    EXPECT_NEAR(precise_wall_gather(level, sw, c).f[kMinusX], 2 * d1 * own + (1 - 2 * d1) * beyond, 1e-7);
    set_link_byte(level, c, kMinusX, 192);  // δ = 192.5/256
    const double d2 = 192.5 / 256;
    EXPECT_NEAR(precise_wall_gather(level, sw, c).f[kMinusX], (own + (2 * d2 - 1) * snapshot) / (2 * d2), 1e-7);
    // Half-way bounce-back ignores the snapshot: without smooth fractions, and when the
    // downstream neighbour is solid whatever the record says.
    level.posts[27 * record(level, c) + kMinusX] = std::numeric_limits<float>::quiet_NaN();
    WallStepLevel plain = level;
    plain.params.model[3] = 1.0f;
    EXPECT_EQ(precise_wall_gather(plain, sw, c).f[kMinusX], own);
    level.mask[level.index({2, 2, 1})] = 1;
    EXPECT_EQ(precise_wall_gather(level, sw, c).f[kMinusX], own);
}

TEST(PreciseWallRules, SlipFloorMirrorsOneColumnFurtherAndBouncesBackAtItsEdge) {
    PreciseParams p = test::default_wall_params({12, 10, 10});
    p.test = {1.0f, 3.0f, 0.0f, 0.0f};
    WallStepLevel level = test::make_wall_level({}, p);
    const auto floor = [&](int x, int z, int q) {
        return level.posts[level.posts.size() - 27 * 120 + 27 * std::size_t(x + 12 * z) + std::size_t(q)];
    };
    const WallStepSwitches sw;
    // (1, 1, 0) arrives at (8, 0, 5) from column (7, 5) as its (1, -1, 0).
    EXPECT_EQ(precise_wall_gather(level, sw, {8, 0, 5}).f[7], floor(7, 5, 9));
    // (1, 1, 1) at (8, 0, 5) from column (7, 4) as (1, -1, 1).
    EXPECT_EQ(precise_wall_gather(level, sw, {8, 0, 5}).f[19], floor(7, 4, 23));
    // At x = 0 the source column lies outside: bounce-back of the cell's own (-1, -1, 0).
    EXPECT_EQ(precise_wall_gather(level, sw, {0, 0, 5}).f[7], level.storage.get(0, 8, {0, 0, 5}));
    // (0, 1, 1) at (8, 0, 0) comes from z = -1: column z = 0 with the z-mirrored (0, -1, -1).
    EXPECT_EQ(precise_wall_gather(level, sw, {8, 0, 0}).f[15], floor(8, 0, 16));
    // Without the symmetry plane that column lies outside.
    level.params.test[0] = 0.0f;
    EXPECT_EQ(precise_wall_gather(level, sw, {8, 0, 0}).f[15], level.storage.get(0, 16, {8, 0, 0}));
}

TEST(PreciseWallRules, SymmetryPlaneAndTunnelWallsReflect) {
    PreciseParams p = test::default_wall_params({12, 10, 10});
    p.test = {1.0f, 0.0f, 0.0f, 0.0f};
    WallStepLevel level = test::make_wall_level({}, p);
    const WallStepSwitches sw;
    // (0, 0, 1) at (9, 5, 0) from z = -1: the mirror cell's own (0, 0, -1).
    EXPECT_EQ(precise_wall_gather(level, sw, {9, 5, 0}).f[5], level.storage.get(0, 6, {9, 5, 0}));
    // (1, 0, 1) at (9, 5, 0): from the mirror of (8, 5, -1), which is (8, 5, 0), as (1, 0, -1).
    EXPECT_EQ(precise_wall_gather(level, sw, {9, 5, 0}).f[11], level.storage.get(0, 13, {8, 5, 0}));
    // Across the plane the block's mirror image is solid: a body link.
    const WallCellState at_plane = precise_wall_gather(level, sw, {5, 4, 0});
    EXPECT_TRUE(at_plane.touch);
    // Closed tunnel: the top reflects in y, (0, 1, 0) at (9, 9, 5) is the cell's own (0, -1, 0).
    level.params.test = {0.0f, 0.0f, 1.0f, 0.0f};
    EXPECT_EQ(precise_wall_gather(level, sw, {9, 9, 5}).f[4], level.storage.get(0, 3, {9, 9, 5}));
    // Side walls only: the top is left open to the face conditions, the sides still reflect.
    level.params.test = {0.0f, 0.0f, 2.0f, 0.0f};
    EXPECT_EQ(precise_wall_gather(level, sw, {9, 9, 5}).f[4], level.storage.pull(0, 4, {9, 9, 5}));
    EXPECT_EQ(precise_wall_gather(level, sw, {9, 5, 9}).f[6], level.storage.get(0, 5, {9, 5, 9}));
}

TEST(PreciseWallRules, OnlyMovingWallModesSetLinkBits) {
    struct Case {
        float mode;
        bool links;
    };
    for (const Case& k : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}, Case{5, true}}) {
        PreciseParams p = test::default_wall_params({12, 10, 10});
        p.wall[0] = k.mode;
        const WallStepLevel level = test::make_wall_level({}, p);
        const WallCellState s = precise_wall_gather(level, {}, {3, 2, 1});
        EXPECT_TRUE(s.touch);
        EXPECT_EQ(s.links != 0, k.links) << k.mode;
        // Resting walls inject nothing; moving ones inject their slip's terms at the linked
        // directions.
        float linked = 0.0f;
        for (int q = 1; q < 27; ++q)
            if ((s.links >> q) & 1u) linked += s.delta[q];
        EXPECT_EQ(s.inj, linked) << k.mode;
        if (k.links) {
            EXPECT_NE(s.inj, 0.0f) << k.mode;
        } else {
            EXPECT_EQ(s.inj, 0.0f) << k.mode;
        }
    }
}

// ---- Floor friction, tunnel faces and sponge --------------------------------------------------------

WallCellState equilibrium_cell(float rho, const Vec3f& u) {
    WallCellState s;
    for (int q = 0; q < 27; ++q) s.f[q] = eq_population(q, rho, u);
    s.rho = rho;
    s.j = {rho * u[0], rho * u[1], rho * u[2]};
    return s;
}

TEST(PreciseWallFaces, FloorFrictionWhereTheFloorLawActs) {
    struct Case {
        const char* name;
        Cell3 c;
        std::uint32_t face_mode;
        bool touch;
        bool friction;
    };
    const std::vector<Case> cases{
        {"x = 0 on the coarse level", {0, 0, 5}, 0, false, false},
        {"x = 0 on a refined level", {0, 0, 5}, 3, false, true},
        {"floor cell", {9, 0, 5}, 0, false, true},
        {"floor cell touching the body", {9, 0, 5}, 0, true, false},
        {"above the floor", {9, 1, 5}, 0, false, false},
    };
    const Vec3f u{0.05f, 0.0f, 0.01f};
    for (const Case& k : cases) {
        PreciseParams p = test::default_wall_params({12, 10, 10});
        p.test = {0.0f, 3.0f, 0.0f, 0.0f};
        p.dims[3] = k.face_mode;
        const WallStepLevel level = test::make_wall_level({}, p);
        WallCellState s = equilibrium_cell(1.0f, u);
        s.touch = k.touch;
        const WallCellState before = s;
        const Vec3f after = precise_floor_friction(level, {}, s, k.c, u);
        if (!k.friction) {
            EXPECT_EQ(after, u) << k.name;
            EXPECT_EQ(s.f, before.f) << k.name;
            continue;
        }
        // Laminar at y = 0.5 here (y+ about 2): u_tau² = nu s / 0.5, far below s / 4.
        const double nu = 0.02 / 3, sp = std::hypot(0.05, 0.01);
        const double f = nu * sp / 0.5;
        EXPECT_NEAR(after[0], 0.05 - f * 0.05 / sp, 1e-7) << k.name;
        EXPECT_NEAR(after[2], 0.01 - f * 0.01 / sp, 1e-7) << k.name;
        double mass = 0, jx = 0;
        for (int q = 0; q < 27; ++q) {
            mass += double(s.f[q]) - before.f[q];
            jx += (double(s.f[q]) - before.f[q]) * D3q27Directions[std::size_t(q)][0];
        }
        EXPECT_NEAR(mass, 0.0, 1e-7) << k.name;
        EXPECT_NEAR(jx, -f * 0.05 / sp, 1e-7) << k.name;
    }
}

TEST(PreciseWallFaces, OutletDensityFromUpstreamOrFixed) {
    const Vec3f upstream_u{0.03125f, 0.0078125f, 0.0f};  // exact in binary16
    const float upstream_rho = 1.0498046875f;  // exact in binary16 as rho - 1
    for (const bool p_out : {false, true}) {
        WallStepLevel level = test::make_wall_level({}, test::default_wall_params({12, 10, 10}));
        level.previous[level.index({10, 5, 5})] = test::pack_field(upstream_u, upstream_rho);
        WallCellState s = equilibrium_cell(1.0f, {0.04f, 0.0f, 0.0f});
        const WallCellState before = s;
        WallStepSwitches sw;
        sw.p_out = p_out;
        precise_tunnel_faces(level, sw, s, {11, 5, 5}, {0.04f, 0.0f, 0.0f});
        const float ro = p_out ? 1.0f : upstream_rho;
        // (-1, 0, 0) takes the upstream equilibrium plus the non-equilibrium part of (1, 0, 0).
        const double expected = eq_population(2, ro, upstream_u) + before.f[1] - eq_population(1, ro, upstream_u);
        EXPECT_NEAR(s.f[2], expected, 1e-7) << p_out;
        EXPECT_EQ(s.f[1], before.f[1]);
    }
}

TEST(PreciseWallFaces, SpongeOverTheLastLengthOfTheCoarseLevel) {
    PreciseParams p = test::default_wall_params({12, 10, 10});  // L = 6
    EXPECT_FLOAT_EQ(precise_sponge_weight(p, 11), 0.08f);
    EXPECT_FLOAT_EQ(precise_sponge_weight(p, 8), 0.08f * 0.4f * 0.4f);
    EXPECT_EQ(precise_sponge_weight(p, 6), 0.0f);
    EXPECT_EQ(precise_sponge_weight(p, 0), 0.0f);
    p.dims[3] = 3;
    EXPECT_EQ(precise_sponge_weight(p, 11), 0.0f);
}

TEST(PreciseWallFaces, TopFaceOpenAndSideWallFrictionlessWithSideWallsOnly) {
    PreciseParams p = test::default_wall_params({12, 10, 10});
    p.test = {0.0f, 0.0f, 2.0f, 0.0f};
    const WallStepLevel level = test::make_wall_level({}, p);
    const Vec3f u{0.03f, 0.01f, 0.02f};
    WallCellState top = equilibrium_cell(1.02f, u);
    EXPECT_EQ(precise_tunnel_faces(level, {}, top, {5, 9, 5}, u), (Vec3f{0.04f, 0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(top.rho, 1.0f);
    WallCellState side = equilibrium_cell(1.02f, u);
    EXPECT_EQ(precise_tunnel_faces(level, {}, side, {5, 5, 9}, u), (Vec3f{0.03f, 0.01f, 0.0f}));
    EXPECT_FLOAT_EQ(side.rho, 1.02f);
    EXPECT_FLOAT_EQ(side.f[5], eq_population(5, 1.02f, {0.03f, 0.01f, 0.0f}));
}

// ---- Non-equilibrium correction -------------------------------------------------------------------

TEST(PreciseNonEquilibriumCorrection, KeepsMassAndTangentialMomentumAndPopulationsPositive) {
    WallStepLevel level = test::make_wall_level({}, test::default_wall_params({12, 10, 10}));
    int applied = 0, moved = 0;
    for (std::uint32_t i = 0; i < level.mask.size(); ++i) {
        const std::uint32_t m = level.mask[i];
        if (m < 2) continue;
        WallCellState s = precise_wall_gather(level, {}, level.cell(i));
        if (s.links == 0) continue;
        const WallCellState before = s;
        const std::uint32_t status = precise_nc_correct(level, {}, i, m, s, false);
        if (status != 1) {
            EXPECT_EQ(s.f, before.f) << "status " << status;
            continue;
        }
        ++applied;
        // The frame of the cell's normal.
        const std::uint32_t w = level.normals[m - 2];
        Vec3f n{};
        for (int a = 0; a < 3; ++a) n[a] = float(std::int8_t((w >> (8 * a)) & 0xffu)) / 127.0f;
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (float& v : n) v = float(v / len);
        Vec3f t = std::fabs(n[2]) < 0.9f ? Vec3f{-n[1], n[0], 0.0f} : Vec3f{0.0f, -n[2], n[1]};
        const double tl = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        for (float& v : t) v = float(v / tl);
        const Vec3f b{n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
        double mass = 0, along_t = 0, along_b = 0, along_n = 0, total = 0;
        for (int q = 1; q < 27; ++q) {
            const double d = double(s.f[q]) - double(before.f[q]);
            const auto& e = D3q27Directions[std::size_t(q)];
            mass += d;
            along_t += d * (e[0] * t[0] + e[1] * t[1] + e[2] * t[2]);
            along_b += d * (e[0] * b[0] + e[1] * b[1] + e[2] * b[2]);
            along_n += d * (e[0] * n[0] + e[1] * n[1] + e[2] * n[2]);
            total += std::fabs(d);
            if ((s.links >> q) & 1u) {
                if (before.f[q] > 0) {
                    EXPECT_GE(s.f[q], 0.0099f * before.f[q]) << q;
                }
            } else {
                EXPECT_EQ(s.f[q], before.f[q]) << "unlinked " << q;
            }
        }
        // The float sums add a little beyond the kernel's own check.
        const double tol = 1e-9 + 2e-6 * total + 2e-7;
        EXPECT_LE(std::fabs(mass), tol);
        EXPECT_LE(std::fabs(along_t), tol);
        EXPECT_LE(std::fabs(along_b), tol);
        // With three links the basis spans them all and nothing is left to move.
        moved += std::fabs(along_n) > 1e-9;
        EXPECT_NEAR(s.rho - before.rho, mass, 1e-6);
    }
    EXPECT_GT(applied, 10);
    EXPECT_GT(moved, 10);
}

TEST(PreciseNonEquilibriumCorrection, StatusCodesAndTheCachedBasis) {
    WallStepLevel level = test::make_wall_level({}, test::default_wall_params({12, 10, 10}));
    const Cell3 c{3, 2, 1};
    const std::uint32_t i = level.index(c), m = level.mask[i];
    const WallCellState gathered = precise_wall_gather(level, {}, c);
    ASSERT_NE(gathered.links, 0u);
    level.normals[m - 2] = test::encode_normal({-1.0f, 0.0f, 0.0f}, 0.0f);
    // One link: rank 1.
    WallCellState one = gathered;
    one.links = 1u << kMinusX;
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, one, false), 2u);
    EXPECT_EQ(one.f, gathered.f);
    // A normal shorter than 0.5, a sharp-edge cell.
    WallCellState s = gathered;
    level.normals[m - 2] = test::encode_normal({-0.3f, 0.2f, 0.0f}, 0.0f);
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, s, false), 5u);
    level.normals[m - 2] = test::encode_normal({-1.0f, 0.0f, 0.0f}, 0.9f);
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, s, false), 4u);
    EXPECT_EQ(s.f, gathered.f);
    // The basis built into the cache and read back from it gives the same populations.
    level.normals[m - 2] = test::encode_normal({-1.0f, 0.0f, 0.0f}, 0.0f);
    WallCellState fresh = gathered, first = gathered, cached = gathered;
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, fresh, false), 1u);
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, first, true), 1u);
    EXPECT_EQ(level.nc_cache[80 * (m - 2)], 3u);
    EXPECT_EQ(precise_nc_correct(level, {}, i, m, cached, true), 1u);
    EXPECT_EQ(cached.f, fresh.f);
    EXPECT_EQ(first.f, fresh.f);
}

}  // namespace
}  // namespace kestrum
