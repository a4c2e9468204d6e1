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
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::uint32_t, 3> kGrid{122, 64, 64};
constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const std::vector<AnimationEntry> kFrontWheels{{2296, 2408}, {2408, 2520}};

int mask_class(std::uint32_t v) { return v < 2 ? int(v) : 2; }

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
    EXPECT_TRUE(lattice.has_value());
    LevelGeometry level;
    if (!lattice) return level;
    auto links = build_surface_links(car, grid, gp, false, *lattice, LinkSkipBox{});
    EXPECT_TRUE(links.has_value());
    if (!links) return level;
    level.mask = lattice->mask;
    level.boundary_count = std::uint32_t(links->boundary_count);
    level.links = links->words;
    level.link_fractions.assign(std::size_t(level.boundary_count) * 27, 0.5f);
    return level;
}

class GpuPosePreparationOnTheCar : public test::GpuTest {};

TEST_F(GpuPosePreparationOnTheCar, BuildPoseOnTheGpuGivesThePreparedMask) {
    set_heavy_parts_moving(false);
    set_animation_pose_lists(std::nullopt);
    set_animation_u32_list({0, 1});
    set_cached_model_closed(std::nullopt);
    take_window_ahead();

    const TriangleMesh car = test::read_asset("car.stl");
    ASSERT_GE(car.triangles.size(), 2520u);
    const GridPlacement gp = test::z_up_placement({60.37, 32.29, 32.13}, 1.0, 1.0, 25.0);
    LevelGeometry level = car_level(car, gp);
    ASSERT_FALSE(level.mask.empty());
    MovingPart at_build;
    at_build.to_rest = kIdentity3x4;
    const std::vector<MovingPart> parts(2, at_build);
    SweepBox sweep = bounds_of(car, kFrontWheels);

    testing::internal::CaptureStdout();
    const auto state = prepare_gpu_pose(
        GpuPoseRequest{car, kFrontWheels, parts, gp, kGrid, level, {}, sweep, 0.766, 0, {}, false});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_NE(out.find("GPU voxels: static lattice "), std::string::npos) << out;
    EXPECT_NE(out.find(" triangles)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("GPU voxels: window prepared after "), std::string::npos) << out;
    ASSERT_EQ(state->window.part_transforms.size(), 2u);

    const std::uint64_t records = level.boundary_count;
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
    const gpu::Buffer mask =
        gpu::create_buffer_with_data(gpu.device, gpu.queue, "mask", std::as_bytes(std::span(level.mask)), storage);
    const gpu::Buffer links = gpu.device.create_buffer({"links", 28 * records, storage});
    const gpu::Buffer normals = gpu.device.create_buffer({"normals", 4 * records, storage});
    const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * records, storage});
    const gpu::Buffer wall_velocity =
        gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
    GpuVoxelizer v = build_gpu_voxelizer(gpu.device, state->window, mask, links, normals,
                                         GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0}, wall_velocity,
                                         WallVelocityInputs{});
    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    const auto posed = gpu_voxelize_pose(v, gpu.queue, encoder, parts);
    ASSERT_TRUE(posed.has_value()) << posed.error();
    gpu.queue.submit(encoder.finish());
    const auto error = gpu.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;

    const std::vector<std::uint32_t> after = test::read_words(gpu.device, mask);
    ASSERT_EQ(after.size(), level.mask.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (mask_class(after[i]) == mask_class(level.mask[i])) continue;
        if (++differing <= 8)
            ADD_FAILURE() << "cell " << i << ": prepared " << level.mask[i] << ", GPU " << after[i];
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace kestrum
