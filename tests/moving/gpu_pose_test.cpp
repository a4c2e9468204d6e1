/*
 * Tests the voxelising of moving parts on the GPU, first the pure pieces (dispatch sizes and part
 * matrices), then whole poses on a real device. The fixture fills the target buffers with a marker
 * value, builds one voxelizer over them, and lets each test record and submit poses and read the
 * buffers back. Words that still hold the marker were not written, which is how the tests tell an
 * early refusal from an error raised after the passes were recorded. The voxelizer keeps its pose
 * count from one pose to the next, and only successful poses raise it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "moving/gpu_pose.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

// Row-major 3 x 4 transform; elements 3, 7 and 11 hold the shift.
constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
constexpr std::array<double, 16> kIdentity4x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

MovingPart part_at(const std::array<double, 12>& to_rest) {
    MovingPart p;
    p.to_rest = to_rest;
    p.rest_min = {-1, -1, -1};
    p.rest_max = {1, 1, 1};
    return p;
}

TEST(GpuVoxelPose, DispatchesSplitIntoRowsOf32768Groups) {
    struct Case {
        std::uint64_t items;
        std::array<std::uint32_t, 3> size;
    };
    // Items are packed 64 to a group, with at least one group even for no items. Up to 65535
    // groups stay in one row; beyond that rows of 32768 are used and rounded up: 4480000 items are
    // 70000 groups, which need 3 rows, so the dispatch covers more groups than there are items
    // for.
    const Case cases[] = {
        {0, {1, 1, 1}},           {64, {1, 1, 1}},         {65, {2, 1, 1}},
        {65535 * 64, {65535, 1, 1}}, {65536 * 64, {32768, 2, 1}}, {4480000, {32768, 3, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_voxel_dispatch_size(c.items), c.size) << c.items;
}

TEST(GpuVoxelPose, PartMatricesComposeOuterInverseBuildAndInner) {
    GpuVoxelWindow w;
    w.part_transforms = {kIdentity3x4, kIdentity3x4};
    w.outer_matrix = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // shift 10 along x
    w.inner_matrix = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};   // scale 2
    // The part now stands 2 along z: its posed-to-rest transform moves it back.
    const MovingPart moved = part_at({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -2});
    const std::array<float, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // A point is scaled by the inner matrix, moved by the inverse of the posed-to-rest transform
    // and then shifted by the outer one: (x, y, z) becomes (2x + 10, 2y, 2z + 2). Another order
    // would scale the shifts too.
    const std::array<float, 12> expected{2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 2};  // the shifts are not scaled

    struct Case {
        const char* name;
        std::vector<MovingPart> parts;
        std::array<std::array<float, 12>, 4> rows;
    };
    // The result has four slots whatever the number of parts, and slots without a given part hold
    // the identity. Fewer parts than the window was built with is accepted.
    const Case cases[] = {
        {"one of two parts given", {moved}, {expected, identity, identity, identity}},
        {"both given", {moved, moved}, {expected, expected, identity, identity}},
        {"none", {}, {identity, identity, identity, identity}},
    };
    for (const Case& c : cases) {
        const auto rows = gpu_voxel_part_matrices(w, c.parts);
        ASSERT_TRUE(rows.has_value()) << c.name;
        EXPECT_EQ(*rows, c.rows) << c.name;
    }

    // A part the window was not built with cannot be re-voxelised: the pose is refused, and
    // the solver builds it as a model change instead.
    const auto three = gpu_voxel_part_matrices(w, std::vector<MovingPart>{moved, moved, moved});
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error(), "GPU voxels: the pose has 3 moving parts, the run was built with 2");

    // The zero y row makes the determinant 0, so the inverse the composition needs does not exist.
    const MovingPart flat = part_at({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0});  // no extent along y
    EXPECT_EQ(gpu_voxel_part_matrices(w, std::vector<MovingPart>{flat}).error(), "GPU voxels: singular part transform");
    // 1e300 is finite as a double, but the composed x scale of 2e300 is far beyond the float range
    // of the rows.
    w.outer_matrix = {1e300, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(gpu_voxel_part_matrices(w, std::vector<MovingPart>{moved}).error(),
              "GPU voxels: part transform is not finite");
}

// A fluid box of 10 x 8 x 8 cells, the whole grid, with the window 2 cells in from every
// face and no moving triangles.
class GpuVoxelPoseTest : public test::GpuTest {
protected:
    static constexpr std::uint32_t kGridCells = 10 * 8 * 8;
    static constexpr std::uint32_t kWindowCells = 6 * 4 * 4;
    // Marker written to the mask, links, normals and wall velocity buffers before a pose; it
    // differs from the 0 and 1 the poses here leave in the window.
    static constexpr std::uint32_t kUntouched = 7;
    // The window's records start at 3, not 0, so a copy that ignores the slot base would overwrite
    // the marked records before it.
    static constexpr std::uint32_t kSlotBase = 3;
    static constexpr std::uint32_t kRecords = kSlotBase + kWindowCells;

    void SetUp() override {
        test::GpuTest::SetUp();
        // A skip or fatal failure in the base SetUp ends only that function, so it has to be
        // tested here before the device is used.
        if (IsSkipped() || HasFatalFailure()) return;
        GpuVoxelWindow w;
        w.dims = {10, 8, 8};
        w.grid = {10, 8, 8};
        w.win_lo = {2, 2, 2};
        // The upper corner is exclusive: 8 - 2 = 6 by 6 - 2 = 4 by 4 cells make up kWindowCells.
        w.win_hi = {8, 6, 6};
        w.state.assign(2 * kGridCells, 0u);
        w.column_info.assign(16, {0, 0, 0, 0});
        w.static_links.assign(14 * kWindowCells, 0xFFFFFFFFu);
        w.normal_offsets.assign(kWindowCells + 1, 0u);
        w.brick_item_capacity = 16;
        w.output_record_count = kWindowCells;
        w.part_transforms = {kIdentity3x4};
        w.outer_matrix = kIdentity4x4;
        w.inner_matrix = kIdentity4x4;
        w.slot_base = kSlotBase;
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        mask = gpu.device.create_buffer({"mask", 4 * kGridCells, storage});
        // A record takes 7 link words, which is 28 bytes, one normal word and 16 bytes of impulse.
        // COPY_SRC lets the tests read the buffers back.
        links = gpu.device.create_buffer({"links", 28 * kRecords, storage});
        normals = gpu.device.create_buffer({"normals", 4 * kRecords, storage});
        impulse = gpu.device.create_buffer({"impulse", 16 * kRecords, storage});
        wall_velocity = gpu.device.create_buffer(
            {"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
        test::write_words(gpu.queue, mask, std::vector<std::uint32_t>(kGridCells, kUntouched));
        test::write_words(gpu.queue, wall_velocity, std::vector<std::uint32_t>(132, kUntouched));
        test::write_words(gpu.queue, links, std::vector<std::uint32_t>(7 * kRecords, kUntouched));
        test::write_words(gpu.queue, normals, std::vector<std::uint32_t>(kRecords, kUntouched));
        voxelizer = build_gpu_voxelizer(gpu.device, w, mask, links, normals,
                                        GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0}, wall_velocity,
                                        WallVelocityInputs{});
    }

    // Records one pose with the given parts and submits it whether or not it succeeded.
    std::expected<void, std::string> pose(const std::vector<MovingPart>& parts) {
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        auto result = gpu_voxelize_pose(voxelizer, gpu.queue, encoder, parts);
        // Submitting after a failure as well makes visible whatever the pose recorded before it
        // failed; the two error tests depend on this.
        gpu.queue.submit(encoder.finish());
        return result;
    }

    // Returns the mask values of the window's 96 cells, x fastest, leaving out the border of two
    // cells that a pose must not touch.
    std::vector<std::uint32_t> window_mask() {
        const auto all = test::read_words(gpu.device, mask);
        std::vector<std::uint32_t> values;
        for (std::uint32_t z = 2; z < 6; ++z)
            for (std::uint32_t y = 2; y < 6; ++y)
                for (std::uint32_t x = 2; x < 8; ++x) values.push_back(all[x + 10 * (y + 8 * z)]);
        return values;
    }

    GpuVoxelizer voxelizer;
    gpu::Buffer mask, links, normals, impulse, wall_velocity;
};

TEST_F(GpuVoxelPoseTest, ReachRoundsFromTheEnvironmentDecideEnclosedCells) {
    struct Case {
        const char* rounds;
        std::uint32_t mask;
    };
    // Without sweeps only the box faces are reached, so the window's fluid counts as enclosed.
    for (const Case c : {Case{nullptr, 0u}, Case{"0", 1u}, Case{"+1", 0u}}) {
        // The voxelizer was built in SetUp, before this change, yet the outcome follows the
        // variable: the rounds are read for each pose, not at build time.
        if (c.rounds) ::setenv("KESTRUM_GV_ROUNDS", c.rounds, 1);
        else ::unsetenv("KESTRUM_GV_ROUNDS");
        ASSERT_TRUE(pose({part_at(kIdentity3x4)}).has_value());
        EXPECT_EQ(window_mask(), std::vector<std::uint32_t>(kWindowCells, c.mask)) << (c.rounds ? c.rounds : "unset");
    }
    ::unsetenv("KESTRUM_GV_ROUNDS");
    EXPECT_EQ(voxelizer.pose_count, 3u);
    const auto table = test::read_words(gpu.device, wall_velocity);
    EXPECT_EQ(table[0], std::bit_cast<std::uint32_t>(1.0f));  // one moving part
    const auto all = test::read_words(gpu.device, mask);
    EXPECT_EQ(all[0], kUntouched);  // outside the window
}

// The window's records (all zero here: no boundary cells) land at the slot base.
TEST_F(GpuVoxelPoseTest, WriteBackCopiesTheRecordsAtTheSlotBase) {
    ASSERT_TRUE(pose({part_at(kIdentity3x4)}).has_value());
    // Records 0 to 2 keep the marker in their 21 link words, and the 96 records after them become
    // zero. The zeros show that the copy took place, since the buffer held 7 throughout.
    std::vector<std::uint32_t> expected_links(7 * kRecords, 0u);
    std::fill(expected_links.begin(), expected_links.begin() + 7 * kSlotBase, kUntouched);
    EXPECT_EQ(test::read_words(gpu.device, links), expected_links);
    std::vector<std::uint32_t> expected_normals(kRecords, 0u);
    std::fill(expected_normals.begin(), expected_normals.begin() + kSlotBase, kUntouched);
    EXPECT_EQ(test::read_words(gpu.device, normals), expected_normals);
}

TEST_F(GpuVoxelPoseTest, SingularTransformRecordsAndWritesNothing) {
    // The x row is zero, so the matrices cannot be composed. Because pose() submits the encoder
    // regardless, the untouched mask shows that this check comes before any pass is recorded.
    const auto result = pose({part_at({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0})});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "GPU voxels: singular part transform");
    EXPECT_EQ(voxelizer.pose_count, 0u);
    EXPECT_EQ(window_mask(), std::vector<std::uint32_t>(kWindowCells, kUntouched));
    EXPECT_EQ(test::read_words(gpu.device, wall_velocity), std::vector<std::uint32_t>(132, kUntouched));
}

TEST_F(GpuVoxelPoseTest, WallVelocityErrorComesAfterThePassesAndCountsNoPose) {
    MovingPart bad = part_at(kIdentity3x4);
    // The transform is valid, so the matrices pass and the voxel passes are recorded before the
    // velocity is rejected. An error therefore does not mean that the mask is unchanged; here the
    // window has already been overwritten with 0.
    bad.velocity[0] = std::numeric_limits<double>::quiet_NaN();
    const auto result = pose({bad});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Moving part data is not finite");
    EXPECT_EQ(voxelizer.pose_count, 0u);
    EXPECT_EQ(window_mask(), std::vector<std::uint32_t>(kWindowCells, 0u));  // the passes were recorded
}

}  // namespace
}  // namespace kestrum
