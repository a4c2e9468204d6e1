/*
 * Runs check_gpu_voxel_window on a grid of 30 cells a side and compares the returned record, or
 * the error text, with values worked out by hand; one more test covers the environment switch.
 * Each test takes the working default input from Check, changes the fields it is about and calls
 * run. Three frames are in play: grid cells, box cells counted from the record's lo, and window
 * cells counted from win_lo inside the box. Standard output is captured around each run, because
 * the call prints a timing line.
 */
#include "moving/gpu_voxel_window.hpp"

#include <bit>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "moving/window_ahead.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using testing::HasSubstr;

// Check's mask size and the strides in grid_index repeat this 30 as a literal, so all three must
// change together.
constexpr std::array<std::uint32_t, 3> kGrid{30, 30, 30};

Triangle small_triangle(float x, float y, float z) {
    return Triangle{{Vertex{x, y, z}, Vertex{x + 1, y, z}, Vertex{x, y + 1, z}}};
}

// One big triangle in the plane x = x0 covering y and z from -10 to 70.
Triangle plane_x(float x0) { return Triangle{{Vertex{x0, -10, -10}, Vertex{x0, 70, -10}, Vertex{x0, -10, 70}}}; }

struct Check {
    std::vector<Triangle> statics;
    std::vector<MovingTriangle> moving{{small_triangle(12, 12, 12), 0}};
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(30 * 30 * 30, 0u);
    CellBox swept{{10, 10, 10}, {14, 14, 14}};
    // Left unset, the static part is described by column crossings; set, by one bit for each
    // window cell.
    std::optional<std::vector<std::uint32_t>> static_solids;

    // Passes views of the members, so the Check must outlive the call. The fixed settings are
    // mirror on, sharp threshold 0.5 and upstream rule 2.
    std::expected<GpuVoxelWindow, std::string> run() const {
        std::optional<std::span<const std::uint32_t>> solids;
        if (static_solids) solids = std::span<const std::uint32_t>(*static_solids);
        return check_gpu_voxel_window(statics, moving, kGrid, true, mask, swept, 0.5, 2, solids);
    }
};

// x runs fastest: (6, 6, 6) is 6 + 30 * (6 + 30 * 6) = 5586. Nothing checks the range.
std::size_t grid_index(std::int64_t x, std::int64_t y, std::int64_t z) { return std::size_t(x + 30 * (y + 30 * z)); }

TEST(GpuVoxelEnabled, OnlyExactlyZeroTurnsItOff) {
    // The value is compared as a whole: a second zero or a leading space already leaves the
    // voxeliser on, as do words such as "no", bytes that are not valid text and an unset variable.
    const struct {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{"0", false}, {std::nullopt, true}, {"", true}, {"00", true}, {" 0", true},
                 {"no", true}, {"false", true}, {"\xff\xfe", true}};
    for (const auto& c : cases) {
        ScopedEnv env("KESTRUM_GPU_VOXEL", c.value);
        EXPECT_EQ(gpu_voxel_enabled(), c.enabled) << c.value.value_or("(unset)");
    }
}

TEST(CheckGpuVoxelWindow, WindowAndVoxelBoxInTheRecord) {
    // lo is in grid cells, while win_lo and win_hi count from lo. In the first case the box would
    // start at 5 - 6 = -1 and is clipped to 0, so the window starts 1 cell inside it instead of 2.
    // In the last, 29 + 5 is clipped to 30, and the window ends where the box does: 30 - 14 = 16
    // on x.
    const struct {
        const char* name;
        CellBox swept;
        std::array<std::int32_t, 3> lo;
        std::array<std::uint32_t, 3> dims, win_lo, win_hi;
    } cases[] = {
        // win_lo = lo - 4 (1), box_lo = lo - 6 clipped to 0, win_hi = hi + 5, box_hi = win_hi + 2
        {"lo 5", {{5, 5, 5}, {8, 8, 8}}, {0, 0, 0}, {15, 15, 15}, {1, 1, 1}, {13, 13, 13}},
        {"lo 10", {{10, 10, 10}, {12, 12, 12}}, {4, 4, 4}, {15, 15, 15}, {2, 2, 2}, {13, 13, 13}},
        {"upper faces", {{20, 22, 24}, {29, 29, 29}}, {14, 16, 18}, {16, 14, 12}, {2, 2, 2}, {16, 14, 12}},
    };
    for (const auto& c : cases) {
        Check check;
        check.swept = c.swept;
        testing::internal::CaptureStdout();
        const auto window = check.run();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(window.has_value()) << c.name << ": " << window.error();
        EXPECT_EQ(window->lo, c.lo) << c.name;
        EXPECT_EQ(window->dims, c.dims) << c.name;
        EXPECT_EQ(window->win_lo, c.win_lo) << c.name;
        EXPECT_EQ(window->win_hi, c.win_hi) << c.name;
        // Window cells, not box cells: 12 * 12 * 12 = 1728 for the first case.
        const std::uint64_t cells = std::uint64_t(c.win_hi[0] - c.win_lo[0]) * (c.win_hi[1] - c.win_lo[1]) *
                                    (c.win_hi[2] - c.win_lo[2]);
        EXPECT_EQ(window->output_record_count, cells) << c.name;
        // 27 links at two to a word need 14 words.
        EXPECT_EQ(window->static_links.size(), cells * 14) << c.name;
        EXPECT_EQ(window->normal_offsets.size(), cells + 1) << c.name;
        // Columns run along x, so there is one entry for each y and z of the window.
        EXPECT_EQ(window->column_info.size(), std::size_t(c.win_hi[1] - c.win_lo[1]) * (c.win_hi[2] - c.win_lo[2]))
            << c.name;
    }
}

TEST(CheckGpuVoxelWindow, PassesTheSettingsThroughAndPlacesMovingTrianglesInTheBox) {
    Check check;
    // 12.25 has an exact float value and stays exact after the shift, so the test can compare with
    // ==. Part 3 is not the default, so a lost part number would show.
    check.moving = {{small_triangle(12.25f, 12, 12), 3}};
    testing::internal::CaptureStdout();
    const auto window = check.run();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window.has_value());
    // One entry for each corner: the position less the box corner, then the part number as a
    // float.
    ASSERT_EQ(window->base_triangles.size(), 3u);
    // Box from (4, 4, 4).
    EXPECT_EQ(window->base_triangles[0], (std::array<float, 4>{8.25f, 8, 8, 3}));
    EXPECT_EQ(window->base_triangles[1], (std::array<float, 4>{9.25f, 8, 8, 3}));
    EXPECT_EQ(window->grid, kGrid);
    EXPECT_EQ(window->sharp_threshold, 0.5f);
    EXPECT_EQ(window->upstream_rule, 2u);
    EXPECT_EQ(window->mirror, 1);
    EXPECT_EQ(window->static_bits, 0);
    // The three values are joined with or, so the result is 0 only when each of them is.
    EXPECT_EQ(window->contact | window->fill | window->tri, 0);
    EXPECT_TRUE(window->plinths.empty());
}

TEST(CheckGpuVoxelWindow, ErrorsInTheirOrder) {
    // Each of the first three cases also carries the fault of a later check, so its message proves
    // which check comes first. A swept box that ends at x = -5 leaves an empty window, since -5 +
    // 5 = 0 is not above the grid's first cell.
    const struct {
        const char* name;
        std::function<void(Check&)> arrange;
        const char* error;
    } cases[] = {
        {"mask length", [](Check& c) { c.mask.pop_back(); c.moving[0].part = 4; }, "GPU voxels: mask does not match the grid"},
        {"part 4", [](Check& c) { c.moving.push_back({small_triangle(12, 12, 12), 4}); c.swept = {{-20, 0, 0}, {-5, 1, 1}}; },
         "GPU voxels: at most 4 moving parts"},
        {"empty window", [](Check& c) { c.swept = {{-20, 0, 0}, {-5, 1, 1}}; c.moving.clear(); }, "GPU voxels: empty window"},
        {"no moving triangles", [](Check& c) { c.moving.clear(); }, "GPU voxels: no moving triangles"},
    };
    for (const auto& c : cases) {
        Check check;
        c.arrange(check);
        // Whatever the slot held is taken, error or not.
        ASSERT_EQ(start_window_ahead(WindowAheadJob{}, [](const WindowAheadJob&, std::stop_token) {
                      // The job yields no part; what matters is that the slot is in use when run
                      // starts. The start has to succeed again on every pass.
                      return std::optional<StaticWindowPart>{};
                  }),
                  true);
        testing::internal::CaptureStdout();
        const auto window = check.run();
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(window.has_value()) << c.name;
        EXPECT_EQ(window.error(), c.error) << c.name;
        EXPECT_FALSE(take_window_ahead().has_value()) << c.name;
    }
    // The other side of the limit: parts are numbered from 0, so 3 is the fourth and still
    // accepted.
    Check three;
    three.moving = {{small_triangle(12, 12, 12), 3}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(three.run().has_value());
    testing::internal::GetCapturedStdout();
}

TEST(CheckGpuVoxelWindow, WithoutMovingTrianglesTheStaticPartIsStillMadeAndReported) {
    Check check;
    check.moving.clear();
    // The plane cuts through the window and is the one triangle counted in both groups. The small
    // one lies beyond the grid and appears in the total only.
    check.statics = {plane_x(11.3f), small_triangle(50, 50, 50)};
    testing::internal::CaptureStdout();
    const auto window = check.run();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(window.has_value());
    // The pattern must match the whole output, so any further line would fail the test. Only the
    // times are left open.
    EXPECT_THAT(out, testing::MatchesRegex("GPU voxels: prepare 2 static triangles \\(1 over the columns, 1 near\\): "
                                           "columns [0-9]+ ms, near \\+ bins [0-9]+ ms, links [0-9]+ ms, "
                                           "normals [0-9]+ ms\n"));
}

// The largest extent of a triangle counts for all three axes. The second one measures 10, 3 and 1,
// and 10 gives 7 * 7 * 7 = 343, where axis by axis it would be 7 * 4 * 3 = 84. A triangle shrunk
// to a point still adds 8, and 1024 is the fixed base.
TEST(CheckGpuVoxelWindow, BrickCapacityFromTheTriangleExtents) {
    Check check;
    // (ceil((0 * 1.8 + 4) / 4) + 1)^3 = 8 and (ceil((10 * 1.8 + 4) / 4) + 1)^3 = 343.
    check.moving = {{Triangle{{Vertex{12, 12, 12}, Vertex{12, 12, 12}, Vertex{12, 12, 12}}}, 0},
                    {Triangle{{Vertex{10, 10, 12}, Vertex{20, 12, 12}, Vertex{10, 13, 13}}}, 1}};
    testing::internal::CaptureStdout();
    const auto window = check.run();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->brick_item_capacity, 1024u + 8u + 343u);
}

TEST(CheckGpuVoxelWindow, StateMarksTheSolidBoxCellsTwice) {
    Check check;
    check.mask[grid_index(4, 4, 4)] = 1;    // box corner
    check.mask[grid_index(6, 5, 4)] = 1;
    check.mask[grid_index(7, 5, 4)] = 9;    // a boundary cell stays 0
    check.mask[grid_index(3, 4, 4)] = 1;    // outside the box
    testing::internal::CaptureStdout();
    const auto window = check.run();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window.has_value());
    // Box 4..21 on every axis.
    const std::size_t cells = 17 * 17 * 17;
    ASSERT_EQ(window->state.size(), 2 * cells);
    std::vector<std::uint32_t> expected(2 * cells, 0u);
    // Box indices: (4, 4, 4) is 0 and (6, 5, 4) is 2 + 17 * 1 = 19. The second copy starts one
    // whole box later. Comparing the full vector also shows that the boundary cell and the cell
    // outside the box left no mark.
    for (std::size_t i : {std::size_t(0), std::size_t(2 + 17 * 1)}) expected[i] = expected[cells + i] = 1;
    EXPECT_EQ(window->state, expected);
}

TEST(CheckGpuVoxelWindow, ColumnCrossingsOnTheWindowEdges) {
    // Box from x 4, window x 6..19: edges at 5.5 (lower) and 18.5 (inside).
    Check check;
    // The planes reach past every column of the window and are given out of order. The one at 5.5
    // lies on the lower edge and gives no value, the one at 18.5 on the upper edge does, and 18.75
    // is already beyond it.
    check.statics = {plane_x(5.5f), plane_x(18.5f), plane_x(18.75f), plane_x(9.0f)};
    testing::internal::CaptureStdout();
    const auto window = check.run();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window.has_value());
    ASSERT_EQ(window->column_info.size(), 13u * 13u);
    for (std::size_t c = 0; c < window->column_info.size(); ++c) {
        // The first two numbers are where the column's values start and how many there are: column
        // 5 owns values 10 and 11.
        ASSERT_EQ(window->column_info[c], (std::array<std::uint32_t, 4>{std::uint32_t(2 * c), 2, 1, 1})) << c;
    }
    ASSERT_EQ(window->column_values.size(), 2u * 13u * 13u);
    // Crossings are floats stored as raw bits in 32-bit words, measured from the box corner.
    EXPECT_EQ(std::bit_cast<float>(window->column_values[0]), 5.0f);   // 9 - 4, sorted first
    EXPECT_EQ(std::bit_cast<float>(window->column_values[1]), 14.5f);  // 18.5 - 4
}

TEST(CheckGpuVoxelWindow, StaticSolidsGiveABitmaskAndEmptyColumnInfo) {
    Check check;
    // This plane would give every column a crossing; the zeros checked at the end show that the
    // solids replace the crossings.
    check.statics = {plane_x(9.0f)};
    check.static_solids = std::vector<std::uint32_t>(30 * 30 * 30, 0u);
    (*check.static_solids)[grid_index(6, 6, 6)] = 1;   // window cell 0
    (*check.static_solids)[grid_index(7, 7, 6)] = 1;   // window cell 1 + 13 = 14
    (*check.static_solids)[grid_index(6, 9, 6)] = 1;   // window cell 39: word 1, bit 7
    (*check.static_solids)[grid_index(8, 8, 6)] = 2;   // not solid
    testing::internal::CaptureStdout();
    const auto window = check.run();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->static_bits, 1);
    const std::size_t cells = 13 * 13 * 13;
    // One bit for each of the 2197 window cells, rounded up to 69 words.
    ASSERT_EQ(window->column_values.size(), (cells + 31) / 32);
    // Also shows that the cell with value 2 was left out: it would have set bit 2 + 13 * 2 = 28.
    EXPECT_EQ(window->column_values[0], (1u << 0) | (1u << 14));
    EXPECT_EQ(window->column_values[1], 1u << 7);
    for (const auto& info : window->column_info) EXPECT_EQ(info, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrum
