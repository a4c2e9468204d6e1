// The sample car's front wheels prepared for GPU poses and voxelised on the GPU at their
// build pose: the mask the GPU writes back matches the prepared level class for class.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amr/gpu_pose_preparation.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/shared_state.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "gpu/readback.hpp"
#include "moving/gpu_pose.hpp"
#include "moving/vertex_clustering.hpp"
#include "moving/window_ahead.hpp"
#include "support/gpu_test_device.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Cells per axis; the same numbers give the grid for the CPU voxeliser and for the pose request.
constexpr std::array<std::uint32_t, 3> kGrid{122, 64, 64};
// Three rows of four values, the last of each row being the shift. With no rotation and no shift a
// part stays at its build pose.
constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
// Triangle ranges with an exclusive end, one per wheel. They adjoin at 2408 and hold 112 triangles
// each.
const std::vector<AnimationEntry> kFrontWheels{{2296, 2408}, {2408, 2520}};

// Reduces a mask value to fluid 0, solid 1 or wall 2. Values 5 and 12 compare as equal because
// they differ only in the record they name.
int mask_class(std::uint32_t v) { return v < 2 ? int(v) : 2; }

// The box starts inverted so that the first vertex sets both ends. With no triangles in the ranges
// it would stay inverted.
SweepBox bounds_of(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges) {
    SweepBox box{{1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
    for (const AnimationEntry& r : ranges)
        for (std::uint64_t i = r.first; i < r.end; ++i)
            for (const Vertex& v : mesh.triangles[i].v)
                for (int a = 0; a < 3; ++a) {
                    box.min[a] = std::min(box.min[a], double(v[a]));
                    box.max[a] = std::max(box.max[a], double(v[a]));
                }
    return box;
}

// The car's finest level at 40 mm as the CPU builds it, with its surface links.
LevelGeometry car_level(const TriangleMesh& car, const GridPlacement& gp) {
    const GridSize grid{std::int32_t(kGrid[0]), std::int32_t(kGrid[1]), std::int32_t(kGrid[2])};
    auto lattice = voxelize_into_lattice(car, grid, gp, false, {}, kFillAutomatic);
    // ASSERT macros cannot be used in a function that returns a value. A failure is therefore
    // recorded with EXPECT and an empty level returned, which the caller detects by its empty
    // mask.
    EXPECT_TRUE(lattice.has_value());
    LevelGeometry level;
    if (!lattice) return level;
    auto links = build_surface_links(car, grid, gp, false, *lattice, LinkSkipBox{});
    EXPECT_TRUE(links.has_value());
    if (!links) return level;
    level.mask = lattice->mask;
    level.boundary_count = std::uint32_t(links->boundary_count);
    level.links = links->words;
    // The fractions are not computed here but set to 0.5, with 27 per record so that the list
    // agrees with the boundary count.
    level.link_fractions.assign(std::size_t(level.boundary_count) * 27, 0.5f);
    return level;
}

class GpuPosePreparationOnTheCar : public test::GpuTest {
protected:
    void SetUp() override {
        // The base class runs first. The calls after it put values that outlive a single test back
        // to a known start, so the order of the tests does not matter.
        test::GpuTest::SetUp();
        set_heavy_parts_moving(false);
        set_animation_pose_lists(std::nullopt);
        set_cached_model_closed(std::nullopt);
        take_window_ahead();
    }
};

// The GPU buffers of a model's level voxelised once at the build pose of its parts.
struct PosedOnGpu {
    GpuVoxelizer voxelizer;
    GpuPoseOutputs outputs;
};

// Buffer sizes come from the level's boundary count at the time of the call, so `prepare_gpu_pose`
// has to run on the level first. The voxeliser is returned together with the buffers it was built
// on.
PosedOnGpu pose_on_gpu(test::TestGpu& gpu, const GpuPoseState& state, const LevelGeometry& level,
                       std::span<const MovingPart> parts) {
    const std::uint64_t records = level.boundary_count;
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
    // Only the mask is uploaded with content. Links, normals and impulse are just given room: 28,
    // 4 and 16 bytes per record.
    const gpu::Buffer mask =
        gpu::create_buffer_with_data(gpu.device, gpu.queue, "mask", std::as_bytes(std::span(level.mask)), storage);
    const gpu::Buffer links = gpu.device.create_buffer({"links", 28 * records, storage});
    const gpu::Buffer normals = gpu.device.create_buffer({"normals", 4 * records, storage});
    const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * records, storage});
    const gpu::Buffer wall_velocity =
        gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    // The scope opens before the voxeliser is built and closes after the submit, so validation
    // errors from creating, recording and submitting all reach the check below. Push and pop must
    // stay paired.
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    PosedOnGpu out{build_gpu_voxelizer(gpu.device, state.window, mask, links, normals,
                                       GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0}, wall_velocity,
                                       WallVelocityInputs{}),
                   GpuPoseOutputs{mask, links, normals}};
    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    // This records the pose into the encoder; the GPU starts on it only when the finished commands
    // are submitted.
    const auto posed = gpu_voxelize_pose(out.voxelizer, gpu.queue, encoder, parts);
    EXPECT_TRUE(posed.has_value()) << posed.error();
    gpu.queue.submit(encoder.finish());
    const auto error = gpu.device.pop_error_scope();
    // The message is read only when the expectation fails, that is, when an error is present.
    EXPECT_FALSE(error.has_value()) << error->message;
    return out;
}

TEST_F(GpuPosePreparationOnTheCar, BuildPoseOnTheGpuGivesThePreparedMask) {
    set_animation_u32_list({0, 1});
    const TriangleMesh car = test::read_asset("car.stl");
    // The second wheel ends at triangle 2520, and `bounds_of` indexes the mesh without a check of
    // its own.
    ASSERT_GE(car.triangles.size(), 2520u);
    const GridPlacement gp = test::z_up_placement({60.37, 32.29, 32.13}, 1.0, 1.0, 25.0);
    LevelGeometry level = car_level(car, gp);
    ASSERT_FALSE(level.mask.empty());
    MovingPart at_build;
    at_build.to_rest = kIdentity3x4;
    // One transform per wheel, in the order of the ranges.
    const std::vector<MovingPart> parts(2, at_build);
    SweepBox sweep = bounds_of(car, kFrontWheels);

    // The capture is ended before the result is asserted, so a failed preparation does not leave
    // the standard output redirected for later tests.
    testing::internal::CaptureStdout();
    const auto state = prepare_gpu_pose(
        GpuPoseRequest{car, kFrontWheels, parts, gp, kGrid, level, {}, sweep, 0.766, 0, {}, false});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_NE(out.find("GPU voxels: static lattice "), std::string::npos) << out;
    EXPECT_NE(out.find(" triangles)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU voxels: window prepared after "), std::string::npos) << out;
    ASSERT_EQ(state->window.part_transforms.size(), 2u);

    const PosedOnGpu posed = pose_on_gpu(gpu, *state, level, parts);
    // The buffer is compared with `level.mask` as it stands after the preparation, which is also
    // what was uploaded.
    const std::vector<std::uint32_t> after = test::read_words(gpu.device, posed.outputs.mask);
    ASSERT_EQ(after.size(), level.mask.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (mask_class(after[i]) == mask_class(level.mask[i])) continue;
        // The first eight differing cells are listed one by one; the rest are only counted, which
        // keeps a complete mismatch readable.
        if (++differing <= 8)
            ADD_FAILURE() << "cell " << i << ": prepared " << level.mask[i] << ", GPU " << after[i];
    }
    EXPECT_EQ(differing, 0u);
}

// Two separate closed boxes placed off the lattice, the second one moving: the CPU check of
// the build pose finds nothing but the window's walls.
TEST_F(GpuPosePreparationOnTheCar, CpuCheckOfTheBuildPoseAgrees) {
    set_animation_u32_list({});
    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {6, 6, 6});
    const std::vector<Triangle> moving = test::box_triangles({10, 0, 0}, {14, 4, 4});
    triangles.insert(triangles.end(), moving.begin(), moving.end());
    const TriangleMesh mesh = test::mesh_of(triangles);
    const std::array<std::uint32_t, 3> grid{40, 32, 32};
    // The fractional centre keeps the box faces, which have whole-number coordinates, from falling
    // exactly on lattice planes.
    const GridPlacement gp = test::identity_axes_placement({20.37, 16.29, 16.13});
    auto lattice = voxelize_into_lattice(mesh, {40, 32, 32}, gp, false, {}, kFillAutomatic);
    ASSERT_TRUE(lattice.has_value());
    auto links = build_surface_links(mesh, {40, 32, 32}, gp, false, *lattice, LinkSkipBox{});
    ASSERT_TRUE(links.has_value());
    LevelGeometry level;
    level.mask = lattice->mask;
    level.boundary_count = std::uint32_t(links->boundary_count);
    level.links = links->words;
    level.link_fractions.assign(std::size_t(level.boundary_count) * 27, 0.5f);
    // Each box consists of twelve triangles and the moving one was appended second, so it owns
    // indices 12 to 23.
    const std::vector<AnimationEntry> ranges{{12, 24}};
    MovingPart at_build;
    at_build.to_rest = kIdentity3x4;
    const std::vector<MovingPart> parts{at_build};
    // The sweep equals the bounds of the moving box, because the part never leaves its build pose
    // here.
    SweepBox sweep{{10, 0, 0}, {14, 4, 4}};
    const auto state = prepare_gpu_pose(GpuPoseRequest{mesh, ranges, parts, gp, grid, level, {}, sweep, 0.766, 0, {}, false});
    ASSERT_TRUE(state.has_value()) << state.error();

    const GpuVoxelWindow& w = state->window;
    int walls = 0;
    // The window bounds are relative to `w.lo`, so that corner is added on each axis to reach the
    // cell in the full grid.
    for (std::uint32_t z = w.win_lo[2]; z < w.win_hi[2]; ++z)
        for (std::uint32_t y = w.win_lo[1]; y < w.win_hi[1]; ++y)
            for (std::uint32_t x = w.win_lo[0]; x < w.win_hi[0]; ++x) {
                const std::size_t cell = (x + w.lo[0]) + grid[0] * ((y + w.lo[1]) + grid[1] * std::size_t(z + w.lo[2]));
                // Counted from the CPU lattice, so the number expected in the report does not come
                // from the code being checked.
                if (lattice->mask[cell] >= 2) ++walls;
            }
    // Without walls in the window the comparison below would have nothing to compare and would
    // agree trivially.
    ASSERT_GT(walls, 0);
    const PosedOnGpu posed = pose_on_gpu(gpu, *state, level, parts);
    // The report is compared as one string, so its wording, its order and the space at the end all
    // count. Only the number of walls is computed; every difference has to be zero.
    EXPECT_EQ(verify_gpu_pose_window(*state, posed.outputs, gpu.device, gpu.queue, triangles),
              "verify: window class differences 0, outside the window 0 (first None), walls " + std::to_string(walls) +
                  ", links off by >1: 0, normals differ 0, bulk bits wrong 0 ");
}

}  // namespace
}  // namespace kestrum
