/*
 * Checks the wall distance bytes that a GPU pass writes around a moving solid against known
 * values. One scene supplies a mask, a voxel state and static geometry that disagree on purpose,
 * so a wrong source for any cell shows up as a wrong byte. The expected bytes come from
 * sa_chamfer_distances on the CPU in the full scene, and from literal numbers in the small refresh
 * grid. Set-up through gpu_sa_wall_distance comes first, and the bytes change only when the
 * encoded pass runs, either directly or as part of a voxeliser pose. Further tests cover crossing
 * parity, a rejected window and a missing pipeline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "gpu/readback.hpp"
#include "core/fatal_error.hpp"
#include "lbm/gpu_sadist.hpp"
#include "moving/gpu_pose.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

struct Box {
    std::array<int, 3> lo, hi;  // grid cells, hi exclusive
    bool contains(int x, int y, int z) const {
        return x >= lo[0] && x < hi[0] && y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
    }
    // Largest coordinate difference from a cell to the box.
    int chebyshev(int x, int y, int z) const {
        // With hi exclusive, the last cell inside is b - 1. For a span of 16 to 18, v = 4 gives
        // 12, v = 17 gives 0 and v = 29 gives 12.
        const auto gap = [](int v, int a, int b) { return std::max({a - v, v - (b - 1), 0}); };
        return std::max({gap(x, lo[0], hi[0]), gap(y, lo[1], hi[1]), gap(z, lo[2], hi[2])});
    }
};

// A 48 × 32 × 24 grid with a voxel box around a re-voxelised window. Static blocks: one
// entering the window from below in x, one leaving it above, one far away. The moving
// part stands in the mask at its old pose and in the voxel state at its new one.
struct DistanceScene {
    // The sizes differ on each axis, so a swapped axis in an index changes the result.
    GridDims dims{48, 32, 24};
    std::array<int, 3> box_lo{8, 6, 4};
    std::array<std::uint32_t, 3> box_dims{16, 12, 12};
    // Window bounds count from the box corner, not from the grid origin. With box_lo added, the
    // window covers grid x 12 to 19, y 9 to 14 and z 7 to 12.
    std::array<std::uint32_t, 3> win_lo{4, 3, 3}, win_hi{12, 9, 9};
    std::vector<Box> statics{Box{{10, 9, 7}, {15, 11, 9}}, Box{{18, 13, 11}, {28, 15, 13}}, Box{{40, 4, 2}, {44, 8, 6}}};
    // Both poses lie wholly inside the window. The old one appears only in the mask, so distances
    // that still show it mean that stale mask cells were taken as static.
    Box old_pose{{16, 11, 9}, {18, 13, 11}};
    Box new_pose{{16, 9, 10}, {18, 11, 12}};
    std::array<int, 3> stray_halo_cell{9, 7, 5};  // solid in the state, outside the window

    std::size_t cells() const { return std::size_t{dims.nx} * dims.ny * dims.nz; }
    // x runs fastest, then y, then z. The size_t cast on ny makes the products 64-bit.
    std::size_t index(int x, int y, int z) const { return x + dims.nx * (y + std::size_t{dims.ny} * z); }
    bool static_solid(int x, int y, int z) const {
        return std::any_of(statics.begin(), statics.end(), [&](const Box& b) { return b.contains(x, y, z); });
    }
    // Builds one word a cell in the order of index(), 1 where the predicate holds. The mask and
    // both expected geometries come from here, so they share one layout.
    template <class F>
    std::vector<std::uint32_t> grid_flags(F&& solid) const {
        std::vector<std::uint32_t> flags(cells(), 0u);
        for (int z = 0; z < int(dims.nz); ++z)
            for (int y = 0; y < int(dims.ny); ++y)
                for (int x = 0; x < int(dims.nx); ++x) flags[index(x, y, z)] = solid(x, y, z) ? 1u : 0u;
        return flags;
    }
    std::vector<std::uint32_t> mask() const {
        auto m = grid_flags([&](int x, int y, int z) { return static_solid(x, y, z) || old_pose.contains(x, y, z); });
        // This cell lies inside the distance window and away from all solids, so reading any
        // nonzero mask value as solid would turn its expected nonzero byte into 0.
        m[index(30, 20, 20)] = 7;  // a boundary code is not solid
        return m;
    }
    // The state has two halves of one word per box cell, and both get the same flags here. It
    // covers the whole box, a larger region than the window.
    std::vector<std::uint32_t> voxel_state() const {
        const std::size_t box_cells = std::size_t{box_dims[0]} * box_dims[1] * box_dims[2];
        std::vector<std::uint32_t> state(2 * box_cells, 0u);
        for (std::uint32_t z = 0; z < box_dims[2]; ++z)
            for (std::uint32_t y = 0; y < box_dims[1]; ++y)
                for (std::uint32_t x = 0; x < box_dims[0]; ++x) {
                    const int gx = box_lo[0] + x, gy = box_lo[1] + y, gz = box_lo[2] + z;
                    // The stray cell is box cell (1, 1, 1), below the window's start at (4, 3, 3).
                    // The expected distances leave it out, so the test fails if state cells
                    // outside the window count as solid.
                    const bool stray = std::array<int, 3>{gx, gy, gz} == stray_halo_cell;
                    const bool solid = static_solid(gx, gy, gz) || new_pose.contains(gx, gy, gz) || stray;
                    const std::size_t b = x + box_dims[0] * (y + std::size_t{box_dims[1]} * z);
                    state[b] = state[box_cells + b] = solid ? 1u : 0u;
                }
        return state;
    }

    // The static geometry of the window in the voxeliser's two forms.
    void fill_static(GpuVoxelWindowView& w, bool bits) const {
        // The extents are 8, 6 and 6 cells, so a window has 288 cells and 36 columns along x.
        const std::uint32_t wx = win_hi[0] - win_lo[0], wy = win_hi[1] - win_lo[1], wz = win_hi[2] - win_lo[2];
        w.static_bits = bits;
        if (bits) {
            // Rounds up to whole words: 288 cells need 9. Starting from zero matters because bits
            // are only ever set below.
            w.column_values.assign((wx * wy * wz + 31) / 32, 0u);
            for (std::uint32_t i = 0; i < wx * wy * wz; ++i) {
                // Undoes i = x + wx * (y + wy * z) to get grid coordinates. For example i = 10 is
                // window cell (2, 1, 0), which is grid cell (14, 10, 7) and static, so bit 10 of
                // word 0 is set.
                const int gx = box_lo[0] + win_lo[0] + i % wx, gy = box_lo[1] + win_lo[1] + (i / wx) % wy;
                const int gz = box_lo[2] + win_lo[2] + i / (wx * wy);
                if (static_solid(gx, gy, gz)) w.column_values[i / 32] |= 1u << (i % 32);
            }
            return;
        }
        // Columns are appended with y fastest, then z. column_info has no index of its own, so
        // this loop order is its layout.
        for (std::uint32_t cz = 0; cz < wz; ++cz)
            for (std::uint32_t cy = 0; cy < wy; ++cy) {
                const int gy = box_lo[1] + win_lo[1] + cy, gz = box_lo[2] + win_lo[2] + cz;
                // Holds the column's first position in column_values, then the number of stored
                // crossings, those below the window and those above it. The start must be taken
                // before this column pushes anything.
                std::array<std::uint32_t, 4> info{static_cast<std::uint32_t>(w.column_values.size()), 0, 0, 0};
                bool inside = false;
                // Runs one step past the last cell, where solid is false, so a solid touching the
                // upper grid face still gets its closing crossing.
                for (int x = 0; x <= int(dims.nx); ++x) {
                    const bool solid = x < int(dims.nx) && static_solid(x, gy, gz);
                    if (solid == inside) continue;
                    inside = solid;
                    // Crossings are cell faces in box coordinates. The first static block spans 10
                    // to 15, giving 2 (below, as 2 <= 3.5) and 7 (stored). The second spans 18 to
                    // 28, giving 10 (stored) and 20 (above, as 20 > 11.5).
                    const float v = static_cast<float>(x - box_lo[0]);
                    if (v <= float(win_lo[0]) - 0.5f) {
                        ++info[2];
                    } else if (v > float(win_hi[0]) - 0.5f) {
                        ++info[3];
                    } else {
                        // The values array holds words, so the float's bits are copied unchanged
                        // rather than converted to an integer.
                        std::uint32_t bits_of_v = 0;
                        std::memcpy(&bits_of_v, &v, 4);
                        w.column_values.push_back(bits_of_v);
                        ++info[1];
                    }
                }
                w.column_info.push_back(info);
            }
    }
};

// Reads one of four bytes packed in a word, lowest bits first. Cell 6 is bits 16 to 23 of the
// second word after word_offset.
std::uint32_t byte_at(const std::vector<std::uint32_t>& words, std::size_t word_offset, std::size_t cell) {
    return (words[word_offset + cell / 4] >> (8 * (cell % 4))) & 0xffu;
}

// The parameter picks the static form: true for bits, false for crossings. Both must lead to the
// same distances.
class GpuSaDistanceTest : public test::GpuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GpuSaDistanceTest, WindowFollowsTheMovingPartAndLeavesTheRest) {
    const DistanceScene scene;
    const std::vector<std::uint32_t> state_words = scene.voxel_state();
    GpuVoxelWindowView window;
    window.lo = scene.box_lo;
    window.dims = scene.box_dims;
    window.win_lo = scene.win_lo;
    window.win_hi = scene.win_hi;
    window.grid = {scene.dims.nx, scene.dims.ny, scene.dims.nz};
    scene.fill_static(window, GetParam());
    window.state = gpu::create_buffer_with_data(gpu.device, gpu.queue, "gv state",
                                                std::as_bytes(std::span<const std::uint32_t>(state_words)),
                                                gpu::BufferUsage::STORAGE);

    // The distance buffer holds other grids' words before this grid and a pattern in it.
    constexpr std::uint32_t kOffset = 5;
    const std::size_t n = scene.cells();
    // Five words in front, the cells at four to a word rounded up, and three words behind. The
    // extra words reveal writes outside this grid's range.
    std::vector<std::uint32_t> before(kOffset + (n + 3) / 4 + 3);
    // An odd multiplier gives each word a different value, so a word copied to the wrong place is
    // noticed.
    for (std::size_t w = 0; w < before.size(); ++w) before[w] = static_cast<std::uint32_t>(0x9E3779B9u * (w + 1));
    const gpu::Buffer distances = gpu::create_buffer_with_data(
        gpu.device, gpu.queue, "SA byte distances", std::as_bytes(std::span<const std::uint32_t>(before)),
        gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);

    const std::vector<std::uint32_t> mask = scene.mask();
    ::testing::internal::CaptureStdout();
    const auto sa = gpu_sa_wall_distance(gpu.device, window, mask, false, distances, kOffset);
    // The capture ends before the first ASSERT, since a failed one returns at once and would leave
    // stdout captured.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sa.has_value()) << sa.error();
    EXPECT_THAT(printed, ::testing::MatchesRegex("GPU voxels: SA static distance [0-9]+ ms \\(36864 cells\\)\n"));
    // The window grows by 12 cells on each side and is cut at the grid: x 0 to 31, y 0 to 26 (14 +
    // 12) and z 0 to 23, where 12 + 12 = 24 is clipped.
    EXPECT_EQ(sa->window_cells, 32u * 27 * 24);
    ASSERT_EQ(sa->pipelines.size(), 4u);
    EXPECT_EQ(sa->pipelines[3].first, "write");

    gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
    encode_sa_distance_pass(encoder, *sa);
    gpu.queue.submit(encoder.finish());
    const std::vector<std::uint32_t> after = test::read_words(gpu.device, distances);

    // Neither reference geometry contains the old pose, the stray cell or the boundary code.
    const auto statics = scene.grid_flags([&](int x, int y, int z) { return scene.static_solid(x, y, z); });
    const auto together = scene.grid_flags(
        [&](int x, int y, int z) { return scene.static_solid(x, y, z) || scene.new_pose.contains(x, y, z); });
    const std::vector<float> static_d = sa_chamfer_distances(scene.dims, statics, false);
    const std::vector<float> together_d = sa_chamfer_distances(scene.dims, together, false);
    const Box distance_window{{0, 0, 0}, {32, 27, 24}};
    std::size_t near_cells = 0, far_cells = 0, changed = 0;
    for (int z = 0; z < int(scene.dims.nz); ++z)
        for (int y = 0; y < int(scene.dims.ny); ++y)
            for (int x = 0; x < int(scene.dims.nx); ++x) {
                const std::size_t i = scene.index(x, y, z);
                // Cells outside the distance window keep their earlier byte, so this is the
                // expectation unless the branch below replaces it.
                std::uint32_t expected = byte_at(before, kOffset, i);
                if (distance_window.contains(x, y, z)) {
                    // The moving part reaches only 12 cells. Farther cells in the window must hold
                    // the static distance, even where the full field with the part would give a
                    // smaller one.
                    const bool near = scene.new_pose.chebyshev(x, y, z) <= 12;
                    const float d = near ? together_d[i] : static_d[i];
                    const bool solid = near ? together[i] == 1 : statics[i] == 1;
                    expected = solid ? 0u : sa_distance_byte(d);
                    (near ? near_cells : far_cells) += 1;
                    changed += sa_distance_byte(static_d[i]) != sa_distance_byte(together_d[i]);
                }
                // ASSERT stops at the first wrong cell instead of reporting thousands.
                ASSERT_EQ(byte_at(after, kOffset, i), expected) << x << "," << y << "," << z;
            }
    // These two counts guard the test itself: both the near and the far rule must have been
    // exercised.
    EXPECT_GT(near_cells, 0u);
    EXPECT_GT(far_cells, 0u);
    EXPECT_GT(changed, 100u);  // the moving part really changes distances
    for (std::size_t w = 0; w < kOffset; ++w) EXPECT_EQ(after[w], before[w]);
    for (std::size_t w = kOffset + (n + 3) / 4; w < before.size(); ++w) EXPECT_EQ(after[w], before[w]);
}

INSTANTIATE_TEST_SUITE_P(StaticForms, GpuSaDistanceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Bits" : "Crossings"; });

TEST(WindowStaticSolids, CrossingParityAroundTheWindow) {
    GpuVoxelWindowView w;
    w.dims = {12, 1, 1};
    w.win_lo = {2, 0, 0};
    w.win_hi = {10, 1, 1};
    // Stores the float's bits, the form in which column_values keeps crossings.
    const auto as_word = [](float v) {
        std::uint32_t b = 0;
        std::memcpy(&b, &v, 4);
        return b;
    };
    // One crossing below the window (inside from the start), leaving at 4.0: cells 2, 3.
    w.column_info = {{0, 1, 1, 0}};
    // The result starts at the window's first cell, so cells 2 and 3 are entries 0 and 1.
    w.column_values = {as_word(4.0f)};
    EXPECT_EQ(window_static_solids(w), (std::vector<std::uint32_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    // Entering at 6.5 (a crossing on a centre flips that cell), leaving above: cells 6 to 9.
    w.column_info = {{0, 1, 0, 1}};
    w.column_values = {as_word(6.5f)};
    EXPECT_EQ(window_static_solids(w), (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
    // An odd count with nothing above drops the largest crossing inside.
    w.column_info = {{0, 3, 0, 0}};
    // Dropping 8.0 leaves the pair 3.0 and 5.0, so cells 3 and 4 are solid, entries 1 and 2.
    // Keeping it would fill cells 8 and 9 up to the window's end.
    w.column_values = {as_word(3.0f), as_word(5.0f), as_word(8.0f)};
    EXPECT_EQ(window_static_solids(w), (std::vector<std::uint32_t>{0, 1, 1, 0, 0, 0, 0, 0}));
}

using SaDistanceGpu = test::GpuTest;

TEST_F(SaDistanceGpu, RefusesAWindowOutsideTheGrid) {
    const DistanceScene scene;
    GpuVoxelWindowView window;
    window.lo = {40, 6, 4};  // the box would end at x = 56 > 48
    window.dims = scene.box_dims;
    window.win_lo = scene.win_lo;
    window.win_hi = scene.win_hi;
    window.grid = {scene.dims.nx, scene.dims.ny, scene.dims.nz};
    window.static_bits = true;
    // The 288 window bits need 9 words, so 12 are enough. The buffers are large enough too, which
    // leaves the box position as the reason for the refusal.
    window.column_values.assign(12, 0u);
    window.state = gpu.device.create_buffer({"gv state", 4 * 16 * 12 * 12 * 2, gpu::BufferUsage::STORAGE});
    const gpu::Buffer distances = gpu.device.create_buffer({"SA byte distances", 4 * 9216, gpu::BufferUsage::STORAGE});
    const auto sa = gpu_sa_wall_distance(gpu.device, window, scene.mask(), false, distances, 0);
    ASSERT_FALSE(sa.has_value());
    EXPECT_EQ(sa.error(), "SA grid, field lengths, settings or numerical values are invalid");
}


TEST(SaDistancePass, AMissingPipelineNamesItsEntry) {
    // Three of the four entries are present, and relax_ba is the one left out.
    GpuSaDistance state;
    state.pipelines = {{"init", gpu::ComputePipeline{}}, {"relax_ab", gpu::ComputePipeline{}},
                       {"write", gpu::ComputePipeline{}}};
    gpu::CommandEncoder encoder;  // nothing is recorded before every pipeline is found
    try {
        encode_sa_distance_pass(encoder, state);
        FAIL() << "no error";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "entry relax_ba");
    }
}

// A 50 x 16 x 16 fluid grid without static solids; the voxeliser's box starts at (15, 2, 2)
// with 12 x 12 x 12 cells, its window 2 cells in from each face (grid x 17 to 24). One
// moving triangle inside cell (20, 8, 8) makes it solid in the fill mode.
class GpuSaRefresh : public test::GpuTest {
protected:
    static constexpr std::uint32_t kNx = 50, kNy = 16, kNz = 16;
    static constexpr std::uint32_t kCells = kNx * kNy * kNz;
    static constexpr std::uint32_t kPattern = 0xA5A5A5A5u;

    // The same x-fastest order as in the scene above, here for the 50 x 16 x 16 grid.
    static std::size_t index(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + kNx * (y + kNy * z); }

    // Array lengths follow from the 8 x 8 x 8 window: 512 cells, 64 columns and 16 words of static
    // bits, all zero because nothing static stands in it. The state covers the whole box twice, 2
    // * 1728 words.
    GpuVoxelWindow record() const {
        GpuVoxelWindow w;
        w.lo = {15, 2, 2};
        w.dims = {12, 12, 12};
        w.win_lo = {2, 2, 2};
        w.win_hi = {10, 10, 10};
        w.grid = {kNx, kNy, kNz};
        const std::uint32_t cells = 8 * 8 * 8;
        w.state.assign(2 * 12 * 12 * 12, 0u);
        w.column_info.assign(64, {0, 0, 0, 0});
        w.column_values.assign(cells / 32, 0u);
        w.static_links.assign(14 * cells, 0xFFFFFFFFu);
        w.normal_offsets.assign(cells + 1, 0u);
        // Cell (20, 8, 8) is box cell (5, 6, 6).
        w.base_triangles = {{5.4f, 6.4f, 6.5f, 0.0f}, {5.6f, 6.4f, 6.5f, 0.0f}, {5.5f, 6.6f, 6.5f, 0.0f}};
        w.brick_item_capacity = 64;
        w.output_record_count = cells;
        w.static_bits = 1;
        w.fill = 1;
        // Three rows of four numbers, the identity without translation, so the triangle stays at
        // its base position.
        w.part_transforms = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}};
        w.outer_matrix = w.inner_matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        return w;
    }

    // Records one pose, submits it and reads the distances back. The part keeps its built
    // position, so two calls differ only in whether a refresh is set.
    std::vector<std::uint32_t> pose(GpuVoxelizer& v, const gpu::Buffer& distances) {
        MovingPart at_build;
        at_build.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        const auto posed = gpu_voxelize_pose(v, gpu.queue, encoder, std::vector<MovingPart>{at_build});
        // EXPECT is needed here because ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(posed.has_value()) << posed.error();
        gpu.queue.submit(encoder.finish());
        return test::read_words(gpu.device, distances);
    }
};

TEST_F(GpuSaRefresh, PoseRefreshesTheDistancesAroundTheMovingSolid) {
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
    const gpu::Buffer mask = gpu.device.create_buffer({"mask", 4 * kCells, storage});
    const gpu::Buffer links = gpu.device.create_buffer({"links", 28 * 512, storage});
    const gpu::Buffer normals = gpu.device.create_buffer({"normals", 4 * 512, storage});
    const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * 512, storage});
    const gpu::Buffer wall_velocity =
        gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    // One word holds four cells, and each byte starts as 0xA5, or 165, which none of the expected
    // distances equals.
    const std::vector<std::uint32_t> pattern(kCells / 4, kPattern);
    const gpu::Buffer distances = gpu::create_buffer_with_data(
        gpu.device, gpu.queue, "SA byte distances", std::as_bytes(std::span<const std::uint32_t>(pattern)), storage);
    GpuVoxelizer v = build_gpu_voxelizer(gpu.device, record(), mask, links, normals,
                                         GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0}, wall_velocity,
                                         WallVelocityInputs{});

    ::testing::internal::CaptureStdout();
    auto sa = gpu_sa_wall_distance(gpu.device, v, std::vector<std::uint32_t>(kCells, 0u), false, distances, 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sa.has_value()) << sa.error();
    EXPECT_THAT(printed, ::testing::MatchesRegex("GPU voxels: SA static distance [0-9]+ ms \\(12800 cells\\)\n"));

    // Without the refresh a pose leaves the distances alone.
    EXPECT_FALSE(v.wall_distance_refresh.has_value());
    // This also shows that setting up the distance state wrote nothing to the buffer.
    EXPECT_EQ(pose(v, distances), pattern);

    // The voxeliser takes over the state, so sa must not be used after this line.
    set_wall_distance_refresh(v, std::move(*sa));
    const std::vector<std::uint32_t> after = pose(v, distances);
    const auto byte = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return byte_at(after, 0, index(x, y, z)); };
    struct Case {
        const char* name;
        std::array<std::uint32_t, 3> cell;
        std::uint32_t byte;
    };
    // Along an axis the byte grows by 10 a cell from 5 at the first neighbour: 15 at two cells and
    // 10 * 12 - 5 = 115 at twelve. At thirteen cells the part no longer counts, and a grid without
    // static solids gives 255.
    const Case cases[] = {
        {"the moving solid", {20, 8, 8}, 0},
        {"face neighbour", {21, 8, 8}, 5},
        {"face neighbour below", {20, 7, 8}, 5},
        {"edge neighbour", {19, 9, 8}, 8},
        {"corner neighbour", {21, 7, 9}, 12},
        {"two faces away", {20, 8, 10}, 15},
        {"12 cells away", {32, 8, 8}, 115},
        {"13 cells away: the static distance", {33, 8, 8}, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(byte(c.cell[0], c.cell[1], c.cell[2]), c.byte) << c.name;
    // The distance window starts at x = 5: cell 4 shares its word with window cells 5 to 7.
    EXPECT_EQ(byte(4, 8, 8), kPattern & 0xFFu);
    EXPECT_EQ(byte(37, 8, 8), (kPattern >> 8) & 0xFFu);  // x = 37 lies beyond the window's end at 36
}

}  // namespace
}  // namespace kestrum
