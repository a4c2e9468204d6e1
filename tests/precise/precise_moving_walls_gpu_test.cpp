// Rotating wheels and moving parts in the Precise wall step: the cell and link velocities by hand
// on the GPU and in the CPU reference, and whole wall steps of levels with wheels and parts on the
// GPU against the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lbm/pop_f32.hpp"
#include "precise/patch_precise_shader.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/wall_step_gpu_check.hpp"
#include "support/shared_gpu_suite.hpp"

namespace kestrum {
namespace {

// io: n, then per case the cell (3 × i32), a direction q and a link fraction d (f32); then per
// case 18 words: wheelVel (4), wheelAt (1), pr_moving_velocity (4), the wheel-cell and moving-cell
// flags the wall step sets (2), the velocity of link q with fraction d (3) and the shared slot of
// the wheel table as its readers see it (4).
constexpr const char* kProbeEntry = R"(
@group(0) @binding(22) var<storage,read_write> io:array<u32>;
fn putF(k:u32,v:f32){io[k]=bitcast<u32>(v);}
@compute @workgroup_size(64)
fn tProbe(@builtin(global_invocation_id) g:vec3u){
  let n=io[0];let k=g.x;if(k>=n){return;}
  let b=1u+5u*k;
  let c=vec3i(bitcast<i32>(io[b]),bitcast<i32>(io[b+1u]),bitcast<i32>(io[b+2u]));
  let q=io[b+3u];let d=bitcast<f32>(io[b+4u]);
  let o=1u+5u*n+18u*k;
  let cf=vec3f(c);
  let wv=wheelVel(cf);
  let mv=pr_moving_velocity(cf);
  for(var j=0u;j<4u;j++){putF(o+j,wv[j]);putF(o+5u+j,mv[j]);}
  io[o+4u]=bitcast<u32>(wheelAt(cf));
  movingWallCell(c);
  putF(o+9u,select(0.0,1.0,wheelCell(c)));
  putF(o+10u,select(0.0,1.0,partCell(c)));
  let ul=linkVelocity(q,c,d,vec3f(0.0));
  for(var j=0u;j<3u;j++){putF(o+11u+j,ul[j]);}
  let sh=whShared();
  for(var j=0u;j<4u;j++){putF(o+14u+j,sh[j]);}
}
)";

struct MovingPipelines {
    std::map<std::string, gpu::ComputePipeline> by_name;
    bool valid() const { return by_name.size() == 4; }
};

class PreciseMovingWallsGpu : public test::SharedGpuSuite<PreciseMovingWallsGpu, MovingPipelines> {
public:
    static MovingPipelines build(const gpu::Device& device) {
        MovingPipelines built;
        const auto patched = patch_precise_shader(true, MixingZoneInputs{});
        if (!patched) return built;
        const gpu::ShaderModule module =
            create_population_shader_module(device, {"precise moving walls test", patched->text + kProbeEntry});
        const auto add = [&](const char* name, const char* entry, std::vector<gpu::ConstantEntry> constants) {
            gpu::ComputePipelineDescriptor d;
            d.label = name;
            d.module = module;
            d.entry_point = entry;
            d.constants = std::move(constants);
            built.by_name[name] = device.create_compute_pipeline(d);
        };
        add("stepE", "step", {});
        add("stepMovingE", "step", {{"PRECISE_MOVING", 1.0}});
        add("snapFloorE", "snapFloorQ", {});
        add("tProbe", "tProbe", {{"PRECISE_MOVING", 1.0}});
        return built;
    }

protected:
    test::PreciseKernelBindings bindings;

    void run(const std::string& name, std::uint32_t items) {
        bindings.run(*gpu_, built_->by_name.at(name), name, std::max<std::uint32_t>(1, (items + 127) / 128));
    }
    void step_on_gpu(const WallStepLevel& level, const std::string& pipeline) {
        test::upload_wall_level(bindings, *gpu_, level);
        run("snapFloorE", 9 * level.params.dims[0] * level.params.dims[2]);
        run(pipeline, std::uint32_t(level.forces.size()));
    }
};

// A 14 × 12 × 10 level around a 4 × 4 × 3 block (x 5..8, y 3..6, z 3..5) that stands for a tyre:
// the wheel turns about z through the block's centre (6.5, 4.5, 4) with radius 2.5, so the
// block's corner columns lie in the tyre zone (0.7 · 2.5 ≤ ρ ≤ 3) and the middle cells of its
// faces (ρ = 1.58) do not.
constexpr float kSpin = 0.1f;
test::WallLevelSpec tyre_spec(std::uint32_t seed) {
    test::WallLevelSpec spec;
    spec.dims = {14, 12, 10};
    spec.block_lo = {5, 3, 3};
    spec.block_hi = {8, 6, 5};
    spec.seed = seed;
    return spec;
}
void set_wheel(PreciseParams& p, int j, const PreciseVec4& centre_radius, const PreciseVec4& spin_half_width) {
    p.wh[0][0] = float(std::max(int(p.wh[0][0] + 0.5f), j + 1));
    p.wh[std::size_t(1 + 2 * j)] = centre_radius;
    p.wh[std::size_t(2 + 2 * j)] = spin_half_width;
}
void set_tyre_wheel(PreciseParams& p) { set_wheel(p, 0, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, kSpin, 2.0f}); }
// The same wheel with radius 2: its tyre zone (1.4 ≤ ρ ≤ 2.5) holds the block's whole outer
// shell across its xy section, so the cells beside the block's x and y faces turn with it, and
// their links are not all radial as those of the corner cells are.
void set_step_wheel(PreciseParams& p) { set_wheel(p, 0, {6.5f, 4.5f, 4.0f, 2.0f}, {0.0f, 0.0f, kSpin, 2.0f}); }

// Part k of a moving-part table: its box frame is the cell frame shifted by nothing, the box
// [lo, hi], and its velocity (vx, 0, 0) + vz_per_z · z along x.
void set_part(std::array<float, 132>& t, int k, const Vec3f& lo, const Vec3f& hi, float vx, float vx_per_z = 0.0f) {
    t[0] = float(std::max(int(t[0] + 0.5f), k + 1));
    const std::size_t b = 4 * (1 + 8 * std::size_t(k));
    const std::array<float, 32> rows{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,  // into the box frame
                                     lo[0], lo[1], lo[2], 0, hi[0], hi[1], hi[2], 0,
                                     0, 0, vx_per_z, vx, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(rows.begin(), rows.end(), t.begin() + std::ptrdiff_t(b));
}

struct ProbeCase {
    const char* name;
    Cell3 cell;
    int q = 0;
    float d = 0.5f;
};
struct ProbeResult {
    std::array<float, 4> wheel{};
    int wheel_at = -1;
    std::array<float, 4> part{};
    bool wheel_cell = false;
    bool part_cell = false;
    Vec3f link{};
    std::array<float, 4> shared{};
};

int direction_of(const Cell3& e) {
    for (int q = 0; q < 27; ++q) {
        const auto& d = D3q27Directions[std::size_t(q)];
        if (d[0] == e[0] && d[1] == e[1] && d[2] == e[2]) return q;
    }
    return -1;
}

class PreciseMovingWallsProbe : public PreciseMovingWallsGpu {
protected:
    static constexpr std::size_t kProbeWords = 18;
    std::vector<ProbeResult> probe(const WallStepLevel& level, const std::vector<ProbeCase>& cases) {
        test::upload_wall_level(bindings, *gpu_, level);
        std::vector<std::uint32_t> io{std::uint32_t(cases.size())};
        for (const ProbeCase& c : cases) {
            for (const int v : c.cell) io.push_back(std::uint32_t(v));
            io.push_back(std::uint32_t(c.q));
            io.push_back(std::bit_cast<std::uint32_t>(c.d));
        }
        io.resize(io.size() + kProbeWords * cases.size());
        bindings.put(*gpu_, 22, io);
        bindings.run(*gpu_, built_->by_name.at("tProbe"), "tProbe", 1);
        const std::vector<std::uint32_t> out = bindings.words(*gpu_, 22);
        std::vector<ProbeResult> results;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const std::size_t at = 1 + 5 * cases.size() + kProbeWords * k;
            const auto f = [&](std::size_t j) { return std::bit_cast<float>(out[at + j]); };
            ProbeResult r;
            r.wheel = {f(0), f(1), f(2), f(3)};
            r.wheel_at = std::bit_cast<std::int32_t>(out[at + 4]);
            r.part = {f(5), f(6), f(7), f(8)};
            r.wheel_cell = f(9) > 0.5f;
            r.part_cell = f(10) > 0.5f;
            r.link = {f(11), f(12), f(13)};
            r.shared = {f(14), f(15), f(16), f(17)};
            results.push_back(r);
        }
        return results;
    }
};

void expect_near4(const std::array<float, 4>& got, const std::array<float, 4>& want, const std::string& what) {
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1e-6f) << what << " component " << k;
}

TEST_F(PreciseMovingWallsProbe, WheelCellsAndLinkVelocitiesByHand) {
    struct Case {
        const char* name;
        bool floor;
        Cell3 cell;
        Cell3 upstream_step;  // e_q of the link probed, pointing from the solid cell to the wall cell
        float d;
        std::array<float, 4> wheel;  // wheelVel by hand: ω × (c − centre), 1
        bool wheel_cell;
        Vec3f link;  // ω × (c − d e_q − centre)
    };
    // ω = (0, 0, 0.1): ω × r = (−0.1 r_y, 0.1 r_x, 0).
    const std::vector<Case> cases{
        // Below the tyre's corner column (5, 3): r = (−2.5, −2.5, 0), ρ = 3.54 ≤ 4.
        {"below the tyre, no floor", false, {4, 2, 4}, {-1, -1, 0}, 0.3f, {0.25f, -0.25f, 0, 1}, true, {0.22f, -0.22f, 0}},
        {"the same link, fraction 0.7", false, {4, 2, 4}, {-1, -1, 0}, 0.7f, {0.25f, -0.25f, 0, 1}, true, {0.18f, -0.18f, 0}},
        {"another link of that cell", false, {4, 2, 4}, {-1, -1, 1}, 0.3f, {0.25f, -0.25f, 0, 1}, true, {0.22f, -0.22f, 0}},
        // Within three rows of a floor there is no wheel velocity.
        {"below the tyre on a floor", true, {4, 2, 4}, {-1, -1, 0}, 0.3f, {0, 0, 0, 0}, false, {0, 0, 0}},
        // Above the tyre: r = (−1.5, 2.5, 0); its upstream solid cells (5..6, 6) lie in the zone
        // (ρ 2.12 for (5, 6), 1.58 for (6, 6): the latter is not in it).
        {"above a face middle", true, {5, 7, 4}, {0, 1, 0}, 0.5f, {-0.25f, -0.15f, 0, 1}, false, {0, 0, 0}},
        {"above the corner", true, {4, 7, 4}, {-1, 1, 0}, 0.5f, {-0.25f, -0.25f, 0, 1}, true, {-0.2f, -0.2f, 0}},
        // Beside a face middle (5, 4): ρ = 1.58 < 1.75 is no tyre, so the cell turns with nothing.
        {"beside a face middle", true, {4, 4, 4}, {-1, 0, 0}, 0.5f, {0.05f, -0.25f, 0, 1}, false, {0, 0, 0}},
        // Far from the wheel.
        {"far away", true, {12, 10, 8}, {1, 0, 0}, 0.5f, {0, 0, 0, 0}, false, {0, 0, 0}},
    };
    // The floor rule holds for every floor kind: no-slip (1), the moving floor the wheels stand
    // on (2, with its speed) and the stationary slip floor (3); a level without a floor (0),
    // such as a refined level whose box does not reach it, turns its lowest rows too.
    const PreciseVec4 floors[] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0.04f}, {0, 3, 0, 0}};
    for (const PreciseVec4& floor : floors) {
        const bool with_floor = floor[1] > 0.5f;
        PreciseParams params = test::default_wall_params({14, 12, 10});
        params.test = floor;
        set_tyre_wheel(params);
        const WallStepLevel level = test::make_wall_level(tyre_spec(1), params);
        std::vector<ProbeCase> probes;
        std::vector<const Case*> picked;
        for (const Case& c : cases) {
            if (c.floor != with_floor) continue;
            probes.push_back({c.name, c.cell, direction_of(c.upstream_step), c.d});
            picked.push_back(&c);
        }
        const std::vector<ProbeResult> gpu = probe(level, probes);
        WallStepSwitches sw;
        sw.moving = true;
        for (std::size_t k = 0; k < picked.size(); ++k) {
            const Case& c = *picked[k];
            const std::string what = std::string(c.name) + ", floor code " + std::to_string(int(floor[1]));
            expect_near4(gpu[k].wheel, c.wheel, what + ", GPU wheel velocity");
            const Vec3f at{float(c.cell[0]), float(c.cell[1]), float(c.cell[2])};
            expect_near4(precise_wheel_velocity(params, at), c.wheel, what + ", reference");
            EXPECT_EQ(gpu[k].wheel_cell, c.wheel_cell) << what;
            EXPECT_EQ(precise_moving_wall_cell(level, sw, c.cell).wheel[3] > 0.5f, c.wheel_cell) << what;
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(gpu[k].link[a], c.link[a], 1e-6f) << what << " link " << a;
        }
    }
}

TEST_F(PreciseMovingWallsProbe, TyreZonesAndSkippedWheels) {
    PreciseParams params = test::default_wall_params({14, 12, 10});
    // Wheel 0 does not turn and covers the tyre too; wheel 1 is the tyre's.
    set_wheel(params, 0, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, 0.0f, 2.0f});
    set_wheel(params, 1, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, kSpin, 2.0f});
    const WallStepLevel level = test::make_wall_level(tyre_spec(2), params);
    struct Case {
        Cell3 cell;
        int wheel_at;
    };
    const std::vector<Case> cases{
        {{5, 3, 4}, 1},   // ρ = 2.12
        {{6, 4, 4}, -1},  // ρ = 0.71: the hub
        {{5, 4, 4}, -1},  // ρ = 1.58 < 1.75
        {{4, 4, 4}, 1},   // ρ = 2.55
        {{3, 4, 4}, -1},  // ρ = 3.54 > 3
        {{5, 3, 6}, 1},   // |h| = 2 ≤ 2 + 0.5
        {{5, 3, 7}, -1},  // |h| = 3
    };
    std::vector<ProbeCase> probes;
    for (const Case& c : cases) probes.push_back({"", c.cell, 1, 0.5f});
    const std::vector<ProbeResult> gpu = probe(level, probes);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Cell3& c = cases[k].cell;
        EXPECT_EQ(gpu[k].wheel_at, cases[k].wheel_at) << c[0] << " " << c[1] << " " << c[2];
        EXPECT_EQ(precise_wheel_at(params, {float(c[0]), float(c[1]), float(c[2])}), cases[k].wheel_at);
    }
    // The turning wheel gives the velocity even though the resting one comes first.
    expect_near4(gpu[3].wheel, {0.05f, -0.25f, 0, 1}, "after a resting wheel");
}

TEST_F(PreciseMovingWallsProbe, TheEighthWheelTurnsWithItsOwnVelocity) {
    // Eight wheels fill the table up to its shared last entry, which then holds the eighth
    // wheel's angular velocity and half width. Wheels 0 to 6 rest; the eighth is the tyre's.
    PreciseParams params = test::default_wall_params({14, 12, 10});
    for (int j = 0; j < 7; ++j) set_wheel(params, j, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, 0.0f, 2.0f});
    set_wheel(params, 7, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, -kSpin, 2.0f});
    ASSERT_EQ(params.wh[0][0], 8.0f);
    const WallStepLevel level = test::make_wall_level(tyre_spec(4), params);
    const std::vector<ProbeResult> gpu = probe(level, {{"", {4, 2, 4}, direction_of({-1, -1, 0}), 0.3f}});
    // ω = (0, 0, -0.1) at r = (-2.5, -2.5, 0): ω × r = (-0.25, 0.25, 0).
    expect_near4(gpu[0].wheel, {-0.25f, 0.25f, 0, 1}, "eighth wheel");
    EXPECT_TRUE(gpu[0].wheel_cell);
    // The link into the tyre corner (5, 3, 4), wall point (4.3, 2.3, 4): (-0.22, 0.22, 0).
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(gpu[0].link[a], (Vec3f{-0.22f, 0.22f, 0.0f}[a]), 1e-6f) << a;
    expect_near4(precise_wheel_velocity(params, {4, 2, 4}), {-0.25f, 0.25f, 0, 1}, "eighth wheel, reference");
}

TEST_F(PreciseMovingWallsProbe, EachLinkIntoTheTyreTurnsAtItsOwnWallPoint) {
    // The wheel of radius 2 (tyre zone 1.4 <= rho <= 2.5) turns the cell (5, 2, 4) below the
    // block: r = (-1.5, -2.5, 0), rho = 2.92 <= 3.5, and its solid neighbours (5, 3) and (6, 3)
    // (rho 2.12 and 1.58) both lie in the tyre zone. Each link turns at c - d e_q.
    PreciseParams params = test::default_wall_params({14, 12, 10});
    set_step_wheel(params);
    const WallStepLevel level = test::make_wall_level(tyre_spec(7), params);
    struct Case {
        const char* name;
        Cell3 upstream_step;
        float d;
        Vec3f link;  // (0, 0, 0.1) x (c - d e_q - centre)
    };
    const std::vector<Case> cases{
        // Wall point (5, 2.5, 4): r = (-1.5, -2, 0).
        {"into (5, 3)", {0, -1, 0}, 0.5f, {0.2f, -0.15f, 0}},
        // Wall point (5.5, 2.5, 4): r = (-1, -2, 0).
        {"into (6, 3)", {-1, -1, 0}, 0.5f, {0.2f, -0.1f, 0}},
        // Wall point (5.25, 2.25, 4.25): r = (-1.25, -2.25, 0.25).
        {"into (6, 3, 5)", {-1, -1, -1}, 0.25f, {0.225f, -0.125f, 0}},
        // The fluid cell (4, 3) is outside the tyre zone (rho 2.92): the cell's own velocity, here
        // none.
        {"towards (4, 3)", {1, -1, 0}, 0.5f, {0, 0, 0}},
    };
    std::vector<ProbeCase> probes;
    for (const Case& c : cases) probes.push_back({c.name, {5, 2, 4}, direction_of(c.upstream_step), c.d});
    const std::vector<ProbeResult> gpu = probe(level, probes);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_TRUE(gpu[k].wheel_cell) << cases[k].name;
        expect_near4(gpu[k].wheel, {0.25f, -0.15f, 0, 1}, cases[k].name);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(gpu[k].link[a], cases[k].link[a], 1e-6f) << cases[k].name << " " << a;
    }
}

TEST_F(PreciseMovingWallsProbe, TheSharedSlotIsReadOnlyBelowEightWheels) {
    // Seven wheels leave the table's last entry to the local-refinement handles, the wall-model
    // gain and the probe height; an eighth wheel owns it, and its readers see their defaults.
    const PreciseVec4 slot{3.0f, 5.0f, 0.03f, 1.5f};
    struct Case {
        int wheels;
        PreciseVec4 read;
    };
    for (const Case& c : {Case{7, slot}, Case{8, {0, 0, 0, 0}}}) {
        PreciseParams params = test::default_wall_params({14, 12, 10});
        // The eighth wheel turns, so that the entry it owns is not zero.
        for (int j = 0; j < c.wheels; ++j)
            set_wheel(params, j, {6.5f, 4.5f, 4.0f, 2.5f}, {0.0f, 0.0f, j == 7 ? kSpin : 0.0f, 2.0f});
        if (c.wheels < 8) params.wh[16] = slot;
        const WallStepLevel level = test::make_wall_level(tyre_spec(8), params);
        const std::vector<ProbeResult> gpu = probe(level, {{"", {1, 1, 1}, 1, 0.5f}});
        expect_near4(gpu[0].shared, c.read, std::to_string(c.wheels) + " wheels");
    }
}

TEST_F(PreciseMovingWallsProbe, MovingPartsByHand) {
    PreciseParams params = test::default_wall_params({14, 12, 10});
    WallStepLevel level = test::make_wall_level(tyre_spec(3), params);
    // Parts 0 and 1 overlap at x 3..5; part 1 moves with 0.001 z along x. The table counts five
    // parts, but it has room for four and the kernel steps only those.
    set_part(level.moving_parts, 0, {0, 0, 0}, {5, 11, 9}, 0.01f);
    set_part(level.moving_parts, 1, {3, 0, 0}, {9, 11, 9}, 0.0f, 0.001f);
    set_part(level.moving_parts, 2, {20, 20, 20}, {21, 21, 21}, 0.5f);
    set_part(level.moving_parts, 3, {20, 20, 20}, {21, 21, 21}, 0.5f);
    level.moving_parts[0] = 5.0f;
    struct Case {
        Cell3 cell;
        std::array<float, 4> part;
    };
    const std::vector<Case> cases{
        {{1, 1, 1}, {0.01f, 0, 0, 1}},
        {{4, 2, 7}, {0.01f, 0, 0, 1}},   // in both boxes: the lower-numbered part
        {{6, 2, 7}, {0.007f, 0, 0, 1}},  // only in part 1
        {{12, 2, 2}, {0, 0, 0, 0}},      // in no box of the four
    };
    std::vector<ProbeCase> probes;
    for (const Case& c : cases) probes.push_back({"", c.cell, direction_of({1, 0, 0}), 0.5f});
    const std::vector<ProbeResult> gpu = probe(level, probes);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Cell3& c = cases[k].cell;
        const std::string what = "cell " + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
        expect_near4(gpu[k].part, cases[k].part, what + ", GPU");
        expect_near4(precise_part_velocity(level.moving_parts, {float(c[0]), float(c[1]), float(c[2])}),
                     cases[k].part, what + ", reference");
        EXPECT_EQ(gpu[k].part_cell, cases[k].part[3] > 0.5f) << what;
        // No wheels: a moving cell's link moves with the part.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(gpu[k].link[a], cases[k].part[std::size_t(a)], 1e-6f) << what;
    }
}

struct StepCase {
    const char* name;
    PreciseVec4 test;  // symmetry, floor code, tunnel walls, floor speed
    float wall_mode;
    bool wheels;
    bool parts;
    std::uint32_t face_mode = 0;
};

TEST_F(PreciseMovingWallsGpu, StepsWithWheelsAndPartsMatchTheReference) {
    const std::vector<StepCase> cases{
        {"wheel over a moving floor, resting walls", {0, 2, 0, 0.04f}, 0.0f, true, false},
        {"wheel on a refined level off the floor", {0, 0, 0, 0}, 1.0f, true, false, 3},
        {"moving parts, resting walls", {0, 1, 0, 0}, 0.0f, false, true},
        {"wheel and parts at the symmetry plane", {1, 3, 1, 0}, 1.0f, true, true},
    };
    std::uint32_t seed = 40;
    for (const StepCase& k : cases) {
        PreciseParams params = test::default_wall_params({14, 12, 10});
        params.test = k.test;
        params.wall[0] = k.wall_mode;
        params.dims[3] = k.face_mode;
        if (k.wheels) set_step_wheel(params);
        WallStepLevel level = test::make_wall_level(tyre_spec(seed++), params);
        if (k.parts) {
            set_part(level.moving_parts, 0, {0, 0, 0}, {6, 11, 9}, 0.01f, 0.001f);
            set_part(level.moving_parts, 1, {6, 0, 0}, {13, 11, 9}, -0.02f);
        }
        WallStepSwitches sw;
        sw.moving = true;
        step_on_gpu(level, "stepMovingE");
        precise_snap_floor(level, 0);
        precise_wall_step(level, sw);
        test::expect_wall_step_matches(level, false, k.name, bindings.words(*gpu_, 1), bindings.words(*gpu_, 2),
                                       bindings.words(*gpu_, 11), bindings.words(*gpu_, 12), bindings.words(*gpu_, 17));
    }
}

TEST_F(PreciseMovingWallsGpu, MovingWallsChangeTheStep) {
    // The same level with and without the wheel and the parts: their velocity terms must reach
    // the populations next to the tyre.
    PreciseParams params = test::default_wall_params({14, 12, 10});
    params.wall[0] = 0.0f;
    const WallStepLevel still = test::make_wall_level(tyre_spec(5), params);
    step_on_gpu(still, "stepMovingE");
    const std::vector<std::uint32_t> resting = bindings.words(*gpu_, 2);
    WallStepLevel turning = still;
    set_step_wheel(turning.params);
    step_on_gpu(turning, "stepMovingE");
    EXPECT_NE(bindings.words(*gpu_, 2), resting);
    WallStepLevel moving = still;
    set_part(moving.moving_parts, 0, {0, 0, 0}, {13, 11, 9}, 0.01f);
    step_on_gpu(moving, "stepMovingE");
    EXPECT_NE(bindings.words(*gpu_, 2), resting);
}

TEST_F(PreciseMovingWallsGpu, NoBasisCacheWhileWheelsOrPartsMove) {
    struct Case {
        const char* name;
        const char* pipeline;
        bool wheel;
        bool part;
    };
    const std::vector<Case> cases{
        {"wheels", "stepE", true, false},
        {"moving parts", "stepMovingE", false, true},
    };
    for (const Case& k : cases) {
        PreciseParams params = test::default_wall_params({14, 12, 10});  // wall mode 1: the correction runs
        if (k.wheel) set_step_wheel(params);
        WallStepLevel level = test::make_wall_level(tyre_spec(6), params);
        if (k.part) set_part(level.moving_parts, 0, {0, 0, 0}, {13, 11, 9}, 0.01f);
        step_on_gpu(level, k.pipeline);
        const std::vector<std::uint32_t> cache = bindings.words(*gpu_, 4);
        const std::size_t basis_words = 80 * level.forces.size();
        ASSERT_GE(cache.size(), basis_words);
        const auto kept = std::count(cache.begin(), cache.begin() + std::ptrdiff_t(basis_words), 0xffffffffu);
        EXPECT_EQ(kept, std::ptrdiff_t(basis_words)) << k.name;
    }
    // Without either the same level fills its cache.
    WallStepLevel level = test::make_wall_level(tyre_spec(6), test::default_wall_params({14, 12, 10}));
    step_on_gpu(level, "stepE");
    const std::vector<std::uint32_t> cache = bindings.words(*gpu_, 4);
    int ranked = 0;
    for (std::size_t r = 0; r < level.forces.size(); ++r) ranked += cache[80 * r] == 3u;
    EXPECT_GT(ranked, 10);
}

}  // namespace
}  // namespace kestrum
