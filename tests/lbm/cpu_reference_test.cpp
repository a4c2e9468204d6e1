#include "lbm/cpu_reference.hpp"

#include <algorithm>

#include <cmath>
#include <functional>
#include <numbers>

#include <gtest/gtest.h>

#include "lbm/cpu_collision.hpp"
#include "lbm/wall_cell.hpp"
#include "lbm/wall_kinematics.hpp"
#include "shared/cpu_reference_scene.hpp"

namespace kestrum {
namespace {

using Dirs = D3q19Directions;

using test::make_scene;
using test::Scene;
using test::set_flow;

D3q19Populations stored(const D3q19Populations& f) {
    D3q19Populations out;
    for (std::size_t q = 0; q < Dirs::count; ++q) out[q] = decode_population(q, encode_population(q, f[q]));
    return out;
}

TEST(CpuReference, AllSolidGridIsAtRest) {
    Scene s = make_scene({4, 3, 2}, [](int, int, int) { return true; });
    s.populations.assign(24, d3q19_equilibrium(1.3f, {0.1f, 0, 0}));
    for (bool mid : {false, true}) {
        auto in = s.inputs();
        in.mid = mid;
        auto out = run_cpu_reference_threads(in);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->fields.size(), 24u);
        for (std::size_t i = 0; i < 24; ++i) {
            EXPECT_EQ(out->fields[i], *pack_macro_field(0, 0, 0, 1));
            EXPECT_EQ(out->populations[i], Dirs::weights);
            EXPECT_EQ(out->impulses[i], (Vec3f{0, 0, 0}));
        }
    }
}

TEST(CpuReference, InflowCellLeavesWithStoredEquilibrium) {
    Scene s = make_scene({6, 5, 5}, [](int, int, int) { return false; });
    set_flow(s, [](int x, int, int) { return Vec3f{0.02f * float(x), 0.01f, -0.01f}; });
    auto in = s.inputs();
    in.inflow_speed = 0.05f;
    in.sponge_width = 2.0f;
    for (bool mid : {false, true}) {
        in.mid = mid;
        auto out = run_cpu_reference_threads(in);
        ASSERT_TRUE(out) << out.error();
        const auto expected = stored(d3q19_equilibrium(1.0f, {0.05f, 0, 0}));
        for (int z = 1; z < 4; ++z)
            for (int y = 1; y < 4; ++y) {
                const std::size_t i = s.index(0, y, z);
                EXPECT_EQ(out->fields[i], *pack_macro_field(0.05f, 0, 0, 1));
                for (std::size_t q = 0; q < Dirs::count; ++q)
                    EXPECT_NEAR(out->populations[i][q], expected[q], 2e-6f) << q;
                EXPECT_EQ(out->impulses[i], (Vec3f{0, 0, 0}));
            }
    }
}

// A non-equilibrium population set with stresses of every kind; density and
// momentum as those of the equilibrium it starts from.
D3q19Populations stressed(const Vec3f& u) {
    auto f = d3q19_equilibrium(1.0f, u);
    const float pair_change[10] = {0.0f, 0.012f, -0.006f, 0.009f, 0.008f, -0.01f, 0.005f, 0.011f, -0.007f, 0.004f};
    float moved = 0.0f;
    for (int k = 1; k <= 9; ++k) {
        f[2 * k - 1] += pair_change[k];
        f[2 * k] += pair_change[k];
        moved += 2.0f * pair_change[k];
    }
    f[0] -= moved;
    return f;
}

TEST(CpuReference, OutletSpongeBlendsTowardsTheInflowEquilibrium) {
    // Uniform air at 0.02 in an open tunnel, inflow 0.05, sponge 4 cells wide: the
    // cell at x = nx - 2 collides its own equilibrium and then moves the share
    // sigma = 0.08 beta^2, beta = (d - nx + x) / (d - 1) = 2/3, towards the inflow's.
    Scene s = make_scene({8, 5, 5}, [](int, int, int) { return false; });
    set_flow(s, [](int, int, int) { return Vec3f{0.02f, 0.0f, 0.0f}; });
    auto in = s.inputs();
    in.inflow_speed = 0.05f;
    in.sponge_width = 4.0f;
    const double sigma = 0.08 * (2.0 / 3.0) * (2.0 / 3.0);
    const auto air = d3q19_equilibrium(1.0f, {0.02f, 0, 0});
    const auto inflow = d3q19_equilibrium(1.0f, {0.05f, 0, 0});
    for (const bool mid : {false, true}) {
        in.mid = mid;
        for (const int x : {6, 2}) {  // inside the sponge, and before it (sigma = 0)
            const double share = x == 6 ? sigma : 0.0;
            auto cell = cpu_reference_cell(in, s.index(x, 2, 2));
            ASSERT_TRUE(cell) << cell.error();
            for (std::size_t q = 0; q < Dirs::count; ++q) {
                const double expected = (1.0 - share) * air[q] + share * inflow[q];
                EXPECT_NEAR(cell->populations[q], expected, 4e-6) << "x " << x << " direction " << q;
            }
        }
    }
}

TEST(CpuReference, MidFaceScaleFallsFromTwoAtTheFacesToOneInside) {
    // The same stressed populations everywhere: each cell collides them with the
    // Smagorinsky constant scaled by s = 2 - clamp((m - 1) / 24, 0, 1), m the cell's
    // distance to the nearest open face.
    Scene s = make_scene({16, 16, 16}, [](int, int, int) { return false; });
    const auto f = stressed({0.03f, 0.0f, 0.01f});
    s.populations.assign(s.populations.size(), f);
    auto in = s.inputs();
    in.mid = true;
    in.face_scale = FaceScaleSetting{.enabled = true, .floor = false, .symmetry = false};
    struct Case {
        int x, y, z;
        float scale;
    };
    // m = 7: t = 0.25; m = 3 (the floor face counts without a floor): t = 1/12.
    for (const Case c : {Case{7, 7, 7, 1.75f}, Case{7, 3, 8, 2.0f - 2.0f / 24.0f}}) {
        auto cell = cpu_reference_cell(in, s.index(c.x, c.y, c.z));
        ASSERT_TRUE(cell) << cell.error();
        const auto post = cpu_mid_s5e_collide(f, 0.6f, c.scale, false, 0.0f, true);
        ASSERT_TRUE(post) << post.error();
        D3q19Populations expected{};
        std::copy_n(post->begin(), 19, expected.begin());
        expected = stored(expected);
        for (std::size_t q = 0; q < Dirs::count; ++q)
            EXPECT_NEAR(cell->populations[q], expected[q], 1e-7f) << "scale " << c.scale << " direction " << q;
    }
}

// A boundary cell above a layer of solid cells (y = 0), every link fraction 0.6, in
// air whose populations are at rest at 0.03 while the fields of the last step say 0.1
// (faster than the wall laws' cap of 1.5 U for U = 0.05). The viscosity puts a wall
// distance of 0.6 just inside the log region (y S / nu = 121.5).
struct WallScene {
    Scene scene;
    std::size_t cell = 0;
    float nu = 0.0f;
};

WallScene wall_scene() {
    WallScene w{make_scene({6, 5, 6}, [](int, int y, int) { return y == 0; })};
    Scene& s = w.scene;
    set_flow(s, [](int, int, int) { return Vec3f{0.03f, 0.0f, 0.0f}; });
    for (std::size_t i = 0; i < s.fields.size(); ++i)
        if (!s.solid[i]) s.fields[i] = *pack_macro_field(0.1f, 0.0f, 0.0f, 1.0f);
    w.cell = s.index(2, 1, 2);
    const std::size_t record = s.mask[w.cell] - 2;
    std::fill_n(s.fractions.begin() + static_cast<std::ptrdiff_t>(27 * record), 27, 0.6f);
    w.nu = 0.6f * 0.1f / 121.5f;
    return w;
}

// Impulse of the cell by the step's rules: the interpolated bounce-back of the links
// (all fractions 0.6, so the long-link form) plus the wall correction at velocity v.
Vec3f expected_wall_impulse(const Vec3f& v, bool mid) {
    const auto f = d3q19_equilibrium(1.0f, {0.03f, 0.0f, 0.0f});
    D3q19Populations values = f;
    D3q19Populations distances;
    distances.fill(0.5f);
    std::uint32_t bits = 0;
    Vec3f impulse{};
    for (std::size_t q = 1; q < Dirs::count; ++q) {
        if (Dirs::vectors[q][1] != 1) continue;  // the links lead down into the solid layer
        const float delta = 0.6f;
        const float out = f[Dirs::opposite[q]];
        values[q] = ((2.0f * delta - 1.0f) * f[q] + out) / (2.0f * delta);
        distances[q] = delta;
        bits |= 1u << q;
        const float two_w = q <= 6 ? 1.0f / 9.0f : 1.0f / 18.0f;
        for (int a = 0; a < 3; ++a) impulse[a] -= (out + values[q] - two_w) * float(Dirs::vectors[q][a]);
    }
    const auto wall = cpu_d3q19_wall(values, distances, bits, v, mid);
    EXPECT_TRUE(wall) << wall.error();
    for (int a = 0; a < 3; ++a) impulse[a] += wall->impulse[a];
    return impulse;
}

TEST(CpuReference, FastWallVelocityTakesTheModelLawAtHalfACell) {
    WallScene w = wall_scene();
    auto in = w.scene.inputs();
    in.tau0 = 0.5 + 3.0 * double(w.nu);
    in.inflow_speed = 0.05f;
    // The smoothed velocity of the 3 x 3 x 3 block, without its normal part (the
    // normal of a cell over a flat layer is +y), through the Fast law at y = 0.5.
    auto smoothed = cpu_filtered_velocity(w.scene.dims, 2, 1, 2, w.scene.fields, w.scene.solid, false);
    ASSERT_TRUE(smoothed);
    const Vec3f t{(*smoothed)[0], 0.0f, (*smoothed)[2]};
    const float nu = (static_cast<float>(in.tau0) - 0.5f) / 3.0f;
    auto v = cpu_model_wall_velocity(t, nu, 0.05f, 0.5f);
    ASSERT_TRUE(v);
    EXPECT_LT((*v)[0], 0.075f);  // capped at 1.5 U
    auto cell = cpu_reference_cell(in, w.cell);
    ASSERT_TRUE(cell) << cell.error();
    const Vec3f expected = expected_wall_impulse(*v, false);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(cell->impulse[a], expected[a], 1e-6f) << "axis " << a;
}

TEST(CpuReference, MidWallVelocityTakesTheLogLawAtTheProjectedDistance) {
    WallScene w = wall_scene();
    auto in = w.scene.inputs();
    in.mid = true;
    in.tau0 = 0.5 + 3.0 * double(w.nu);
    in.inflow_speed = 0.05f;
    // The cell's own velocity along the wall; the nearest solid along the normal lies
    // 0.6 of a link away; the log law damps the capped tangent by 1 - y u_tau^2 / (nu S).
    const float nu = (static_cast<float>(in.tau0) - 0.5f) / 3.0f;
    const auto own = unpack_macro_field(w.scene.fields[w.cell]);
    ASSERT_TRUE(own);
    auto t = cpu_wall_tangent({own->ux, own->uy, own->uz}, w.scene.normals[w.cell].first);
    ASSERT_TRUE(t);
    auto v = cpu_log_wall_velocity(*t, nu, 0.05f, 0.6f);
    ASSERT_TRUE(v);
    EXPECT_GT((*v)[0], 0.0f);
    EXPECT_LT((*v)[0], 0.01f * own->ux);
    auto cell = cpu_reference_cell(in, w.cell);
    ASSERT_TRUE(cell) << cell.error();
    const Vec3f expected = expected_wall_impulse(*v, true);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(cell->impulse[a], expected[a], 1e-6f) << "axis " << a;
}

// Field of one cell after a step in which the cell's own population `own_q` was raised.
MacroField field_after_raising(Scene s, std::size_t cell, std::size_t own_q, FloorKind floor_kind) {
    s.populations[cell][own_q] += 0.01f;
    auto in = s.inputs();
    in.floor_kind = floor_kind;
    auto out = run_cpu_reference_threads(in);
    EXPECT_TRUE(out) << out.error();
    return *unpack_macro_field(out->fields[cell]);
}

TEST(CpuReference, SymmetryPlanePullsMirroredOwnPopulation) {
    Scene s = make_scene({5, 5, 4}, [](int, int, int) { return false; });
    s.symmetry = true;
    const std::size_t cell = s.index(2, 2, 0);
    // Direction 5 (+z) arrives as the cell's own direction 6, not from z = nz − 1.
    const MacroField f = field_after_raising(s, cell, 6, FloorKind::none);
    EXPECT_NEAR(f.uz, 0.01f / 1.01f, 1e-4f);
    EXPECT_NEAR(f.density, 1.01f, 1e-3f);
}

TEST(CpuReference, NoSlipFloorBouncesBack) {
    Scene s = make_scene({5, 5, 5}, [](int, int, int) { return false; });
    s.floor = true;
    const std::size_t cell = s.index(2, 0, 2);
    // Direction 3 (+y) arrives as the cell's own direction 4.
    const MacroField f = field_after_raising(s, cell, 4, FloorKind::no_slip);
    EXPECT_NEAR(f.uy, 0.01f / 1.01f, 1e-4f);
    EXPECT_NEAR(f.density, 1.01f, 1e-3f);
}

TEST(CpuReference, LogLawFloorMirrorsFromTheFloorCellUpstream) {
    Scene s = make_scene({5, 5, 5}, [](int, int, int) { return false; });
    s.floor = true;
    // Direction 7 (+x, +y) of cell (2, 0, 2) comes from direction 9 (+x, −y) of (1, 0, 2).
    s.populations[s.index(1, 0, 2)][9] += 0.01f;
    auto in = s.inputs();
    in.floor_kind = FloorKind::stationary;
    auto out = run_cpu_reference_threads(in);
    ASSERT_TRUE(out) << out.error();
    const MacroField f = *unpack_macro_field(out->fields[s.index(2, 0, 2)]);
    EXPECT_NEAR(f.uy, 0.01f / 1.01f, 1e-4f);  // the floor shear acts along x only
    EXPECT_NEAR(f.density, 1.01f, 1e-3f);
}

TEST(CpuReference, ClosedTunnelMirrorsAtTheTop) {
    Scene s = make_scene({5, 5, 5}, [](int, int, int) { return false; });
    // Direction 8 (−x, −y) of top cell (2, 4, 2) comes from direction 10 (−x, +y) of
    // (3, 4, 2); the closed face then drops the normal velocity.
    s.populations[s.index(3, 4, 2)][10] += 0.01f;
    auto in = s.inputs();
    in.closed_tunnel = 1;
    auto out = run_cpu_reference_threads(in);
    ASSERT_TRUE(out) << out.error();
    const MacroField f = *unpack_macro_field(out->fields[s.index(2, 4, 2)]);
    EXPECT_NEAR(f.ux, -0.01f / 1.01f, 1e-4f);
    EXPECT_EQ(f.uy, 0.0f);
    EXPECT_NEAR(f.density, 1.01f, 1e-3f);
}

TEST(CpuReference, OutletRebuildsIncomingPopulationsFromUpstream) {
    Scene s = make_scene({5, 5, 5}, [](int, int, int) { return false; });
    // Resting populations, upstream field (U, 0, 0, 1): the five incoming directions
    // take feq_q − feq_opp(q) = −6 w_q U on top, so ρ = 1 − U and ρ u_x = U.
    constexpr float kU = 0.03f;
    s.fields[s.index(3, 2, 2)] = *pack_macro_field(kU, 0, 0, 1);
    auto out = run_cpu_reference_threads(s.inputs());
    ASSERT_TRUE(out) << out.error();
    const MacroField f = *unpack_macro_field(out->fields[s.index(4, 2, 2)]);
    EXPECT_NEAR(f.density, 1.0f - kU, 1e-3f);
    EXPECT_NEAR(f.ux, kU / (1.0f - kU), 1e-4f);
}

TEST(CpuReference, LogLawFloorShearSlowsTheAirOverARestingFloor) {
    constexpr float kU = 0.05f;
    const float tau0 = 0.6f, nu = (tau0 - 0.5f) / 3.0f;
    const float u_tau = wall_friction_velocity(kU, 0.5f, nu);
    const float stress = std::min(u_tau * u_tau, 0.25f * kU);
    struct Case {
        FloorKind floor_kind;
        float expected_ux;
    };
    // A floor moving with the air exerts no shear.
    for (const Case& c : {Case{FloorKind::stationary, kU - stress}, Case{FloorKind::moving, kU}}) {
        Scene s = make_scene({5, 5, 5}, [](int, int, int) { return false; });
        s.floor = true;
        set_flow(s, [](int, int, int) { return Vec3f{kU, 0, 0}; });
        auto in = s.inputs();
        in.tau0 = tau0;
        in.inflow_speed = kU;
        in.floor_kind = c.floor_kind;
        auto out = run_cpu_reference_threads(in);
        ASSERT_TRUE(out) << out.error();
        const MacroField f = *unpack_macro_field(out->fields[s.index(2, 0, 2)]);
        EXPECT_NEAR(f.ux, c.expected_ux, 3e-5f) << int(c.floor_kind);
        EXPECT_NEAR(f.density, 1.0f, 1e-3f);
    }
}

TEST(CpuReference, FastGradientBlendStopsNextToCoveredCells) {
    Scene s = make_scene({9, 9, 9}, [](int, int, int) { return false; });
    set_flow(s, [](int, int y, int z) { return Vec3f{0.004f * float(y * y), 0.0f, 0.003f * float(z)}; });
    std::vector<std::uint32_t> skip(s.populations.size(), 0);
    auto plain = run_cpu_reference_threads(s.inputs());
    skip[s.index(5, 4, 4)] = 1;
    auto in = s.inputs();
    in.skip = std::span<const std::uint32_t>(skip);
    auto covered = run_cpu_reference_threads(in);
    ASSERT_TRUE(plain && covered);
    // (4, 4, 4) loses its gradient blend; (2, 4, 4) has no marked neighbour.
    EXPECT_NE(plain->populations[s.index(4, 4, 4)], covered->populations[s.index(4, 4, 4)]);
    EXPECT_EQ(plain->populations[s.index(2, 4, 4)], covered->populations[s.index(2, 4, 4)]);
    EXPECT_EQ(plain->fields, covered->fields);
}

TEST(CpuReference, LinkImpulseUsesHalfDistanceWhenAwayCellIsBlocked) {
    struct Case {
        const char* name;
        bool solid_right;     // solid at x + 1 as well as x − 1
        float raise_left;     // added to f_1 of the cell
        float raise_away_2;   // added to f_2 of the away cell x + 1
        float impulse_x;
    };
    const Case cases[] = {
        // Both neighbours solid: δ = 0.5 for q = 1 and 2 whatever the record says;
        // impulse = −2 (f_2 − f_1).
        {"both blocked", true, 0.01f, 0.0f, 0.02f},
        // Away cell fluid: δ = fraction of the record (below 0.5): value_1 =
        // (1 − 2δ) f_2(a) + 2δ f_2(x); impulse = −(f_2 + value_1 − 1/9).
        {"away fluid", false, 0.0f, 0.01f, 0.0f},
    };
    for (const auto& c : cases) {
        Scene s = make_scene({7, 5, 5}, [&](int x, int y, int z) {
            return y == 2 && z == 2 && (x == 2 || (c.solid_right && x == 4));
        });
        const std::size_t cell = s.index(3, 2, 2);
        ASSERT_GE(s.mask[cell], 2u);
        const std::size_t record = s.mask[cell] - 2;
        s.fractions[27 * record + 1] = 0.2f;
        s.fractions[27 * record + 2] = 0.2f;
        s.populations[cell][1] += c.raise_left;
        s.populations[s.index(4, 2, 2)][2] += c.raise_away_2;
        auto out = run_cpu_reference_threads(s.inputs());
        ASSERT_TRUE(out) << out.error();
        float expected = c.impulse_x;
        if (!c.solid_right) {
            const float w = Dirs::weights[2];
            const float value = 0.6f * (w + c.raise_away_2) + 0.4f * w;
            expected = -(w + value - 1.0f / 9.0f);
        }
        EXPECT_NEAR(out->impulses[cell][0], expected, 1e-7f) << c.name;
        EXPECT_EQ(out->impulses[cell][1], 0.0f) << c.name;
        // A fluid cell without links exchanges nothing.
        EXPECT_EQ(out->impulses[s.index(3, 0, 0)], (Vec3f{0, 0, 0})) << c.name;
    }
}

// A channel with a block, a moving log-law floor, symmetry and a wheel: every rule
// of the step has cells to work on.
Scene busy_scene(GridDims dims) {
    Scene s = make_scene(dims, [](int x, int y, int z) {
        return x >= 5 && x <= 8 && y >= 1 && y <= 4 && z <= 3;
    });
    s.floor = true;
    s.symmetry = true;
    set_flow(s, [](int x, int y, int z) {
        return Vec3f{0.05f + 0.002f * float(y), 0.001f * float(z % 3), -0.001f * float(x % 4)};
    });
    return s;
}

CpuReferenceInputs busy_inputs(const Scene& s, bool mid, const std::vector<ModelWheel>& wheels,
                               const std::vector<std::uint32_t>& eddy) {
    auto in = s.inputs();
    in.tau0 = 0.53;
    in.inflow_speed = 0.06f;
    in.mid = mid;
    in.floor_kind = FloorKind::moving;
    in.wheels = wheels;
    in.sponge_width = 4.0f;
    if (mid) {
        in.face_scale = FaceScaleSetting{true, true, true};
        in.eddy = std::span<const std::uint32_t>(eddy);
    }
    return in;
}

void expect_same(const CpuReferenceOutputs& a, const CpuReferenceOutputs& b) {
    ASSERT_EQ(a.populations.size(), b.populations.size());
    for (std::size_t i = 0; i < a.populations.size(); ++i) {
        ASSERT_EQ(a.populations[i], b.populations[i]) << i;
        ASSERT_EQ(a.fields[i], b.fields[i]) << i;
        ASSERT_EQ(a.impulses[i], b.impulses[i]) << i;
    }
}

TEST(CpuReference, ResultsDoNotDependOnWorkerCount) {
    const std::vector<ModelWheel> wheels{{{12, 3, 2}, 2.0f, {0, 0, -0.02f}, 1.0f}};
    for (GridDims dims : {GridDims{21, 15, 13}, GridDims{16, 16, 16}}) {  // 4095 and 4096 cells
        for (bool mid : {false, true}) {
            Scene s = busy_scene(dims);
            std::vector<std::uint32_t> eddy((s.populations.size() + 1) / 2, 0x20002000u);
            auto reference = run_cpu_reference_workers(busy_inputs(s, mid, wheels, eddy), 1);
            ASSERT_TRUE(reference) << reference.error();
            for (std::size_t workers : {2u, 3u, 7u, 64u}) {
                auto out = run_cpu_reference_workers(busy_inputs(s, mid, wheels, eddy), workers);
                ASSERT_TRUE(out) << out.error();
                expect_same(*reference, *out);
            }
            auto threads = run_cpu_reference_threads(busy_inputs(s, mid, wheels, eddy));
            ASSERT_TRUE(threads);
            expect_same(*reference, *threads);
            // The busy scene really exercises the walls.
            bool any_impulse = false;
            for (const auto& imp : reference->impulses) any_impulse = any_impulse || imp != Vec3f{0, 0, 0};
            EXPECT_TRUE(any_impulse);
            // A second step from the first one's output stays finite and agrees too.
            s.advance(*reference);
            auto second = run_cpu_reference_workers(busy_inputs(s, mid, wheels, eddy), 5);
            ASSERT_TRUE(second) << second.error();
            expect_same(*second, *run_cpu_reference_workers(busy_inputs(s, mid, wheels, eddy), 1));
        }
    }
}

TEST(CpuReference, FirstFailingChunkDecides) {
    // Four workers over 16³ cells: chunks of four z slices. Two single solid cells
    // give boundary cells in chunks 0 and 2.
    const GridDims dims{16, 16, 16};
    const auto make = [&] {
        return make_scene(dims, [](int x, int y, int z) { return x == 8 && y == 8 && (z == 2 || z == 10); });
    };
    Scene probe = make();
    const std::size_t boundary0 = probe.index(9, 8, 2), boundary2 = probe.index(9, 8, 10);
    const std::size_t interior0 = probe.index(4, 4, 2), interior2 = probe.index(4, 4, 10);
    ASSERT_GE(probe.mask[boundary0], 2u);
    ASSERT_GE(probe.mask[boundary2], 2u);
    const std::string nan_text = "macro field components must be finite";
    struct Case {
        std::size_t nan_cell;     // a NaN population: an ordinary failure text
        std::size_t broken_cell;  // a boundary record past the list: a panic
        std::string expected;
    };
    const Case cases[] = {
        {interior0, boundary2, nan_text},
        {interior2, boundary0, std::string(kCpuReferencePanic)},
    };
    for (const auto& c : cases) {
        Scene s = make();
        s.populations[c.nan_cell][0] = std::nanf("");
        s.mask[c.broken_cell] = 1000000;
        auto out = run_cpu_reference_workers(s.inputs(), 4);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.expected) << c.nan_cell << " " << c.broken_cell;
    }
    // Each failure alone is reported too.
    Scene panic_only = make();
    panic_only.mask[boundary2] = 1000000;
    EXPECT_EQ(run_cpu_reference_threads(panic_only.inputs()).error(), kCpuReferencePanic);
}

TEST(CpuReference, EmptyGridAndBadCells) {
    Scene s = make_scene({4, 3, 2}, [](int, int, int) { return false; });
    CpuReferenceInputs in = s.inputs();
    in.populations = {};
    auto out = run_cpu_reference_threads(in);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->populations.empty());
    EXPECT_EQ(cpu_reference_cell(s.inputs(), 24).error(), "Model coordinate");
    in = s.inputs();
    in.dims = {0, 3, 2};
    EXPECT_EQ(cpu_reference_cell(in, 0).error(), "Model coordinate");
}

// A shear wave u_x = A sin(2πy/λ) decays as exp(−ν k² t) with ν = (τ − 1/2)/3.
// Every face of the tunnel holds the air at rest, so the wave spans two wavelengths
// and is measured on the middle period of the middle slice, where neither the faces'
// boundary layers (diffusive) nor the inflow face's sound (0.58 cells a step) arrive
// within the measured steps.
TEST(CpuReference, ShearWaveDecaysAtTheLatticeViscosity) {
    constexpr double kWavelength = 24.0;
    const GridDims dims{72, 49, 15};
    const double k = 2.0 * std::numbers::pi / kWavelength;
    const auto amplitude = [&](const Scene& s) {
        double num = 0.0, den = 0.0;
        for (int y = 12; y <= 36; ++y) {
            const double m = std::sin(k * y);
            num += m * unpack_macro_field(s.fields[s.index(dims.nx / 2, y, dims.nz / 2)])->ux;
            den += m * m;
        }
        return num / den;
    };
    constexpr double kTau = 0.6;
    for (bool mid : {false, true}) {
        Scene s = make_scene(dims, [](int, int, int) { return false; });
        set_flow(s, [&](int, int y, int) { return Vec3f{0.02f * float(std::sin(k * y)), 0, 0}; });
        const auto step = [&] {
            auto in = s.inputs();
            in.tau0 = kTau;
            in.mid = mid;
            auto out = run_cpu_reference_threads(in);
            ASSERT_TRUE(out) << out.error();
            s.advance(*out);
        };
        constexpr int kSettle = 10, kMeasure = 30;
        for (int t = 0; t < kSettle; ++t) step();
        const double a0 = amplitude(s);
        for (int t = 0; t < kMeasure; ++t) step();
        const double rate = -std::log(amplitude(s) / a0) / kMeasure;
        const double nu = (kTau - 0.5) / 3.0;
        EXPECT_NEAR(rate / (nu * k * k), 1.0, 0.02) << (mid ? "Mid" : "Fast");
    }
}

}  // namespace
}  // namespace kestrum
