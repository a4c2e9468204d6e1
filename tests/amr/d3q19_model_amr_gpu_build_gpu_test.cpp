// Multi-level model construction on the test device with the sample sphere. Every kernel set
// compiled costs long on the software driver, so each test below compiles one family once
// and runs its further builds with the running model's kernels offered for reuse; the
// refusals all stop before any shader is compiled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "amr/model_config.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/pop_f32.hpp"
#include "support/scoped_env.hpp"
#include "sphere_run_fixture.hpp"
#include "shared_gpu_fixture.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

test::TestGpu& shared_gpu() { return test::process_test_gpu(); }

struct Built {
    std::expected<AmrModel, std::string> model;
    std::string out;
};

struct BuildArgs {
    bool floor_contact = false;
    std::optional<std::vector<LevelGeometry>> ahead{};
    std::optional<ReusableKernels> reuse{};
    const FlowSnapshot* continued = nullptr;
    std::optional<SweepBox> sweep_box{};
};

Built build(const RunSettings& run, SolverMode mode, BuildArgs args = {}) {
    const test::TestGpu& gpu = shared_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(run, mode, args.floor_contact, RefinementOptions{}, gpu.device, gpu.queue,
                                 std::move(args.ahead), std::move(args.reuse), std::move(args.sweep_box),
                                 args.continued);
    return {std::move(model), testing::internal::GetCapturedStdout()};
}

std::size_t position_of(const std::string& out, const std::string& text) {
    const std::size_t at = out.find(text);
    EXPECT_NE(at, std::string::npos) << "missing: " << text << "\nin:\n" << out;
    return at;
}

// The millisecond values of the "SWAP TIMING" lines, in order.
std::vector<double> swap_timings(const std::string& out) {
    std::vector<double> values;
    for (const char* stage : {"geometry", "cpu levels", "shaders"}) {
        const std::string key = fmt::format("SWAP TIMING {} ", stage);
        const std::size_t at = out.find(key);
        if (at == std::string::npos) continue;
        values.push_back(std::stod(out.substr(at + key.size())));
    }
    return values;
}

std::array<std::uint32_t, 3> dims_of(const AmrLevel& level) { return level.dims; }

// Free stream at `speed` on every level of the model, solid where its geometry is.
VelocityDensity free_stream_snapshot(const AmrModel& model, double speed) {
    VelocityDensity flow;
    flow.inflow_speed = speed;
    for (const LevelBuildRecord& record : model.level_records) {
        flow.fields.emplace_back(record.geometry.mask.size(), FlowRecord{static_cast<float>(speed), 0.0f, 0.0f, 1.0f});
        flow.solid.push_back(record.geometry.solid);
    }
    return flow;
}

bool all_zero(const std::vector<std::uint32_t>& words) {
    return std::all_of(words.begin(), words.end(), [](std::uint32_t w) { return w == 0; });
}

TEST(AmrModelBuildGpu, SampleSphereFastProduction) {
    const test::TestGpu& gpu = shared_gpu();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-amr-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "run").string();
    const ScopedEnv timing("KESTRUM_SWAP_TIMING", "1");
    const ScopedEnv dump("KESTRUM_DUMP_MASK", prefix);
    const ScopedEnv two_fields("KESTRUM_AMR2F", std::nullopt);
    const RunSettings run = sphere_run();

    start_startup_timeline("test");
    Built first = build(run, SolverMode::Fast);
    end_startup_timeline("test");
    ASSERT_TRUE(first.model.has_value()) << first.model.error() << "\n" << first.out;
    const AmrModel& m = *first.model;
    const std::string& out = first.out;

    ASSERT_EQ(m.levels.size(), 3u);
    EXPECT_THAT(dims_of(m.levels[0]), ElementsAre(28u, 14u, 14u));
    EXPECT_THAT(dims_of(m.levels[1]), ElementsAre(36u, 22u, 22u));
    EXPECT_THAT(dims_of(m.levels[2]), ElementsAre(60u, 38u, 38u));
    EXPECT_EQ(m.name, "Fast AMR");
    EXPECT_EQ(m.finest, 2u);

    // Progress lines in their order, and the timing lines cumulative.
    const std::string memory =
        fmt::format("GPU memory for the grid buffers: about {:.2f} GB (3 levels)\n", static_cast<double>(m.gpu_bytes) / 1e9);
    const std::size_t geometry_ready = position_of(out, "· solver: voxels and geometry ready\n");
    const std::size_t levels_ready = position_of(out, "· solver: grid levels ready (CPU)\n");
    const std::size_t compiled = position_of(out, "· solver: shaders compiled\n");
    const std::size_t memory_line = position_of(out, memory);
    const std::size_t on_gpu = position_of(out, "· solver: buffers and initial flow on the GPU\n");
    EXPECT_LT(geometry_ready, levels_ready);
    EXPECT_LT(levels_ready, compiled);
    EXPECT_LT(compiled, memory_line);
    EXPECT_LT(memory_line, on_gpu);
    EXPECT_EQ(out.find("GPU voxels"), std::string::npos);
    const std::vector<double> ms = swap_timings(out);
    ASSERT_EQ(ms.size(), 3u) << out;
    EXPECT_LE(ms[0], ms[1]);
    EXPECT_LE(ms[1], ms[2]);

    // The grid estimate: 96 per boundary-list entry, 44 per cell less 8 for the one field
    // buffer of Fast lean, the populations at the device's width.
    const std::uint64_t p = population_bytes_for_device(gpu.device) == 2 ? 38 : 76;
    std::uint64_t expected_bytes = 0;
    for (const AmrLevel& level : m.levels)
        expected_bytes += 96 * std::uint64_t{level.boundary_cells} + 36 * level.cells + p * (level.cells + level.cells % 2);
    EXPECT_EQ(m.gpu_bytes, expected_bytes);
    {
        const ScopedEnv amr2f("KESTRUM_AMR2F", "1");
        EXPECT_EQ(estimate_grid_bytes(gpu.device, m.levels, m.kernels), m.gpu_bytes + 8 * 109'552);
    }

    EXPECT_EQ(m.level_records[0].flags, 0x2080u);
    EXPECT_EQ(m.level_records[1].flags, 0x2280u);
    EXPECT_EQ(m.level_records[2].flags, 0x2280u);

    // The ramp: from a thousandth of the inflow speed to it over 1600 / 2² coarse steps.
    EXPECT_EQ(m.ramp.start_speed, 0.001 * m.physical.lattice_speed);
    EXPECT_EQ(m.ramp.target_speed, m.physical.lattice_speed);
    EXPECT_EQ(m.ramp.length, 400u);
    EXPECT_FALSE(m.ramp.done);
    EXPECT_TRUE(m.ramp.from_rest);
    EXPECT_EQ(m.retarget_steps, 28u);

    // Force normalisation by hand: coarse cells of 1/7 m, lattice speed 0.06 at 100 km/h, air
    // of 1.225 kg/m³, and the frontal area of the 1 m sphere (π/4 m², a little less for its
    // triangles). Forces are in coarse lattice units.
    EXPECT_NEAR(m.frontal_area, std::numbers::pi / 4.0, 0.01);
    const double dx = 1.0 / 7.0;
    const double dt = 0.06 * dx / (100.0 / 3.6);
    EXPECT_NEAR(m.coefficient_scale / (0.5 * 0.06 * 0.06 * m.frontal_area / (dx * dx)), 1.0, 1e-9);
    EXPECT_NEAR(m.force_scale / (1.225 * std::pow(dx, 4) / (dt * dt)), 1.0, 1e-9);

    // Production read-back: one unused segment beside the offsets; the batch-check kit with
    // one impulse slot on level 0 and two on the finer levels.
    ASSERT_EQ(m.readback.size(), 1u);
    EXPECT_EQ(m.readback[0].buffer.label(), "AMR readback (unused)");
    EXPECT_EQ(m.readback[0].buffer.size(), 16u);
    EXPECT_TRUE(m.verify_readback.empty());
    EXPECT_EQ(m.readback_level_offsets.size(), 3u);
    ASSERT_TRUE(m.batch_check.has_value());
    ASSERT_EQ(m.batch_check->levels.size(), 3u);
    const BatchCheckLevel& coarse = m.batch_check->levels[0];
    EXPECT_EQ(coarse.impulse_slot1, coarse.impulse_slot0);
    EXPECT_NE(m.batch_check->levels[1].impulse_slot1, m.batch_check->levels[1].impulse_slot0);
    EXPECT_NE(m.batch_check->levels[2].impulse_slot1, m.batch_check->levels[2].impulse_slot0);
    // The sphere lies inside level 1: no coarse wall cell is left uncovered.
    EXPECT_EQ(coarse.link_count, 0u);
    EXPECT_EQ(coarse.impulse_slot0.size(), 16u);
    EXPECT_EQ(coarse.batch_check_count, 5488u);
    EXPECT_EQ(m.batch_check->levels[2].link_count, m.level_records[2].geometry.boundary_count);
    EXPECT_EQ(m.no_eddy.size(), 16u);
    EXPECT_EQ(m.finest_eddy.size(), 4u * 43'320);
    EXPECT_EQ(m.initial_flow[0].fields.size(), 0u);  // released once on the GPU
    EXPECT_EQ(find_model_voxel_window(model_voxel_window_key_xy(60, 38), 38), std::nullopt);

    // The finest mask, dumped once per build: one byte per cell, 1 solid, 2 boundary.
    std::ifstream dumped(prefix + "-build000.bin", std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(dumped), {}};
    ASSERT_EQ(bytes.size(), 86'640u);
    const auto& finest_mask = m.level_records[2].geometry.mask;
    const auto solid = std::count(finest_mask.begin(), finest_mask.end(), 1u);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 1), solid);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 2), m.level_records[2].geometry.boundary_count);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0) + std::count(bytes.begin(), bytes.end(), 1) +
                  std::count(bytes.begin(), bytes.end(), 2),
              86'640);
    EXPECT_GT(solid, 0);

    // Views and statistics of the running model.
    FastMidModel running{std::make_shared<AmrModel>(std::move(*first.model))};
    const AmrModel& held = *running.multi_level();
    const StepStats stats = model_step_stats(running);
    EXPECT_NEAR(stats.finest_cell_mm, 1000.0 / 28.0, 1e-9);
    EXPECT_EQ(stats.cells, 109'552u);
    EXPECT_EQ(stats.gpu_bytes, held.gpu_bytes);
    ModelViews views = model_level_views(running);
    RefinementOptions options;
    const auto plan = plan_refinement(run.tunnel, options, SolverMode::Fast);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(views.levels.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(views.levels[k].origin, plan->levels[k].origin) << k;
        EXPECT_EQ(views.levels[k].scale, 1u << k) << k;
        EXPECT_EQ(views.levels[k].fields[0], views.levels[k].fields[1]) << k;
        EXPECT_EQ(views.levels[k].mask, held.levels[k].mask) << k;
    }
    EXPECT_THAT(views.coarse_dims, ElementsAre(28u, 14u, 14u));
    EXPECT_EQ(views.cell_size, plan->setup.dx);
    EXPECT_EQ(views.lattice_inflow_velocity, plan->setup.lattice_speed);
    EXPECT_FALSE(views.symmetry);
    // A fresh model starts at the start speed: its coarse fields are not all zero.
    const std::vector<std::uint32_t> fresh_fields = test::read_words(gpu.device, views.levels[0].fields[0]);
    EXPECT_FALSE(all_zero(fresh_fields));

    // The same run again with the running kernels offered: nothing compiled, a continued flow
    // starts its ramp done at the snapshot's speed.
    const std::optional<ReusableKernels> offer = amr_update_snapshot(running);
    ASSERT_TRUE(offer.has_value());
    const FlowSnapshot snapshot = free_stream_snapshot(held, 0.05);
    Built continued = build(run, SolverMode::Fast, {.reuse = offer, .continued = &snapshot});
    ASSERT_TRUE(continued.model.has_value()) << continued.model.error();
    EXPECT_THAT(continued.out, HasSubstr("Model update: pipelines of the running session reused\n"));
    EXPECT_EQ(continued.model->kernels.passes[0], held.kernels.passes[0]);
    EXPECT_TRUE(continued.model->ramp.done);
    EXPECT_FALSE(continued.model->ramp.from_rest);
    EXPECT_EQ(continued.model->ramp.length, 1u);
    EXPECT_EQ(continued.model->ramp.start_speed, 0.05);
    EXPECT_EQ(continued.model->ramp.target_speed, 0.05);
    EXPECT_TRUE(std::filesystem::exists(prefix + "-build001.bin"));

    // The builder entry hands a run with levels and the running kernels to this builder.
    testing::internal::CaptureStdout();
    auto entry = build_model(std::nullopt, std::make_shared<const ReusableKernels>(*offer), RefinementOptions{},
                             gpu.device, gpu.queue, run, nullptr, false, SolverMode::Fast);
    const std::string entry_out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->kind(), FastMidModel::MultiLevel);
    EXPECT_THAT(entry_out, HasSubstr("Model update: pipelines of the running session reused\n"));

    // A used offer without a flow starts from rest: every packed field is zero.
    Built at_rest = build(run, SolverMode::Fast, {.reuse = offer});
    ASSERT_TRUE(at_rest.model.has_value()) << at_rest.model.error();
    EXPECT_TRUE(all_zero(test::read_words(gpu.device, at_rest.model->levels[0].fields[0])));
    EXPECT_TRUE(all_zero(test::read_words(gpu.device, at_rest.model->levels[2].fields[0])));

    // The sphere resting on a no-slip floor builds when floor contact is allowed.
    RunSettings on_floor = run;
    on_floor.tunnel.floor = FloorKind::no_slip;
    Built grounded = build(on_floor, SolverMode::Fast, {.floor_contact = true, .reuse = offer});
    ASSERT_TRUE(grounded.model.has_value()) << grounded.model.error();
    EXPECT_EQ(grounded.model->level_records[0].flags & 0xc, 4u);

    // A view keeps its buffer after the model is gone.
    const gpu::Buffer kept = views.levels[0].fields[0];
    running = FastMidModel{};
    views.levels.clear();
    EXPECT_EQ(test::read_words(gpu.device, kept), fresh_fields);
    std::filesystem::remove_all(dir);
}

TEST(AmrModelBuildGpu, RefusalsBeforeAnyShaderLeaveNoVoxelWindow) {
    const ScopedEnv timing("KESTRUM_SWAP_TIMING", "1");
    const RunSettings run = sphere_run();
    auto config = build_amr_config(run, SolverMode::Fast, false, {});
    ASSERT_TRUE(config.has_value()) << config.error();
    auto geometry = build_plan_geometry(run, config->plan, false);
    ASSERT_TRUE(geometry.has_value()) << geometry.error();
    ASSERT_EQ(geometry->size(), 3u);

    auto one_short = *geometry;
    one_short.pop_back();
    auto ghost = *geometry;
    ghost[1].mask[0 + 36 * (11 + 22 * 11)] = 1;  // x = 0: level 1's edge layer
    auto touch = *geometry;
    touch[1].floor = 1;
    auto short_mask = *geometry;
    short_mask[2].mask.pop_back();
    RunSettings on_floor = run;
    on_floor.tunnel.floor = FloorKind::no_slip;
    VelocityDensity two_levels;
    for (std::size_t k = 0; k < 2; ++k) {
        two_levels.fields.emplace_back((*geometry)[k].mask.size(), FlowRecord{0.01f, 0.0f, 0.0f, 1.0f});
        two_levels.solid.push_back((*geometry)[k].solid);
    }
    const FlowSnapshot fewer_levels = two_levels;

    struct Case {
        const char* name;
        const RunSettings& run;
        std::optional<std::vector<LevelGeometry>> ahead;
        const FlowSnapshot* continued;
        const char* error;
    };
    const Case cases[] = {
        {"geometry a level short", run, one_short, nullptr, "Fast AMR geometry level count differs from the plan"},
        {"solid in the ghost layer", run, ghost, nullptr,
         "Fast AMR: the model reaches the level-1 ghost layer; enlarge the refinement margin"},
        {"changed touch byte", run, touch, nullptr, "Fast AMR geometry touch flags differ from the refinement layout"},
        {"short mask", run, short_mask, nullptr, "Fast AMR geometry sizes differ from the layout"},
        {"resting on the floor", on_floor, std::nullopt, nullptr,
         "Fast AMR floor-contact geometry requires --experimental-floor-contact or more clearance"},
        {"snapshot a level short", run, *geometry, &fewer_levels, "The flow to continue does not fit this grid"},
    };
    for (const Case& c : cases) {
        set_model_voxel_windows({ModelVoxelWindow{{1, 1, 1}, model_voxel_window_key_xy(60, 38), 38, {2, 2, 2}}});
        Built refused = build(c.run, SolverMode::Fast, {.ahead = c.ahead, .continued = c.continued});
        ASSERT_FALSE(refused.model.has_value()) << c.name;
        EXPECT_EQ(refused.model.error(), c.error) << c.name;
        EXPECT_THAT(refused.out, Not(HasSubstr("SWAP TIMING shaders"))) << c.name;
        EXPECT_EQ(find_model_voxel_window(model_voxel_window_key_xy(60, 38), 38), std::nullopt) << c.name;
    }
}

TEST(AmrModelBuildGpu, SampleSphereMidTurbulence) {
    const ScopedEnv sa32("KESTRUM_SA32", std::nullopt);
    RunSettings run = sphere_run();
    run.turbulence = 0;
    Built with_sa = build(run, SolverMode::Mid);
    ASSERT_TRUE(with_sa.model.has_value()) << with_sa.model.error();
    const AmrModel& m = *with_sa.model;
    EXPECT_EQ(m.name, "Mid AMR");
    EXPECT_THAT(with_sa.out, HasSubstr("Mid SA: DDES (C_DES 0.7) runs also for sarans.\n"));
    EXPECT_EQ(m.level_records[0].flags, 0x3481u);
    EXPECT_EQ(m.level_records[1].flags, 0x36A1u);
    EXPECT_EQ(m.level_records[2].flags, 0x36E1u);
    ASSERT_TRUE(m.sa.has_value());
    EXPECT_TRUE(m.sa->half_precision);
    EXPECT_EQ(m.sa->dims.nx, 60u);
    EXPECT_EQ(m.sa->dims.nz, 38u);
    // Mid keeps two field buffers per level.
    EXPECT_NE(m.levels[2].fields[0], m.levels[2].fields[1]);

    // The same kernels serve a Mid run without turbulence: no SA state, no DDES line.
    run.turbulence = kNoTurbulenceModel;
    Built without = build(run, SolverMode::Mid, {.reuse = m.reusable_kernels});
    ASSERT_TRUE(without.model.has_value()) << without.model.error();
    EXPECT_THAT(without.out, HasSubstr("Model update: pipelines of the running session reused\n"));
    EXPECT_THAT(without.out, Not(HasSubstr("Mid SA")));
    EXPECT_FALSE(without.model->sa.has_value());
    EXPECT_EQ(without.model->level_records[2].flags, 0x32A1u);
    EXPECT_TRUE(without.model->slot_layouts.empty());

    // A sweep box gives every level its fixed slots, and each level's walls sit at theirs.
    Built swept = build(run, SolverMode::Mid, {.reuse = m.reusable_kernels, .sweep_box = SweepBox{{0, 0, 0}, {1, 1, 1}}});
    ASSERT_TRUE(swept.model.has_value()) << swept.model.error();
    ASSERT_EQ(swept.model->slot_layouts.size(), 3u);
    for (std::size_t level = 0; level < 3; ++level) {
        const SlotLayout& slots = swept.model->slot_layouts[level];
        const LevelGeometry& g = swept.model->level_records[level].geometry;
        EXPECT_EQ(g.boundary_count, slots.outside_slots + slots.box_slots) << level;
        EXPECT_GT(slots.box_slots, 0u) << level;
        for (std::size_t i = 0; i < g.mask.size(); ++i) {
            if (g.mask[i] >= 2) {
                ASSERT_EQ(slots.slots[i], g.mask[i] - 2) << "level " << level << " cell " << i;
            }
        }
    }

    // KESTRUM_SA32 keeps the history in 32 bits.
    run.turbulence = 1;
    const ScopedEnv wide("KESTRUM_SA32", "1");
    Built wide_sa = build(run, SolverMode::Mid, {.reuse = m.reusable_kernels});
    ASSERT_TRUE(wide_sa.model.has_value()) << wide_sa.model.error();
    EXPECT_THAT(wide_sa.out, Not(HasSubstr("Mid SA: DDES")));
    ASSERT_TRUE(wide_sa.model->sa.has_value());
    EXPECT_FALSE(wide_sa.model->sa->half_precision);
}

// A part around the whole sphere moving at 1 m/s along the model's x.
MovingPart sphere_part(const TriangleMesh& mesh) {
    MovingPart part;
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.velocity = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t a = 0; a < 3; ++a) {
        part.rest_min[a] = mesh.min[a] - 1.0;
        part.rest_max[a] = mesh.max[a] + 1.0;
    }
    return part;
}

struct MovingPartsCleared {
    ~MovingPartsCleared() {
        set_moving_parts({});
        set_animation_sweep_box(std::nullopt);
    }
};

TEST(AmrModelBuildGpu, MovingPartsWithoutGpuPoses) {
    const MovingPartsCleared cleared;
    const ScopedEnv gpu_voxels("KESTRUM_GPU_VOXEL", std::nullopt);
    const RunSettings run = sphere_run();
    set_moving_parts({sphere_part(*run.mesh)});
    set_animation_sweep_box(std::nullopt);
    Built first = build(run, SolverMode::Fast);
    ASSERT_TRUE(first.model.has_value()) << first.model.error();
    const AmrModel& m = *first.model;
    const std::string& out = first.out;
    const std::size_t parts = position_of(out, "Moving parts: 1 with wall velocity\n");
    const std::size_t voxels_off = position_of(out, "GPU voxels off for this run: no sweep of the moving parts\n");
    const std::string finest_walls = fmt::format("Moving parts level 2: {} wall cells, wall speed up to 0.",
                                                 m.level_records[2].geometry.boundary_count);
    const std::size_t level0 = position_of(out, "Moving parts level 0: ");
    const std::size_t level2 = position_of(out, finest_walls);
    const std::size_t memory = position_of(out, "GPU memory for the grid buffers: about ");
    EXPECT_LT(parts, voxels_off);
    EXPECT_LT(voxels_off, level0);
    EXPECT_LT(level0, level2);
    EXPECT_LT(level2, memory);
    EXPECT_THAT(out, Not(HasSubstr(finest_walls + "0000")));  // the walls move
    EXPECT_FALSE(m.gpu_voxels.has_value());
    EXPECT_EQ(m.reusable_kernels.key[3], 1u);

    // With a sweep but no animated triangles the pose preparation refuses, which is said the
    // same way, and the model is built without GPU voxels; with GPU voxels switched off
    // nothing is said.
    set_animation_sweep_box(SweepBox{{-1.0, -1.0, -1.0}, {1.0, 1.0, 1.0}});
    set_animation_entries({});
    Built swept = build(run, SolverMode::Fast, {.reuse = m.reusable_kernels});
    ASSERT_TRUE(swept.model.has_value()) << swept.model.error();
    EXPECT_THAT(swept.out, HasSubstr("GPU voxels off for this run: GPU voxels: no light moving part\n"));
    EXPECT_THAT(swept.out, Not(HasSubstr("GPU voxels: window")));
    EXPECT_FALSE(swept.model->gpu_voxels.has_value());
    const ScopedEnv off("KESTRUM_GPU_VOXEL", "0");
    Built switched_off = build(run, SolverMode::Fast, {.reuse = m.reusable_kernels});
    ASSERT_TRUE(switched_off.model.has_value()) << switched_off.model.error();
    EXPECT_THAT(switched_off.out, Not(HasSubstr("GPU voxels")));
}

TEST(AmrModelBuildGpu, SampleSphereReferenceCheckPath) {
    RunSettings run = sphere_run();
    run.verify = true;
    Built checked = build(run, SolverMode::Fast);
    ASSERT_TRUE(checked.model.has_value()) << checked.model.error();
    const AmrModel& m = *checked.model;
    for (const LevelBuildRecord& record : m.level_records) EXPECT_EQ(record.flags, 0u);
    EXPECT_FALSE(m.batch_check.has_value());
    EXPECT_EQ(m.readback.size(), 17u);
    ASSERT_EQ(m.verify_readback.size(), 3u);
    EXPECT_EQ(m.verify_readback[2].size(), 5u);
    // The CPU references keep the initial flow; the plain family has two field buffers.
    EXPECT_EQ(m.initial_flow[2].fields.size(), 86'640u);
    EXPECT_EQ(m.references.size(), 2u);
    EXPECT_NE(m.levels[0].fields[0], m.levels[0].fields[1]);
}

// ---- read-back layout on levels of known buffer sizes -----------------------------------------

AmrLevel level_of_sizes(const gpu::Device& device, std::uint64_t pops, std::uint64_t field, std::uint64_t impulse) {
    using namespace gpu::BufferUsage;
    AmrLevel level;
    for (gpu::Buffer& b : level.populations.buffers) b = device.create_buffer({"pops", pops, STORAGE | COPY_SRC});
    level.fields[0] = device.create_buffer({"fields", field, STORAGE | COPY_SRC});
    level.fields[1] = level.fields[0];
    level.impulse = device.create_buffer({"impulse", impulse, STORAGE | COPY_SRC});
    return level;
}

TEST(AmrReadbackGpu, SegmentsAndOffsetsOfThreeLevels) {
    const test::TestGpu& gpu = shared_gpu();
    const std::vector<AmrLevel> levels{level_of_sizes(gpu.device, 100, 40, 16), level_of_sizes(gpu.device, 200, 80, 32),
                                       level_of_sizes(gpu.device, 400, 160, 64)};
    const AmrReadback checked = build_readback(gpu.device, levels, true);
    ASSERT_EQ(checked.segments.size(), 17u);
    EXPECT_EQ(checked.segments[0].buffer.label(), "AMR readback");
    // Level 0: 3 × 100 populations, 40 field bytes, one impulse of 16 → 356 bytes.
    EXPECT_THAT(checked.layout.level_offsets, ElementsAre(0u, 356u, 356u + 600 + 80 + 64));
    EXPECT_THAT(checked.layout.ends, ElementsAre(300u, 956u, 1100u + 1200));
    EXPECT_EQ(checked.layout.field_ranges[0], (std::array<std::uint64_t, 2>{340, 340}));
    EXPECT_EQ(checked.layout.field_ranges[1], (std::array<std::uint64_t, 2>{1036, 1068}));
    EXPECT_EQ(checked.segments[16].offset, 2300u + 160 + 64);
    ASSERT_EQ(checked.verify.size(), 3u);
    EXPECT_EQ(checked.verify[1].size(), 5u);
    EXPECT_EQ(checked.verify[1][0].buffer.label(), "AMR verify readback");

    const AmrReadback production = build_readback(gpu.device, levels, false);
    ASSERT_EQ(production.segments.size(), 1u);
    EXPECT_EQ(production.segments[0].buffer.label(), "AMR readback (unused)");
    EXPECT_TRUE(production.verify.empty());
    EXPECT_EQ(production.layout.ends, checked.layout.ends);
}

}  // namespace
}  // namespace kestrum
