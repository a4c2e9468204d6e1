// A Precise solver built with a hand-made GPU-voxel window in the hand-over slot: the finest
// level takes it, lays its wall list out around it and hands the voxeliser its own buffers and
// offsets, with the SA wall-distance refresh when the run has the SA transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "amr/car_run_fixture.hpp"
#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/precise_tuning.hpp"
#include "core/shared_state.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "moving/gpu_pose.hpp"
#include "moving/window_ahead.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "shared/car_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

using Words = std::vector<std::uint32_t>;
constexpr GridDims kDims{8, 8, 8};
constexpr std::uint32_t kWindowCells = 64;

// An 8³ fluid level with one wall cell at (0, 0, 0) (record 0) and the records from `slot_base`
// on reserved for the 4 × 4 × 4 window at (2, 2, 2).
std::unique_ptr<test::PreciseTestLevel> window_level(std::uint32_t slot_base) {
    auto level = test::empty_precise_level(kDims);
    LevelGeometry& g = level->geometry;
    g.mask[0] = 2;
    g.boundary_count = slot_base + kWindowCells;
    g.links.assign(7 * std::size_t{g.boundary_count}, 0u);
    return level;
}

// The window's static part all fluid, nothing moving yet.
PreciseVoxelHandover hand_window(std::uint32_t slot_base, GridDims key) {
    PreciseVoxelHandover h;
    GpuVoxelWindow& w = h.window.window;
    w.lo = {2, 2, 2};
    w.dims = {4, 4, 4};
    w.win_hi = {4, 4, 4};
    w.grid = {8, 8, 8};
    w.state.assign(2 * kWindowCells, 0u);
    w.column_info.assign(16, {0, 0, 0, 0});
    w.static_links.assign(14 * kWindowCells, 0xFFFFFFFFu);
    w.normal_offsets.assign(kWindowCells + 1, 0u);
    w.brick_item_capacity = 16;
    w.output_record_count = kWindowCells;
    w.slot_base = slot_base;
    h.key_xy = model_voxel_window_key_xy(key.nx, key.ny);
    h.key_z = key.nz;
    return h;
}

class PreciseGpuVoxelHookup : public test::PreciseDeviceSuite {
protected:
    std::expected<PreciseBase, std::string> build(const test::PreciseTestLevel& level, bool sa) {
        PreciseRunDescription run = test::plain_precise_run(0.04f);
        run.sa_on = sa;
        testing::internal::CaptureStdout();
        auto base = precise_base_new(gpu_->device, gpu_->queue, run, std::span(&level.input, 1));
        printed_ = testing::internal::GetCapturedStdout();
        return base;
    }
    Words words(const gpu::Buffer& buffer) { return test::read_words(gpu_->device, buffer); }
    std::string printed_;
};

TEST_F(PreciseGpuVoxelHookup, FinestLevelTakesTheWindowAndBuildsTheVoxeliser) {
    ScopedEnv nolist("KESTRUM_GV_NOLIST", nullptr);
    ScopedEnv list("KESTRUM_GV_LIST", nullptr);
    ScopedEnv nosort("KESTRUM_GV_NOSORT", nullptr);
    const auto level = window_level(1);
    set_gpu_voxel_handover(hand_window(1, kDims));
    auto base = build(*level, true);
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_FALSE(take_gpu_voxel_handover(kDims).has_value()) << "taking the window empties the slot";
    ASSERT_TRUE(base->voxelizer.has_value());
    EXPECT_TRUE(base->voxelizer->precise_target);
    EXPECT_TRUE(base->voxelizer->wall_distance_refresh.has_value());

    // The wall cell outside, then the window's 64 cells in index order (no wall cell inside).
    const PreciseLevel& l = base->levels[0];
    EXPECT_EQ(l.wall_list_length, 1 + kWindowCells);
    const Words links = words(l.buffers[2]);
    const std::uint32_t b = 7 * (1 + kWindowCells);
    ASSERT_GT(links.size(), b + 2 + kWindowCells);
    EXPECT_EQ(links[b], 1 + kWindowCells);
    EXPECT_EQ(links[b + 1], 0u);
    EXPECT_EQ(links[b + 2], kDims.index(2, 2, 2));
    EXPECT_EQ(links[b + 1 + kWindowCells], kDims.index(5, 5, 5));
    // The bulk bits follow N_w, the list, N_f, the face list and the marker.
    const std::uint32_t faces = links[b + 2 + kWindowCells];
    EXPECT_EQ(base->voxelizer->fluid_bits_offset, b + 3 + 1 + kWindowCells + faces);
    EXPECT_EQ(links[b + 2 + kWindowCells + faces + 1], 1u);
}

TEST_F(PreciseGpuVoxelHookup, NoListKeepsTheWindowOutOfTheLists) {
    ScopedEnv nolist("KESTRUM_GV_NOLIST", "1");
    const auto level = window_level(1);
    set_gpu_voxel_handover(hand_window(1, kDims));
    auto base = build(*level, false);
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_FALSE(take_gpu_voxel_handover(kDims).has_value());
    EXPECT_EQ(base->levels[0].wall_list_length, 1u);
}

TEST_F(PreciseGpuVoxelHookup, AWindowOfOtherDimsStaysInTheSlot) {
    const auto level = window_level(1);
    const GridDims other{8, 8, 9};
    set_gpu_voxel_handover(hand_window(1, other));
    auto base = build(*level, false);
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_FALSE(base->voxelizer.has_value());
    EXPECT_EQ(base->levels[0].wall_list_length, 1u);
    EXPECT_TRUE(take_gpu_voxel_handover(other).has_value());
}

TEST_F(PreciseGpuVoxelHookup, WindowSlotsPast65535GiveTheWideMask) {
    // Every value of the level's own mask fits 16 bits; the voxeliser may write up to slot base
    // + 64 + 1: 65,535 + 1 with slot base 65,471, one more with 65,472.
    struct Case {
        std::uint32_t slot_base;
        std::uint32_t tag;
    };
    for (const Case& c : {Case{65'470, 0x4d313600u}, Case{65'471, 0x4d333200u}}) {
        const auto level = window_level(c.slot_base);
        set_gpu_voxel_handover(hand_window(c.slot_base, kDims));
        auto base = build(*level, false);
        ASSERT_TRUE(base.has_value()) << base.error();
        ASSERT_TRUE(base->voxelizer.has_value());
        EXPECT_EQ(words(base->levels[0].mask).at(0), c.tag) << c.slot_base;
    }
}

TEST_F(PreciseGpuVoxelHookup, TwoNormalWordsKeepTheVoxelsOff) {
    const auto level = window_level(1);
    set_gpu_voxel_handover(hand_window(1, kDims));
    precise_tuning().knob_two.store(1);
    auto base = build(*level, false);
    test::reset_precise_tuning();
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_FALSE(base->voxelizer.has_value());
    EXPECT_NE(printed_.find("GPU voxels off for this run: two normal words per wall cell\n"), std::string::npos)
        << printed_;
    EXPECT_FALSE(take_gpu_voxel_handover(kDims).has_value());
}

// The sample car whose front wheels are its moving parts, swept by their box: the run build
// prepares the finest level's window with the pose preparation and the finest level takes it.
class PreciseGpuVoxelRunBuild : public PreciseGpuVoxelHookup {
protected:
    void SetUp() override {
        PreciseGpuVoxelHookup::SetUp();
        set_heavy_parts_moving(false);
        set_cached_model_closed(std::nullopt);
        test::clear_car_animation();
        test::animate_car_wheels(*sample_car(), 0.0);
    }
    void TearDown() override {
        // A build that prepares no window leaves the static part it started ahead running.
        if (auto ahead = take_window_ahead()) ahead->stop_and_join();
        test::clear_car_animation();
        set_gpu_voxel_handover(std::nullopt);
        PreciseGpuVoxelHookup::TearDown();
    }
    // One level, so that the finest level is the tunnel's own grid; with the SA transport.
    std::expected<PreciseRun, std::string> build_car(bool no_gpu_voxels = false, FloorKind floor = FloorKind::none,
                                                     std::vector<RunWheel> wheels = {}) {
        PhysicalSettings settings;
        settings.run = car_run(80.0);
        settings.run.tunnel.levels = 0;
        settings.run.tunnel.floor = floor;
        settings.run.wheels = std::move(wheels);
        settings.no_gpu_voxels = no_gpu_voxels;
        precise_tuning().precise_sa.store(1);
        testing::internal::CaptureStdout();
        auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
        printed_ = testing::internal::GetCapturedStdout();
        return run;
    }

private:
    ScopedEnv voxels_{"KESTRUM_GPU_VOXEL", nullptr};
    ScopedEnv nolist_{"KESTRUM_GV_NOLIST", nullptr};
    ScopedEnv list_{"KESTRUM_GV_LIST", nullptr};
    ScopedEnv nosort_{"KESTRUM_GV_NOSORT", nullptr};
};

TEST_F(PreciseGpuVoxelRunBuild, MovingWheelsGetTheWindowAndTheVoxeliser) {
    auto run = build_car();
    const std::string& printed = printed_;
    ASSERT_TRUE(run.has_value()) << run.error() << "\n" << printed;
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("GPU voxels off")));
    ASSERT_TRUE(run->solver.voxelizer.has_value()) << printed;
    const GpuVoxelizer& voxelizer = *run->solver.voxelizer;
    EXPECT_TRUE(voxelizer.precise_target);
    EXPECT_TRUE(voxelizer.wall_distance_refresh.has_value());

    // The line names the window's cells, the finest level and the first reserved slot.
    const std::size_t finest = run->plan.levels.size() - 1;
    const PoseWindowCells cells = pose_window_cells(voxelizer.window);
    ASSERT_GT(cells.cells, 0u);
    const std::string line = fmt::format("GPU voxels (Precise): window of {} cells on level {}, slots from {}, prepared in ",
                                         cells.cells, finest, voxelizer.window.slot_base);
    EXPECT_THAT(printed, ::testing::HasSubstr(line));
    EXPECT_TRUE(std::regex_search(printed, std::regex(R"(GPU voxels \(Precise\): .*, prepared in \d+ ms\n)"))) << printed;
    EXPECT_THAT(printed, ::testing::HasSubstr("Moving parts: 2 with wall velocity (Precise)\n"));

    // The finest level took the window, whose every cell is in its wall list.
    const RefinementLevel& level = run->plan.levels.back();
    EXPECT_FALSE(take_gpu_voxel_handover({level.nx, level.ny, level.nz}).has_value());
    const PreciseLevel& fine = run->solver.levels.back();
    EXPECT_GE(fine.wall_list_length, cells.cells);
    EXPECT_EQ(voxelizer.window.grid, (std::array<std::uint32_t, 3>{level.nx, level.ny, level.nz}));
    // The voxeliser writes slot + 2 into the finest mask; the mask's form leaves room for the
    // highest slot.
    const Words mask = words(fine.mask);
    const bool wide = std::uint64_t{voxelizer.window.slot_base} + cells.cells + 1 >= 65'536;
    EXPECT_EQ(mask.at(0), wide ? 0x4d333200u : 0x4d313600u);
}

TEST_F(PreciseGpuVoxelRunBuild, APoseRewritesTheWindowPartOfTheListAndItsWallDistances) {
    auto run = build_car();
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->solver.voxelizer.has_value()) << printed_;
    ASSERT_TRUE(run->solver.sa.has_value());
    GpuVoxelizer& voxelizer = *run->solver.voxelizer;
    const PreciseLevel& fine = run->solver.levels.back();
    const PoseWindowCells window = pose_window_cells(voxelizer.window);
    const auto inside = [&](std::uint32_t cell) {
        const std::uint32_t nx = fine.dims.nx;
        const std::uint32_t ny = fine.dims.ny;
        const std::array<std::int64_t, 3> c{cell % nx, cell / nx % ny, cell / nx / ny};
        for (std::size_t a = 0; a < 3; ++a)
            if (c[a] < window.lo[a] || c[a] >= window.hi[a]) return false;
        return true;
    };

    // The wall list: the walls outside the window, then every window cell.
    const Words links = words(fine.buffers[2]);
    const std::uint32_t b = run->solver.uniforms.back().params.off2[3];
    const std::uint32_t length = links.at(b);
    std::uint32_t outside = 0;
    while (outside < length && !inside(links.at(b + 1 + outside))) ++outside;
    ASSERT_EQ(length - outside, window.cells);
    Words window_cells;
    for (std::uint32_t k = outside; k < length; ++k) {
        EXPECT_TRUE(inside(links.at(b + 1 + k))) << k;
        window_cells.push_back(links.at(b + 1 + k));
    }
    std::sort(window_cells.begin(), window_cells.end());
    // The window part blanked, so that only the voxeliser can fill it again.
    const std::uint32_t offset = b + 1 + outside;
    gpu_->queue.write_buffer(fine.buffers[2], 4 * std::uint64_t{offset},
                             std::span<const std::uint32_t>(Words(window.cells, 0xFFFFFFFFu)));

    // The distance table from word 2H emptied, so that the pass must fill it again.
    const PreciseSa& sa = *run->solver.sa;
    Words state = words(sa.state);
    const std::size_t table = 2 * std::size_t{sa.half_words};
    std::fill(state.begin() + std::ptrdiff_t(table), state.end(), 0u);
    gpu_->queue.write_buffer(sa.state, 0, std::span<const std::uint32_t>(state));

    gpu::CommandEncoder encoder = gpu_->device.create_command_encoder();
    const auto posed = gpu_voxelize_pose(voxelizer, gpu_->queue, encoder, moving_parts_snapshot());
    ASSERT_TRUE(posed.has_value()) << posed.error();
    gpu_->queue.submit(encoder.finish());

    // The voxeliser wrote from B + 1 + (walls outside): N_w and the walls outside stay, the
    // window part holds every window cell once, and N_f and the face list behind it are
    // untouched. (The link records in front of B are the window slots' to rewrite.)
    const Words after = words(fine.buffers[2]);
    EXPECT_TRUE(std::equal(links.begin() + b, links.begin() + offset, after.begin() + b));
    Words rewritten(after.begin() + offset, after.begin() + offset + window.cells);
    std::sort(rewritten.begin(), rewritten.end());
    EXPECT_EQ(rewritten, window_cells);
    const std::uint32_t faces = links.at(b + 1 + length);
    EXPECT_TRUE(std::equal(links.begin() + b + 1 + length, links.begin() + b + 2 + length + faces,
                           after.begin() + b + 1 + length));

    // The SA values in front of word 2H stay; the window's fluid cells have their distances
    // back. The pass covers the window with a margin, not the whole level.
    const Words sa_after = words(sa.state);
    EXPECT_TRUE(std::equal(state.begin(), state.begin() + std::ptrdiff_t(table), sa_after.begin()));
    std::uint64_t fluid = 0;
    std::uint64_t measured = 0;
    std::uint64_t untouched = 0;
    const Words mask = words(fine.mask);
    const bool wide = mask.at(0) == 0x4d333200u;
    for (std::uint32_t cell = 0; cell < fine.cell_count; ++cell) {
        const std::uint32_t byte = (sa_after.at(table + cell / 4) >> (8 * (cell % 4))) & 0xffu;
        if (!inside(cell)) {
            untouched += byte == 0;
            continue;
        }
        const std::uint32_t m = wide ? mask.at(2 + cell) : (mask.at(2 + cell / 2) >> (16 * (cell % 2))) & 0xffffu;
        if (m == 1) continue;
        ++fluid;
        measured += byte != 0;
    }
    ASSERT_GT(fluid, 0u);
    EXPECT_GT(measured, fluid / 2) << measured << " of " << fluid;
    EXPECT_GT(untouched, 0u);
}

TEST_F(PreciseGpuVoxelRunBuild, OnAMovingFloorTheWindowStandsTheWheelsAndBridgesFloorGapsAsTheLevelDoes) {
    // The level bridges the floor gaps under the model on a moving floor, with or without
    // wheel records, and stands the wheels with a width on it; the window's passes must do
    // the same. Off a moving floor there are neither (and no wheels).
    const std::vector<RunWheel> two_wheels{{{1.0, 0.3, 0.5}, 0.3, {0.0, 0.0, 1.0}, 0.1},
                                           {{1.0, 0.3, -0.5}, 0.3, {0.0, 0.0, 1.0}, 0.1},
                                           {{2.0, 0.3, 0.5}, 0.3, {0.0, 0.0, 1.0}, 0.0}};
    struct Case {
        FloorKind floor;
        bool wheels;
        std::uint8_t contact;
        std::size_t plinths;
    };
    const Case cases[] = {
        {FloorKind::no_slip, false, 0, 0},
        {FloorKind::moving, false, 1, 0},
        {FloorKind::moving, true, 1, 2},
    };
    for (const Case& c : cases) {
        auto run = build_car(false, c.floor, c.wheels ? two_wheels : std::vector<RunWheel>{});
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_TRUE(run->solver.voxelizer.has_value()) << printed_;
        const GpuVoxelWindow& window = run->solver.voxelizer->window;
        EXPECT_EQ(window.contact, c.contact) << int(c.floor) << " " << c.wheels;
        EXPECT_EQ(window.plinths.size(), c.plinths) << int(c.floor) << " " << c.wheels;
    }
}

TEST_F(PreciseGpuVoxelRunBuild, NoGpuVoxelsFlagKeepsTheWindowOff) {
    auto run = build_car(true);
    ASSERT_TRUE(run.has_value()) << run.error();
    // No window and no reason (the geometry's own preparation may print its lines).
    EXPECT_THAT(printed_, ::testing::Not(::testing::HasSubstr("GPU voxels (Precise)")));
    EXPECT_THAT(printed_, ::testing::Not(::testing::HasSubstr("GPU voxels off")));
    EXPECT_FALSE(run->solver.voxelizer.has_value());
}

}  // namespace
}  // namespace kestrum
