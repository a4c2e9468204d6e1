// The sample car with its front wheels re-voxelised on the GPU: the multi-level build
// prepares the finest level's window, publishes it for the level buffers and owns the
// voxeliser; the running model takes turned wheels without CPU geometry work, checked
// against the CPU voxeliser pose by pose, and steps as a model built at its pose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "amr/amr_flow_state.hpp"
#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_pose.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "car_run_fixture.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/pose_verify_mesh.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "moving/window_ahead.hpp"
#include "shared/car_fixture.hpp"
#include "shared_gpu_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kSmallestCellMm = 40.0;
constexpr double kSingleGridCellMm = 100.0;
constexpr double kFiveDegrees = 5.0 * std::numbers::pi / 180.0;

struct Built {
    std::expected<AmrModel, std::string> model;
    std::string out;
};

Built build_car(std::optional<ReusableKernels> reuse = std::nullopt) {
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto model = build_amr_model(car_run(kSmallestCellMm), SolverMode::Fast, false, RefinementOptions{}, gpu.device,
                                 gpu.queue, std::nullopt, std::move(reuse), std::nullopt, nullptr);
    return {std::move(model), testing::internal::GetCapturedStdout()};
}

struct Applied {
    std::expected<bool, std::string> result;
    std::string out;
};

Applied apply_pose(FastMidModel& model, std::span<const MovingPart> parts, const TriangleMesh& posed) {
    testing::internal::CaptureStdout();
    auto result = amr_apply_gpu_pose(model, parts, posed.triangles);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// The window's corners in the cells of its grid (hi exclusive) and its cell count.
struct WindowInGrid {
    std::array<std::int64_t, 3> lo{}, hi{};
    std::uint64_t cells = 1;
};
WindowInGrid window_in_grid(const GpuVoxelWindow& w) {
    WindowInGrid g;
    for (std::size_t a = 0; a < 3; ++a) {
        g.lo[a] = std::int64_t{w.lo[a]} + w.win_lo[a];
        g.hi[a] = std::int64_t{w.lo[a]} + w.win_hi[a];
        g.cells *= w.win_hi[a] - w.win_lo[a];
    }
    return g;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CarWheelsOnTheGpu : public ::testing::Test {
protected:
    void SetUp() override {
        set_heavy_parts_moving(false);
        set_cached_model_closed(std::nullopt);
        set_pose_verify_mesh(std::nullopt);
        take_window_ahead();
        test::clear_car_animation();
        test::animate_car_wheels(*sample_car(), 0.0);
    }
    void TearDown() override { test::clear_car_animation(); }
};

TEST_F(CarWheelsOnTheGpu, BuildPreparesTheFinestWindowAndPosesFollowTheCpuVoxeliser) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kestrum-amr-pose-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "run").string();
    const ScopedEnv gpu_voxels("KESTRUM_GPU_VOXEL", std::nullopt);
    const ScopedEnv no_dump("KESTRUM_DUMP_MASK", std::nullopt);

    Built built = build_car();
    ASSERT_TRUE(built.model.has_value()) << built.model.error() << "\n" << built.out;
    const AmrModel& m = *built.model;
    const std::string& out = built.out;
    ASSERT_EQ(m.levels.size(), 3u);
    ASSERT_TRUE(m.gpu_voxels.has_value()) << out;
    ASSERT_TRUE(m.gpu_pose.has_value());

    // The window line names the finest level, its cells twice and the carried-over records;
    // one coverage line per coarser level, whose cells under the window are all covered by
    // the next finer level (the window keeps clear of the finest level's edge).
    const GpuVoxelWindow& w = m.gpu_pose->window;
    const auto [lo, hi, cells] = window_in_grid(w);
    EXPECT_GT(cells, 0u);
    const std::string window_line =
        fmt::format("GPU voxels: window [{}, {}, {}]..[{}, {}, {}] on level 2 ({} cells, {} slots from {}), prepared in ",
                    lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], cells, cells, w.slot_base);
    EXPECT_THAT(out, HasSubstr(window_line));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\), prepared in \d+ ms\n)"))) << out;
    for (int level : {0, 1})
        EXPECT_TRUE(std::regex_search(
            out, std::regex(fmt::format(R"(GPU voxels: level {} cells \[\d+, \d+, \d+\]\.\.\[\d+, \d+, \d+\] over the )"
                                        R"(window, 0 not covered by finer levels\n)",
                                        level))))
            << out;
    EXPECT_THAT(out, Not(HasSubstr("GPU voxels: level 2 cells")));
    EXPECT_THAT(out, Not(HasSubstr("GPU voxels off")));
    EXPECT_LT(out.find(window_line), out.find("GPU memory for the grid buffers"));

    // The level buffers were built with the window: the finest level's bulk bits leave every
    // window cell to the rest passes; no coarser level had a window of its own.
    const AmrLevel& finest = m.levels[2];
    const std::vector<std::uint32_t> bits =
        test::read_words(test::process_test_gpu().device, finest.kept_buffers[KeptBuffer::lean_bulk_bits]);
    std::uint64_t window_bits = 0;
    for (std::int64_t z = lo[2]; z < hi[2]; ++z)
        for (std::int64_t y = lo[1]; y < hi[1]; ++y)
            for (std::int64_t x = lo[0]; x < hi[0]; ++x) {
                const std::uint64_t i = (std::uint64_t(z) * finest.dims[1] + std::uint64_t(y)) * finest.dims[0] + x;
                if (i / 32 < bits.size() && (bits[i / 32] >> (i % 32) & 1u)) ++window_bits;
            }
    EXPECT_EQ(window_bits, 0u);
    EXPECT_TRUE(std::any_of(bits.begin(), bits.end(), [](std::uint32_t b) { return b != 0; }));
    // The window list belongs to the build alone.
    EXPECT_EQ(find_model_voxel_window(model_voxel_window_key_xy(finest.dims[0], finest.dims[1]), finest.dims[2]),
              std::nullopt);

    // KESTRUM_GPU_VOXEL=0: no GPU-voxel line and no voxeliser; such a model takes no pose.
    const std::optional<ReusableKernels> reuse = m.reusable_kernels;
    {
        const ScopedEnv off("KESTRUM_GPU_VOXEL", "0");
        Built plain = build_car(reuse);
        ASSERT_TRUE(plain.model.has_value()) << plain.model.error();
        EXPECT_THAT(plain.out, Not(HasSubstr("GPU voxels")));
        EXPECT_FALSE(plain.model->gpu_voxels.has_value());
        FastMidModel without{std::make_shared<AmrModel>(std::move(*plain.model))};
        EXPECT_FALSE(has_gpu_voxelizer(without));
        const std::vector<MovingPart> parts{test::turned_car_wheel(*sample_car(), 0, kFiveDegrees),
                                            test::turned_car_wheel(*sample_car(), 1, kFiveDegrees)};
        const Applied none = apply_pose(without, parts, *sample_car());
        ASSERT_TRUE(none.result.has_value());
        EXPECT_FALSE(*none.result);
    }

    FastMidModel model{std::make_shared<AmrModel>(std::move(*built.model))};
    ASSERT_TRUE(has_gpu_voxelizer(model));
    AmrModel& running = *model.multi_level();
    const TriangleMesh& car = *sample_car();
    const ScopedEnv verify("KESTRUM_POSE_VERIFY", "1");
    const ScopedEnv dump("KESTRUM_DUMP_MASK", prefix);

    // A singular part transform is refused before anything is submitted: no verify line,
    // no dump, the pose count stays.
    {
        std::vector<MovingPart> singular{test::turned_car_wheel(car, 0, 0.0), test::turned_car_wheel(car, 1, 0.0)};
        singular[1].to_rest = {};
        const Applied refused = apply_pose(model, singular, car);
        ASSERT_FALSE(refused.result.has_value());
        EXPECT_EQ(refused.result.error(), "GPU voxels: singular part transform");
        EXPECT_THAT(refused.out, Not(HasSubstr("GPU pose")));
        EXPECT_EQ(running.gpu_voxels->pose_count, 0u);
        EXPECT_FALSE(std::filesystem::exists(pose_mask_dump_path(prefix, 0)));
        EXPECT_FALSE(std::filesystem::exists(pose_mask_dump_path(prefix, 1)));
    }

    // Three poses of the wheels turned by 5° each, a batch stepped after each: the GPU
    // classes and links of the window agree with the CPU voxeliser, and the flow stays finite.
    for (int k = 1; k <= 3; ++k) {
        const double angle = k * kFiveDegrees;
        const std::vector<MovingPart> parts{test::turned_car_wheel(car, 0, angle, 1.0), test::turned_car_wheel(car, 1, angle, 1.0)};
        const TriangleMesh posed = test::turned_front_wheels(car, angle);
        const Applied applied = apply_pose(model, parts, posed);
        ASSERT_TRUE(applied.result.has_value()) << applied.result.error();
        EXPECT_TRUE(*applied.result);
        EXPECT_EQ(running.gpu_voxels->pose_count, std::uint64_t(k));
        EXPECT_THAT(applied.out, HasSubstr(fmt::format("GPU pose {}: verify: window class differences 0,", k)));
        EXPECT_THAT(applied.out, HasSubstr("links off by >1: 0,"));

        // The dump of the pose: one byte per finest cell, the classes of the CPU voxeliser's
        // count of boundary cells in the window at least.
        const std::vector<std::uint8_t> bytes = file_bytes(pose_mask_dump_path(prefix, std::uint64_t(k)));
        EXPECT_EQ(bytes.size(), finest.cells) << k;
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b <= 2; }));
        EXPECT_GT(std::count(bytes.begin(), bytes.end(), std::uint8_t{2}), 0);

        auto advanced = advance_steps_with_ramp(model, 1.0, 2);
        ASSERT_TRUE(advanced.has_value()) << advanced.error();
        EXPECT_TRUE(std::isfinite(advanced->drag_n) && std::isfinite(advanced->lift_n)) << k;
        for (double v : running.impulse_total) EXPECT_TRUE(std::isfinite(v)) << k;
    }
    std::filesystem::remove_all(dir);

    // A model built at the last pose, continuing the posed model's populations, steps as
    // the posed model does: every cell that changed kind took its new pass.
    const double last = 3 * kFiveDegrees;
    const std::vector<MovingPart> parts_now{test::turned_car_wheel(car, 0, last, 1.0),
                                            test::turned_car_wheel(car, 1, last, 1.0)};
    set_moving_parts(parts_now);
    RunSettings at_pose = car_run(kSmallestCellMm);
    at_pose.mesh = std::make_shared<const TriangleMesh>(test::turned_front_wheels(car, last));
    const ScopedEnv off("KESTRUM_GPU_VOXEL", "0");
    testing::internal::CaptureStdout();
    auto rebuilt = build_amr_model(at_pose, SolverMode::Fast, false, RefinementOptions{}, test::process_test_gpu().device,
                                   test::process_test_gpu().queue, std::nullopt, reuse, std::nullopt, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    FastMidModel built_at_pose{std::make_shared<AmrModel>(std::move(*rebuilt))};
    ASSERT_TRUE(amr_flow_handover(built_at_pose, model).has_value());
    auto stepped_posed = advance_steps_with_ramp(model, 1.0, 1);
    auto stepped_built = advance_steps_with_ramp(built_at_pose, 1.0, 1);
    ASSERT_TRUE(stepped_posed.has_value() && stepped_built.has_value());
    const test::TestGpu& gpu = test::process_test_gpu();
    auto posed_flow = read_back_running_flow(model, gpu.device, gpu.queue);
    auto built_flow = read_back_running_flow(built_at_pose, gpu.device, gpu.queue);
    ASSERT_TRUE(posed_flow.has_value() && built_flow.has_value());
    ASSERT_EQ(posed_flow->fields.size(), built_flow->fields.size());
    for (std::size_t level = 0; level < posed_flow->fields.size(); ++level) {
        const auto& a = posed_flow->fields[level];
        const auto& b = built_flow->fields[level];
        ASSERT_EQ(a.size(), b.size());
        std::uint64_t differing = 0;
        float largest = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i)
            for (std::size_t c = 0; c < 4; ++c) {
                // The same codes in the same passes: equal to the bit. The flow is still in
                // its soft start, so a wrong cell kind moves the fields by 1e-5 at most.
                const float d = std::abs(a[i][c] - b[i][c]);
                if (!(d == 0.0f)) {
                    ++differing;
                    if (d > largest || std::isnan(d)) largest = d;
                }
            }
        EXPECT_EQ(differing, 0u) << "level " << level << ", largest difference " << largest;
    }
}


// The same wheels on a single Mid grid with the SA model: the grid's window and voxeliser
// (which keeps the wall-distance refresh), a pose that the CPU voxeliser confirms, no mask
// dump, and the ghost layer built again at the next step.
TEST_F(CarWheelsOnTheGpu, SingleMidGridTakesAPoseAndRebuildsItsGhostLayer) {
    const ScopedEnv gpu_voxels("KESTRUM_GPU_VOXEL", std::nullopt);
    const ScopedEnv no_dump("KESTRUM_DUMP_MASK", std::nullopt);
    RunSettings run = car_run(kSingleGridCellMm);
    run.tunnel.levels = 0;
    run.turbulence = 1;
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto built = build_model(std::nullopt, nullptr, RefinementOptions{}, gpu.device, gpu.queue, run, nullptr, false,
                             SolverMode::Mid);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built.has_value()) << built.error() << "\n" << out;
    FastMidModel model = std::move(*built);
    D3q19Model* m = model.single_grid();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->gpu_voxel_pose.has_value()) << out;
    ASSERT_TRUE(m->voxelizer.has_value());
    ASSERT_TRUE(m->sa.has_value());
    EXPECT_TRUE(m->voxelizer->wall_distance_refresh.has_value());
    EXPECT_TRUE(has_gpu_voxelizer(model));

    const GpuVoxelWindow& w = m->gpu_voxel_pose->window;
    const auto [lo, hi, cells] = window_in_grid(w);
    EXPECT_THAT(out, HasSubstr(fmt::format("GPU voxels (single grid): window [{}, {}, {}]..[{}, {}, {}] ({} cells, "
                                           "slots from {}), prepared in ",
                                           lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], cells, w.slot_base)));
    // The model window is the published one (its upper corner inclusive), gone after the build.
    ASSERT_TRUE(m->window.has_value());
    for (std::size_t a = 0; a < 3; ++a) {
        EXPECT_EQ(m->window->lo[a], lo[a]) << a;
        EXPECT_EQ(m->window->hi[a], hi[a] - 1) << a;
    }
    EXPECT_EQ(find_model_voxel_window(model_voxel_window_key_xy(m->dims.nx, m->dims.ny), m->dims.nz), std::nullopt);

    auto first = advance_steps_with_ramp(model, 1.0, 1);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(m->ghost_ready);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("kestrum-single-pose-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "run").string();
    const ScopedEnv dump("KESTRUM_DUMP_MASK", prefix);
    const ScopedEnv verify("KESTRUM_POSE_VERIFY", "");
    const TriangleMesh& car = *sample_car();
    const std::vector<MovingPart> parts{test::turned_car_wheel(car, 0, kFiveDegrees, 1.0),
                                        test::turned_car_wheel(car, 1, kFiveDegrees, 1.0)};
    const Applied applied = apply_pose(model, parts, test::turned_front_wheels(car, kFiveDegrees));
    ASSERT_TRUE(applied.result.has_value()) << applied.result.error();
    EXPECT_TRUE(*applied.result);
    EXPECT_THAT(applied.out, HasSubstr("GPU pose 1: verify: window class differences 0,"));
    EXPECT_THAT(applied.out, HasSubstr("links off by >1: 0,"));
    EXPECT_FALSE(m->ghost_ready);
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    auto next = advance_steps_with_ramp(model, 1.0, 1);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_TRUE(m->ghost_ready);
    EXPECT_TRUE(std::isfinite(next->drag_n) && std::isfinite(next->lift_n));
    std::filesystem::remove_all(dir);
}


// A Mid model with the SA model: the finest level's wall list is in window order (its
// split after the cells outside the window) and the voxeliser keeps the SA wall-distance
// refresh; a pose agrees with the CPU voxeliser.
TEST_F(CarWheelsOnTheGpu, MidModelOrdersItsFinestWallListByTheWindow) {
    const ScopedEnv gpu_voxels("KESTRUM_GPU_VOXEL", std::nullopt);
    const ScopedEnv no_dump("KESTRUM_DUMP_MASK", std::nullopt);
    const ScopedEnv sorted("KESTRUM_GV_NOSORT", std::nullopt);
    RunSettings run = car_run(kSmallestCellMm);
    run.turbulence = 1;
    const test::TestGpu& gpu = test::process_test_gpu();
    testing::internal::CaptureStdout();
    auto built = build_amr_model(run, SolverMode::Mid, false, RefinementOptions{}, gpu.device, gpu.queue,
                                 std::nullopt, std::nullopt, std::nullopt, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built.has_value()) << built.error() << "\n" << out;
    ASSERT_TRUE(built->gpu_voxels.has_value()) << out;
    ASSERT_TRUE(built->sa.has_value());
    EXPECT_TRUE(built->gpu_voxels->wall_distance_refresh.has_value());
    EXPECT_TRUE(built->gpu_voxels->fills_cell_list);
    const AmrLevel& finest = built->levels[2];
    ASSERT_TRUE(finest.window_wall_list.has_value());
    EXPECT_GT(finest.window_split, 1u);
    for (std::size_t level : {0u, 1u}) EXPECT_FALSE(built->levels[level].window_wall_list.has_value()) << level;

    // The cells before the split lie outside the window, those after it inside.
    const auto [lo, hi, cells] = window_in_grid(built->gpu_pose->window);
    const std::vector<std::uint32_t> list = test::read_words(gpu.device, *finest.window_wall_list);
    ASSERT_GT(list.size(), 1u);
    ASSERT_GE(list[0], finest.window_split);
    const auto inside = [&](std::uint32_t cell) {
        const std::int64_t x = cell % finest.dims[0], y = cell / finest.dims[0] % finest.dims[1],
                           z = cell / finest.dims[0] / finest.dims[1];
        return lo[0] <= x && x < hi[0] && lo[1] <= y && y < hi[1] && lo[2] <= z && z < hi[2];
    };
    for (std::uint32_t k = 1; k <= list[0] && k < list.size(); ++k)
        EXPECT_EQ(inside(list[k]), k >= finest.window_split) << "entry " << k;

    FastMidModel model{std::make_shared<AmrModel>(std::move(*built))};
    const TriangleMesh& car = *sample_car();
    const ScopedEnv verify("KESTRUM_POSE_VERIFY", "1");
    const std::vector<MovingPart> parts{test::turned_car_wheel(car, 0, kFiveDegrees, 1.0),
                                        test::turned_car_wheel(car, 1, kFiveDegrees, 1.0)};
    const Applied applied = apply_pose(model, parts, test::turned_front_wheels(car, kFiveDegrees));
    ASSERT_TRUE(applied.result.has_value()) << applied.result.error();
    EXPECT_THAT(applied.out, HasSubstr("GPU pose 1: verify: window class differences 0,"));
    EXPECT_THAT(applied.out, HasSubstr("links off by >1: 0,"));
    auto advanced = advance_steps_with_ramp(model, 1.0, 2);
    ASSERT_TRUE(advanced.has_value()) << advanced.error();
    EXPECT_TRUE(std::isfinite(advanced->drag_n) && std::isfinite(advanced->lift_n));
}

}  // namespace
}  // namespace kestrum
