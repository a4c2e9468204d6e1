#include "lbm/d3q19_model_gpu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace kestrum {
namespace {

using ::testing::ElementsAre;

std::uint64_t index_of(GridDims d, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x + std::uint64_t{d.nx} * (y + std::uint64_t{d.ny} * z);
}

TEST(CellClasses, InteriorFluidIsBulkAndGateOnlyTwoCellsFromTheFaces) {
    const GridDims d{7, 7, 7};
    const std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    const CellClasses c = build_cell_classes(d, mask);
    EXPECT_EQ(c.classes[index_of(d, 1, 3, 3)], CLASS_BULK);  // x = 1 is never a gate cell
    EXPECT_EQ(c.classes[index_of(d, 3, 1, 3)], CLASS_BULK);
    EXPECT_EQ(c.classes[index_of(d, 5, 3, 3)], CLASS_BULK);
    EXPECT_EQ(c.classes[index_of(d, 2, 2, 2)], CLASS_BULK_GATE);
    EXPECT_EQ(c.classes[index_of(d, 4, 4, 4)], CLASS_BULK_GATE);
    // Face cells are in the boundary list, in index order, their class their position.
    EXPECT_EQ(c.classes[0], 0u);
    EXPECT_EQ(c.boundary_list[0], 0u);
    const std::uint64_t face_cells = grid_cell_count(d) - 5 * 5 * 5;
    EXPECT_EQ(c.boundary_list.size(), face_cells);
    for (std::size_t k = 0; k < c.boundary_list.size(); ++k) EXPECT_EQ(c.classes[c.boundary_list[k]], k);
}

TEST(CellClasses, OnlyLinkedBoundaryCellsBreakTheBulk) {
    const GridDims d{8, 8, 8};
    std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    mask[index_of(d, 4, 4, 4)] = 1;  // solid without a link record
    mask[index_of(d, 3, 3, 3)] = 2;  // boundary cell
    const CellClasses c = build_cell_classes(d, mask);
    // Next to the bare solid cell: bulk, but no gate (an axis neighbour is not fluid).
    EXPECT_EQ(c.classes[index_of(d, 5, 4, 4)], CLASS_BULK);
    // The solid cell itself and the boundary cell are in the boundary list.
    EXPECT_LT(c.classes[index_of(d, 4, 4, 4)], CLASS_SKIPPED);
    EXPECT_LT(c.classes[index_of(d, 3, 3, 3)], CLASS_SKIPPED);
    // A D3Q19 neighbour of the boundary cell is not bulk; a corner neighbour (not in D3Q19) is.
    EXPECT_LT(c.classes[index_of(d, 4, 4, 3)], CLASS_SKIPPED);
    EXPECT_LT(c.classes[index_of(d, 4, 3, 4)], CLASS_SKIPPED);
    EXPECT_EQ(c.classes[index_of(d, 2, 2, 2)], CLASS_BULK_GATE);
    EXPECT_EQ(c.classes[index_of(d, 4, 4, 5)], CLASS_BULK);  // its axis neighbour is solid
}

TEST(CellClasses, SkippedCellsLeaveTheListAndBlockGates) {
    const GridDims d{7, 7, 7};
    const std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    std::vector<std::uint32_t> skip(grid_cell_count(d), 0);
    skip[index_of(d, 3, 3, 3)] = 1;
    skip[0] = 1;
    const CellClasses c = build_cell_classes(d, mask, skip);
    EXPECT_EQ(c.classes[index_of(d, 3, 3, 3)], CLASS_SKIPPED);
    EXPECT_EQ(c.classes[0], CLASS_SKIPPED);
    EXPECT_EQ(c.boundary_list.front(), 1u);
    EXPECT_EQ(c.classes[index_of(d, 2, 3, 3)], CLASS_BULK);
    EXPECT_EQ(c.classes[index_of(d, 2, 2, 2)], CLASS_BULK_GATE);
}

TEST(BulkBits, FluidCellsNotFlaggedInTheSecondArray) {
    std::vector<std::uint32_t> mask(40, 0);
    mask[1] = 1;
    mask[33] = 5;
    const std::vector<std::uint32_t> second{0, 0, 7};  // covers only the first three cells
    const auto bits = bulk_bits_from_masks(mask, second);
    ASSERT_EQ(bits.size(), 2u);
    EXPECT_EQ(bits[0], 0xffffffffu & ~0b110u);
    EXPECT_EQ(bits[1], 0xffu & ~0b10u);
    EXPECT_EQ(bulk_bits_from_masks({}, {}).size(), 1u);
}

TEST(RestLists, BorderSplitFollowsTheOpenFaces) {
    const GridDims d{4, 4, 4};
    std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    mask[index_of(d, 1, 1, 1)] = 2;  // boundary cell inside: rest
    mask[index_of(d, 2, 2, 2)] = 1;  // solid: left out
    const RestLists plain = split_rest_lists(d, mask, std::nullopt, {false, false, false});
    EXPECT_TRUE(plain.border_rest.empty());
    EXPECT_EQ(plain.rest.size(), grid_cell_count(d) - 8 + 1);  // faces plus the boundary cell

    const RestLists split = split_rest_lists(d, mask, std::nullopt, {true, true, true});
    auto in = [](const std::vector<std::uint32_t>& list, std::uint64_t i) {
        return std::find(list.begin(), list.end(), i) != list.end();
    };
    EXPECT_TRUE(in(split.rest, index_of(d, 1, 1, 0)));  // z = 0 with the symmetry plane
    EXPECT_TRUE(in(split.rest, index_of(d, 1, 0, 1)));  // y = 0 with a floor
    EXPECT_TRUE(in(split.rest, index_of(d, 3, 1, 1)));  // the outlet
    EXPECT_TRUE(in(split.rest, index_of(d, 1, 1, 1)));
    EXPECT_TRUE(in(split.border_rest, index_of(d, 0, 1, 1)));
    EXPECT_TRUE(in(split.border_rest, index_of(d, 1, 3, 1)));
    EXPECT_TRUE(in(split.border_rest, index_of(d, 1, 1, 3)));
    EXPECT_FALSE(in(split.rest, index_of(d, 2, 2, 2)));

    const RestLists open = split_rest_lists(d, mask, std::nullopt, {true, false, false});
    EXPECT_TRUE(in(open.border_rest, index_of(d, 1, 1, 0)));
    EXPECT_TRUE(in(open.border_rest, index_of(d, 1, 0, 1)));
}

// The lean rest pass collides the cells with a boundary record and the plain fluid cells of the
// floor's first row and of the symmetry plane; lean_bulk collides every other plain fluid cell,
// so the lists hold nothing else (a plain cell in both would stream twice in place).
TEST(RestLists, ActedOnOnlyHoldsTheCellsTheLeanRestPassCollides) {
    const GridDims d{4, 4, 4};
    std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    mask[index_of(d, 1, 1, 1)] = 2;  // boundary cell inside
    mask[index_of(d, 0, 2, 2)] = 3;  // boundary cell on the inlet face
    mask[index_of(d, 2, 2, 2)] = 1;  // solid
    struct Case {
        bool floor, symmetry;
        std::size_t rest, border;
    };
    // Floor: the 16 cells of y = 0, six of them off the open faces. Floor and symmetry: the 28
    // cells of y = 0 or z = 0, fifteen of them off the inlet, the top and the far side.
    for (const Case c : {Case{false, false, 1, 1}, Case{true, false, 7, 11}, Case{true, true, 16, 14}}) {
        SCOPED_TRACE(testing::Message() << "floor " << c.floor << " symmetry " << c.symmetry);
        const RestLists lists = split_rest_lists(d, mask, std::nullopt, {true, c.symmetry, c.floor, true});
        EXPECT_EQ(lists.rest.size(), c.rest);
        EXPECT_EQ(lists.border_rest.size(), c.border);
        auto in = [](const std::vector<std::uint32_t>& list, std::uint64_t i) {
            return std::find(list.begin(), list.end(), i) != list.end();
        };
        EXPECT_TRUE(in(lists.rest, index_of(d, 1, 1, 1)));
        EXPECT_TRUE(in(lists.border_rest, index_of(d, 0, 2, 2)));
        for (const std::uint64_t plain : {index_of(d, 2, 2, 2), index_of(d, 3, 1, 1), index_of(d, 1, 3, 1),
                                          index_of(d, 0, 1, 1), index_of(d, 1, 1, 3)}) {
            EXPECT_FALSE(in(lists.rest, plain)) << plain;
            EXPECT_FALSE(in(lists.border_rest, plain)) << plain;
        }
        EXPECT_EQ(in(lists.rest, index_of(d, 1, 0, 1)), c.floor);
        EXPECT_EQ(in(lists.rest, index_of(d, 1, 1, 0)), c.symmetry);
    }
}

TEST(FaceList, FluidFaceCellsBehindTheirCount) {
    const GridDims d{3, 3, 3};
    std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    mask[0] = 1;
    mask[1] = 2;
    const auto list = domain_face_cells(d, mask);
    EXPECT_EQ(list[0], 24u);  // 26 face cells, two not fluid
    EXPECT_EQ(list[1], 2u);
    EXPECT_EQ(std::find(list.begin() + 1, list.end(), 13u), list.end());  // the centre cell
    // Cells beyond the mask read as fluid.
    EXPECT_EQ(domain_face_cells(d, {})[0], 26u);
}

TEST(PackedMask, HeaderTablesAndCodeList) {
    std::vector<std::uint32_t> mask(70, 0);
    mask[3] = 1;
    mask[5] = 7;
    mask[40] = 2;
    mask[69] = 9;
    const auto p = pack_model_mask(mask);
    const std::uint32_t b = (70 + 3) / 4 + 8, r = b + 3, c = r + 3;
    ASSERT_EQ(p.size(), c + 3);
    EXPECT_THAT(std::vector<std::uint32_t>(p.begin(), p.begin() + 8), ElementsAre(0x4d303800u, 70u, b, r, c, 0u, 0u, 0u));
    EXPECT_EQ(p[8], 1u << 24);       // cell 3: solid
    EXPECT_EQ(p[9], 2u << 8);        // cell 5: boundary
    EXPECT_EQ(p[8 + 40 / 4], 2u);    // cell 40
    EXPECT_EQ(p[8 + 69 / 4], 2u << 8);
    EXPECT_EQ(p[b], 1u << 5);
    EXPECT_EQ(p[b + 1], 1u << 8);
    EXPECT_EQ(p[b + 2], 1u << 5);
    EXPECT_THAT(std::vector<std::uint32_t>(p.begin() + r, p.begin() + c), ElementsAre(0u, 1u, 2u));
    EXPECT_THAT(std::vector<std::uint32_t>(p.begin() + c, p.end()), ElementsAre(7u, 2u, 9u));
}

TEST(PackedMask, NoBoundaryCellsLeavesOneZeroCode) {
    const std::vector<std::uint32_t> mask(5, 1);
    const auto p = pack_model_mask(mask);
    ASSERT_EQ(p.size(), p[4] + 1u);
    EXPECT_EQ(p.back(), 0u);
    EXPECT_EQ(p[8], 0x01010101u);
    EXPECT_EQ(p[9], 0x01u);
}

TEST(OpenFaceCells, ClosedTunnelOnlyTheInlet) {
    const GridDims d{3, 3, 3};
    std::vector<std::uint32_t> mask(grid_cell_count(d), 0);
    mask[index_of(d, 0, 1, 1)] = 2;  // boundary cells are never yielded
    mask[index_of(d, 0, 2, 2)] = 1;  // solid ones are
    const auto closed = open_face_cell_list(d, mask, {true, false, false});
    EXPECT_THAT(closed, ElementsAre(8u, 0u, 3u, 6u, 9u, 15u, 18u, 21u, 24u));

    const auto open = open_face_cell_list(d, mask, {false, true, true});
    // Inlet, top and far side; neither the floor nor the plane, nor the outlet alone.
    EXPECT_EQ(std::find(open.begin() + 1, open.end(), index_of(d, 1, 0, 1)), open.end());
    EXPECT_EQ(std::find(open.begin() + 1, open.end(), index_of(d, 1, 1, 0)), open.end());
    EXPECT_EQ(std::find(open.begin() + 1, open.end(), index_of(d, 2, 1, 1)), open.end());
    EXPECT_NE(std::find(open.begin() + 1, open.end(), index_of(d, 1, 2, 1)), open.end());
    EXPECT_NE(std::find(open.begin() + 1, open.end(), index_of(d, 1, 1, 2)), open.end());

    OpenFaceCells range(9, 12, d, mask, {true, false, false});
    EXPECT_EQ(range.next(), 9u);
    EXPECT_EQ(range.next(), std::nullopt);
}

TEST(BufferLimits, LargestGridBufferAgainstTheSmallerLimit) {
    const auto needs = grid_buffer_needs(160'000'000, true);
    const auto error = check_buffer_limits(std::uint64_t{1} << 31, std::uint64_t{1} << 40, needs);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(),
              "Fast/Mid model: the population buffer would need 2.24 GB, more than the GPU limit of 2.15 GB per "
              "buffer; use a larger cell size or more refinement levels");
    EXPECT_TRUE(check_buffer_limits(std::uint64_t{1} << 32, std::uint64_t{1} << 32, needs).has_value());
    // Without 16-bit floats the populations take four bytes each.
    EXPECT_EQ(grid_buffer_needs(3, false)[0].bytes, 7u * 4 * 4);
    const BufferNeed posts[] = {boundary_cell_buffer_need(30'000'000)};
    EXPECT_EQ(check_buffer_limits(std::uint64_t{1} << 31, std::uint64_t{1} << 31, posts).error(),
              "Fast/Mid model: the boundary-cell buffer would need 2.40 GB, more than the GPU limit of 2.15 GB per "
              "buffer; use a larger cell size or more refinement levels");
}

TEST(GridMemoryError, OnlyWithAnErrorFromTheScope) {
    EXPECT_EQ(grid_memory_error("Fast/Mid model", std::nullopt, 5'000'000'000), std::nullopt);
    EXPECT_EQ(grid_memory_error("Fast/Mid model", std::string("out of memory"), 5'126'000'000),
              "Fast/Mid model: not enough GPU memory (about 5.13 GB needed for the grid buffers): out of memory; "
              "use a larger cell size or fewer refinement levels");
    EXPECT_EQ(no_sweep_error(), "no sweep of the moving parts");
}

}  // namespace
}  // namespace kestrum
