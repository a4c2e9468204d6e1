// The CPU side of the single-grid model buffers: the model window's cell lists, the buffer
// form choices, the memory estimate, the boundary normals and the batch-check shape.
#include "lbm/d3q19_model_buffers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "core/fatal_error.hpp"
#include "lbm/d3q19_model_kernels.hpp"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

// A 4 × 3 × 2 grid; the window is x 1..2, y 0..1, z 1 (cells 13, 14, 17, 18).
constexpr GridDims kDims{4, 3, 2};
const CellBox kWindow{{1, 0, 1}, {2, 1, 1}};

// Boundary cells 2, 5, 14, 18 and 20 (records 0..4), the rest fluid.
std::vector<std::uint32_t> window_mask() {
    std::vector<std::uint32_t> mask(24, 0u);
    mask[2] = 2;
    mask[5] = 3;
    mask[14] = 4;
    mask[18] = 5;
    mask[20] = 6;
    return mask;
}

TEST(ModelWindow, BoxCellsRunXFastestThenYThenZ) {
    EXPECT_THAT(box_cell_indices(4, 3, kWindow), ElementsAre(13u, 14u, 17u, 18u));
    EXPECT_THAT(box_cell_indices(4, 3, cell_box_before({0, 1, 0}, {1, 3, 2})), ElementsAre(4u, 8u, 16u, 20u));
    EXPECT_THAT(box_cell_indices(4, 3, cell_box_before({2, 0, 0}, {2, 3, 2})), IsEmpty());
    EXPECT_THAT(box_cell_indices(4, 3, cell_box_before({0, 0, 1}, {4, 3, 0})), IsEmpty());
}

TEST(ModelWindow, OrderPutsOutsideCellsFirstThenWindowBoundaryCellsThenTheRest) {
    const auto mask = window_mask();
    const std::vector<std::uint32_t> list{0, 5, 13, 14, 20};
    const auto order = order_cells_by_window(list, 4, 3, kWindow, mask, false);
    ASSERT_TRUE(order.has_value());
    EXPECT_THAT(order->cells, ElementsAre(0u, 5u, 20u, 14u, 18u, 13u, 17u));
    EXPECT_EQ(order->outside, 3u);
    EXPECT_FALSE(order_cells_by_window(list, 4, 3, kWindow, mask, true).has_value());
}

TEST(ModelWindow, NoSortSwitchIsReadFromTheEnvironment) {
    const auto mask = window_mask();
    const std::vector<std::uint32_t> list{0, 14};
    ::unsetenv("KESTRUM_GV_NOSORT");
    EXPECT_TRUE(order_cells_by_window(list, 4, 3, kWindow, mask).has_value());
    ::setenv("KESTRUM_GV_NOSORT", "", 1);
    EXPECT_FALSE(order_cells_by_window(list, 4, 3, kWindow, mask).has_value());
    ::unsetenv("KESTRUM_GV_NOSORT");
}

TEST(ModelWindow, MidBaseWallListEndsWithTheWindowBoundaryCellsFirst) {
    const auto mask = window_mask();
    const WallList plain = mid_base_wall_list(kDims, mask, std::nullopt, false);
    EXPECT_THAT(plain.cells, ElementsAre(2u, 5u, 14u, 18u, 20u));
    EXPECT_EQ(plain.window_start, 0u);

    const WallList sorted = mid_base_wall_list(kDims, mask, kWindow, false);
    EXPECT_THAT(sorted.cells, ElementsAre(2u, 5u, 20u, 14u, 18u, 13u, 17u));
    EXPECT_EQ(sorted.window_start, 4u);  // the count word, then three outside cells

    const WallList dropped = mid_base_wall_list(kDims, mask, kWindow, true);
    EXPECT_THAT(dropped.cells, ElementsAre(2u, 5u, 20u));
    EXPECT_EQ(dropped.window_start, 0u);
}

TEST(ModelWindow, FastLeanRestListAndBulkBitsLeaveTheWindowOut) {
    const auto mask = window_mask();
    const RestListFlags flags{true, false, false};
    const RestLists full = fast_lean_rest_lists(kDims, mask, flags, std::nullopt);
    const RestLists windowed = fast_lean_rest_lists(kDims, mask, flags, kWindow);
    for (std::uint32_t cell : box_cell_indices(4, 3, kWindow)) EXPECT_THAT(windowed.rest, Not(Contains(cell)));
    EXPECT_EQ(windowed.border_rest, full.border_rest);
    std::vector<std::uint32_t> expected_rest;
    for (std::uint32_t cell : full.rest)
        if (cell != 13 && cell != 14 && cell != 17 && cell != 18) expected_rest.push_back(cell);
    EXPECT_EQ(windowed.rest, expected_rest);

    // Fluid cells everywhere except the boundary cells; the window clears 13 and 17 as well.
    const std::uint32_t fluid = 0xffffffu & ~((1u << 2) | (1u << 5) | (1u << 14) | (1u << 18) | (1u << 20));
    EXPECT_THAT(fast_lean_bulk_bits(kDims, mask, std::nullopt), ElementsAre(fluid));
    EXPECT_THAT(fast_lean_bulk_bits(kDims, mask, kWindow), ElementsAre(fluid & ~((1u << 13) | (1u << 17))));
}

TEST(ModelWindow, BatchCheckLinkCellsLeaveAVoxelWindowOutAndTakeEveryCellOfASlotBox) {
    const auto mask = window_mask();
    for (bool gather : {false, true})
        EXPECT_THAT(batch_check_link_cells(kDims, mask, std::nullopt, gather), ElementsAre(2u, 5u, 14u, 18u, 20u));
    EXPECT_THAT(batch_check_link_cells(kDims, mask, kWindow, false), ElementsAre(2u, 5u, 20u));
    // Every window cell once, the boundary cells 14 and 18 among them, in ascending order.
    EXPECT_THAT(batch_check_link_cells(kDims, mask, kWindow, true), ElementsAre(2u, 5u, 13u, 14u, 17u, 18u, 20u));
}

TEST(ModelLists, MidBaseBulkBitsAreFollowedByTheFaceCellsOfEachKind) {
    // 3 × 3 × 3 all fluid: 26 face cells, the centre (13) alone is not on a face. A cell on an
    // open face belongs to the open list even where it also touches the outlet or the floor; an
    // outlet cell on the floor row or the symmetry plane is pulled through their rules, and so are
    // the edges of the floor row and the symmetry plane; their one inner cell each (10 at x 1,
    // z 1 of the floor row, 4 at x 1, y 1 of the plane) has a list of its own.
    const GridDims dims{3, 3, 3};
    const std::vector<std::uint32_t> mask(27, 0u);
    struct Case {
        OpenFaceFlags flags;
        std::vector<std::uint32_t> pulled;
        std::vector<std::uint32_t> outlet;
        std::vector<std::uint32_t> floor;
        std::vector<std::uint32_t> plane;
    };
    const Case cases[] = {
        // Open tunnel with a floor: z = 1 off the inlet and the top leaves the floor row
        // (10, 11) and the outlet cell 14 (x 2, y 1, z 1).
        {{false, true, false}, {11}, {14}, {10}, {}},
        // A symmetry plane at z = 0 adds its cells off the inlet and the top, the outlet cell 5
        // among them.
        {{false, true, true}, {1, 2, 5, 11}, {14}, {10}, {4}},
        // A closed tunnel opens the inlet alone and pulls every other face cell through its walls;
        // its floor row's inner cell meets no wall.
        {{true, true, false}, {1, 2, 4, 5, 7, 8, 11, 14, 16, 17, 19, 20, 22, 23, 25, 26}, {}, {10}, {}},
        // A closed tunnel with a symmetry plane: the plane is one of its walls.
        {{true, true, true}, {1, 2, 4, 5, 7, 8, 11, 14, 16, 17, 19, 20, 22, 23, 25, 26}, {}, {10}, {}},
        // Without a floor the bottom is open.
        {{false, false, true}, {5}, {14}, {}, {4}},
    };
    for (const Case& c : cases) {
        const BulkBitsAndFaces words = mid_base_bulk_bits_and_faces(dims, mask, c.flags);
        const auto size = [](const std::vector<std::uint32_t>& v) { return static_cast<std::uint32_t>(v.size()); };
        const std::uint32_t open = 26u - size(c.pulled) - size(c.outlet) - size(c.floor) - size(c.plane);
        EXPECT_EQ(words.face_cells, size(c.pulled));
        EXPECT_EQ(words.open_face_cells, open);
        EXPECT_EQ(words.outlet_face_cells, size(c.outlet));
        EXPECT_EQ(words.floor_face_cells, size(c.floor));
        EXPECT_EQ(words.plane_face_cells, size(c.plane));
        ASSERT_EQ(words.words.size(), 1u + 5u + 26u);
        EXPECT_EQ(words.words[0], (1u << 27) - 1);
        // The counted lists one after the other in the order the rest pipelines find them.
        std::vector<std::vector<std::uint32_t>> lists;
        for (std::size_t at = 1; lists.size() < 5; at += 1 + lists.back().size()) {
            ASSERT_LT(at, words.words.size());
            const auto first = words.words.begin() + static_cast<std::ptrdiff_t>(at) + 1;
            lists.emplace_back(first, first + words.words[at]);
        }
        EXPECT_EQ(lists[0], c.pulled);
        EXPECT_EQ(lists[1].size(), open);
        EXPECT_EQ(lists[2], c.outlet);
        EXPECT_EQ(lists[3], c.floor);
        EXPECT_EQ(lists[4], c.plane);
        // The lists together hold every face cell once.
        std::vector<std::uint32_t> all;
        for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
        std::ranges::sort(all);
        std::vector<std::uint32_t> faces(27);
        std::iota(faces.begin(), faces.end(), 0u);
        faces.erase(faces.begin() + 13);
        EXPECT_EQ(all, faces);
    }
}

TEST(ModelBufferChoices, MaskFormAndOneFieldMode) {
    EXPECT_FALSE(use_mask32(false, false, false));
    EXPECT_TRUE(use_mask32(true, false, false));
    EXPECT_TRUE(use_mask32(false, true, false));
    EXPECT_TRUE(use_mask32(false, false, true));

    struct Case {
        bool verification, mid;
        GridDims dims;
        bool hrr, mid2f, one_field;
    };
    const Case cases[] = {
        {false, false, {8, 16, 4}, true, true, true},    // Fast always
        {true, false, {8, 4, 4}, false, false, false},   // never in verification runs
        {false, true, {8, 4, 4}, false, false, true},    // Mid ny <= nx, HRR off, no MID2F
        {false, true, {8, 8, 4}, false, false, true},
        {false, true, {4, 8, 4}, false, false, false},   // ny > nx
        {false, true, {4, 8, 4}, false, true, false},
        {false, true, {8, 4, 4}, true, false, false},    // HRR on
        {false, true, {8, 4, 4}, false, true, false},    // MID2F present
    };
    for (const Case& c : cases)
        EXPECT_EQ(one_field_mode(c.verification, c.mid, c.dims, c.hrr, c.mid2f), c.one_field)
            << c.verification << c.mid << c.dims.nx << "x" << c.dims.ny << c.hrr << c.mid2f;
}

TEST(ModelBufferChoices, SwitchIsPresentAsAnyValidText) {
    ::unsetenv("KESTRUM_MASK32");
    EXPECT_FALSE(env_text_present("KESTRUM_MASK32"));
    ::setenv("KESTRUM_MASK32", "", 1);
    EXPECT_TRUE(env_text_present("KESTRUM_MASK32"));
    ::setenv("KESTRUM_MASK32", "0", 1);
    EXPECT_TRUE(env_text_present("KESTRUM_MASK32"));
    ::setenv("KESTRUM_MASK32", "\xff", 1);
    EXPECT_FALSE(env_text_present("KESTRUM_MASK32"));
    ::unsetenv("KESTRUM_MASK32");
}

TEST(ModelBufferChoices, EnvironmentSwitchesDecideTheForms) {
    ::unsetenv("KESTRUM_MASK32");
    EXPECT_FALSE(read_use_mask32(false, false));
    ::setenv("KESTRUM_MASK32", "", 1);
    EXPECT_TRUE(read_use_mask32(false, false));
    ::unsetenv("KESTRUM_MASK32");

    // HRR is on by default, so a Mid run keeps two field buffers; off, ny <= nx allows one.
    ::unsetenv("KESTRUM_MID_HRR");
    ::unsetenv("KESTRUM_MID2F");
    EXPECT_FALSE(read_one_field_mode(false, true, {8, 4, 4}));
    ::setenv("KESTRUM_MID_HRR", "0", 1);
    EXPECT_TRUE(read_one_field_mode(false, true, {8, 4, 4}));
    EXPECT_FALSE(read_one_field_mode(false, true, {4, 8, 4}));
    ::setenv("KESTRUM_MID2F", "0", 1);
    EXPECT_FALSE(read_one_field_mode(false, true, {8, 4, 4}));
    EXPECT_TRUE(read_one_field_mode(false, false, {8, 4, 4}));
    ::unsetenv("KESTRUM_MID2F");
    ::unsetenv("KESTRUM_MID_HRR");
}

TEST(ModelMemory, EstimateFollowsBufferSizes) {
    // n = 1000, L = 100, P = 2: 44 000 + 9 600 + 38 000.
    EXPECT_EQ(model_memory_estimate(1000, 100, 2, false, 4000), 91600u);
    EXPECT_EQ(model_memory_estimate(1000, 100, 2, true, 4000), 83600u);
    EXPECT_EQ(model_memory_estimate(1000, 100, 2, true, 1500), 81100u);
    // P = 4 and an odd count: s = 1002.
    EXPECT_EQ(model_memory_estimate(1001, 0, 4, false, 4004), 44u * 1001 + 19u * 4 * 1002);
    // A packed mask larger than 4·n (tiny grids) takes nothing off.
    EXPECT_EQ(model_memory_estimate(1, 1, 2, false, 48), 44u + 96u + 19u * 2 * 2);
}

TEST(ModelBuffersCpu, NormalsTakeTheFirstWordOfEachBoundaryCell) {
    const std::vector<std::uint32_t> mask{0, 3, 2, 1};
    const std::vector<std::uint32_t> first{9, 8, 7, 6};
    EXPECT_THAT(boundary_normal_words(mask, first, 2), ElementsAre(7u, 8u));
    EXPECT_THAT(boundary_normal_words(mask, first, 3), ElementsAre(7u, 8u, 0u));
    EXPECT_THROW(boundary_normal_words(mask, first, 1), FatalError);
    EXPECT_THROW(boundary_normal_words(mask, std::vector<std::uint32_t>{9, 8}, 2), FatalError);
}

TEST(ModelBuffersCpu, GhostCellsWrapTheGrid) {
    EXPECT_EQ(ghost_cell_count({1, 1, 1}), 26u);
    EXPECT_EQ(ghost_cell_count({4, 3, 2}), 6u * 5 * 4 - 24);
}

TEST(BatchCheckShape, LargeGridsSplitIntoRows) {
    const BatchCheckShape big = batch_check_shape(64ull * 65536);
    EXPECT_EQ(big.groups, 65536u);
    EXPECT_EQ(big.x, 65535u);
    EXPECT_EQ(big.y, 2u);
    EXPECT_EQ(big.partial_bytes, 16u * 131070);
    const BatchCheckShape tiny = batch_check_shape(2);
    EXPECT_EQ(tiny.groups, 1u);
    EXPECT_EQ(tiny.partial_bytes, 16u);
    EXPECT_EQ(batch_check_shape(130).groups, 3u);
}

}  // namespace
}  // namespace kestrum
