#include "moving/static_window_part.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/par.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Box 0..12 and window 2..10 on every axis of a 12-cell grid.
VoxelWindowBoxes small_boxes() { return VoxelWindowBoxes{{0, 0, 0}, {12, 12, 12}, {2, 2, 2}, {10, 10, 10}}; }

std::size_t window_index(const VoxelWindowBoxes& b, std::int64_t x, std::int64_t y, std::int64_t z) {
    const std::int64_t wx = b.win_hi[0] - b.win_lo[0], wy = b.win_hi[1] - b.win_lo[1];
    return std::size_t((x - b.win_lo[0]) + wx * ((y - b.win_lo[1]) + wy * (z - b.win_lo[2])));
}

std::uint16_t slot(const StaticWindowPart& part, std::size_t cell, int q) {
    const std::uint32_t word = part.static_links[cell * 14 + std::size_t(q / 2)];
    return std::uint16_t(q % 2 == 0 ? word & 0xFFFF : word >> 16);
}

TEST(StaticLinkCode, FractionToCode) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double t;
        std::uint16_t code;
    } cases[] = {{0.0, 0},     {0.001, 0},    {0.5, 128},    {0.999, 255},
                 {1.0, 255},   {inf, 0xFFFF}, {std::nan(""), 0xFFFF}};
    for (const auto& c : cases) EXPECT_EQ(static_link_code(c.t), c.code) << c.t;
}

TEST(PrepareGpuVoxelParts, NoStaticTriangleNearGivesEmptyLinksAndOneZeroItem) {
    // Far beyond the voxel box widened by 2 cells.
    const std::vector<Triangle> far{Triangle{{Vertex{40, 40, 40}, Vertex{41, 40, 40}, Vertex{40, 41, 40}}}};
    const StaticWindowPart part = prepare_gpu_voxel_parts(far, {64, 64, 64}, false, small_boxes());
    const std::size_t cells = 8 * 8 * 8;
    EXPECT_EQ(part.near_count, 0u);
    ASSERT_EQ(part.static_links.size(), cells * 14);
    for (std::size_t i = 0; i < cells; ++i) {
        for (std::size_t w = 0; w < 13; ++w) ASSERT_EQ(part.static_links[i * 14 + w], 0xFFFFFFFFu);
        ASSERT_EQ(part.static_links[i * 14 + 13], 0x0000FFFFu);
    }
    EXPECT_EQ(part.normal_offsets, std::vector<std::uint32_t>(cells + 1, 0u));
    ASSERT_EQ(part.normal_items.size(), 1u);
    EXPECT_EQ(part.normal_items[0], (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(part.key, 0u);
}

// Two triangles of the flat face z = 5.2 over x, y in [0, 10], and one steeper triangle.
std::vector<Triangle> face_fixture() {
    return {
        Triangle{{Vertex{0, 0, 5.2f}, Vertex{10, 0, 5.2f}, Vertex{0, 10, 5.2f}}},
        Triangle{{Vertex{10, 0, 5.2f}, Vertex{10, 10, 5.2f}, Vertex{0, 10, 5.2f}}},
        // Normal (0, -0.8, 0.6): another key.
        Triangle{{Vertex{4, 6, 6}, Vertex{6, 6, 6}, Vertex{4, 7.5f, 8}}},
        // Degenerate: counts as near, makes no group.
        Triangle{{Vertex{5, 5, 5}, Vertex{5, 5, 5}, Vertex{5, 5, 5}}},
    };
}

TEST(PrepareGpuVoxelParts, LinksOfAFlatFaceInTheirSlots) {
    const VoxelWindowBoxes b = small_boxes();
    const StaticWindowPart part = prepare_gpu_voxel_parts(face_fixture(), {12, 12, 12}, false, b);
    EXPECT_EQ(part.near_count, 4u);
    const std::size_t above = window_index(b, 3, 3, 5);  // centre z 5.5, face 0.3 below
    EXPECT_EQ(slot(part, above, 0), 0xFFFF);
    EXPECT_EQ(slot(part, above, 5), 76);      // (0, 0, 1): towards z 4.5, t = 0.3
    EXPECT_EQ(slot(part, above, 6), 0xFFFF);  // upwards
    EXPECT_EQ(slot(part, above, 18), 76);     // (0, -1, 1): down and sideways
    EXPECT_EQ(slot(part, above, 16), 0xFFFF); // (0, -1, -1): up and sideways
    EXPECT_EQ(slot(part, above, 27), 0);
    const std::size_t below = window_index(b, 3, 3, 4);  // centre z 4.5, face 0.7 above
    EXPECT_EQ(slot(part, below, 6), 179);     // t = 0.7
    EXPECT_EQ(slot(part, below, 5), 0xFFFF);
}

TEST(PrepareGpuVoxelParts, OneGroupPerNormalKeyWithTheSumOfCrossProducts) {
    const VoxelWindowBoxes b = small_boxes();
    const StaticWindowPart part = prepare_gpu_voxel_parts(face_fixture(), {12, 12, 12}, false, b);
    // Cell (2, 7, 5) sits over the diagonal of the flat face: both its triangles lie 0.3
    // cells away, the steep one more than 1.5.
    const std::size_t flat = window_index(b, 2, 7, 5);
    ASSERT_EQ(part.normal_offsets[flat + 1] - part.normal_offsets[flat], 1u);
    const std::size_t item = 2 * part.normal_offsets[flat];
    EXPECT_EQ(part.normal_items[item], (std::array<float, 4>{0, 0, 1, 0}));
    EXPECT_EQ(part.normal_items[item + 1], (std::array<float, 4>{0, 0, 200, 0}));  // 100 + 100
    // Cell (5, 6, 6) also sees the steep triangle: a second group after the first.
    const std::size_t both = window_index(b, 5, 6, 6);
    ASSERT_EQ(part.normal_offsets[both + 1] - part.normal_offsets[both], 2u);
    const std::size_t second = 2 * part.normal_offsets[both] + 2;
    EXPECT_EQ(part.normal_items[second], (std::array<float, 4>{0, -0.8f, 0.6f, 0}));
    EXPECT_EQ(part.normal_items[second + 1], (std::array<float, 4>{0, -4, 3, 0}));
    // Offsets count the groups of the cells before, ending with the total.
    EXPECT_EQ(part.normal_offsets.back() * 2, part.normal_items.size());
}

TEST(PrepareGpuVoxelParts, SameResultForOneAndEightWorkers) {
    // A window of 30 x 30 x 20 cells, enough for the links to be split over workers.
    const auto sphere = test::sphere_triangles({16.0, 16.0, 11.0}, 9.0, 12, 24);
    const VoxelWindowBoxes b{{0, 0, 0}, {34, 34, 24}, {2, 2, 2}, {32, 32, 22}};
    set_par_worker_cap(1);
    const StaticWindowPart one = prepare_gpu_voxel_parts(sphere, {34, 34, 24}, true, b);
    set_par_worker_cap(8);
    const StaticWindowPart eight = prepare_gpu_voxel_parts(sphere, {34, 34, 24}, true, b);
    set_par_worker_cap(0);
    EXPECT_EQ(one.near_count, eight.near_count);
    EXPECT_EQ(one.static_links, eight.static_links);
    EXPECT_EQ(one.normal_offsets, eight.normal_offsets);
    EXPECT_EQ(one.normal_items, eight.normal_items);
    EXPECT_GT(one.normal_offsets.back(), 0u);
}

TEST(NormalWorkerCount, OneLayerOneWorker) {
    set_par_worker_cap(8);
    EXPECT_EQ(normal_worker_count(1), 1u);
    EXPECT_EQ(normal_worker_count(0), 1u);
    EXPECT_EQ(normal_worker_count(std::int64_t(1) << 20), std::min<std::size_t>(8, processor_count()));
    set_par_worker_cap(0);
}

TEST(VoxelWindowBoxes, WindowAndHaloPerAxis) {
    const struct {
        const char* name;
        CellCorner lo, hi;
        std::optional<VoxelWindowBoxes> expected;
    } cases[] = {
        {"lo 5 clips the halo", {5, 5, 5}, {7, 7, 7}, VoxelWindowBoxes{{0, 0, 0}, {14, 14, 14}, {1, 1, 1}, {12, 12, 12}}},
        {"lo 10", {10, 10, 10}, {11, 11, 11}, VoxelWindowBoxes{{4, 4, 4}, {18, 18, 18}, {6, 6, 6}, {16, 16, 16}}},
        {"upper faces", {25, 25, 25}, {29, 29, 29}, VoxelWindowBoxes{{19, 19, 19}, {30, 30, 30}, {21, 21, 21}, {30, 30, 30}}},
        {"outside below", {-12, 3, 3}, {-5, 4, 4}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(voxel_window_boxes(c.lo, c.hi, {30, 30, 30}), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrum
