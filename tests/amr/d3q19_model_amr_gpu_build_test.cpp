// The CPU parts of the multi-level model construction: level flags, covered marks and the
// level checks, the floor-contact test, the mask dump, the moving wall-cell report, the GPU
// voxel window mapping, the grid-memory estimate and the batch-check layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_moving.hpp"
#include "amr/d3q19_model_amr_gpu_pose.hpp"
#include "amr/d3q19_model_amr_gpu_readback.hpp"
#include "cube_pair_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using ::testing::ElementsAre;

// ---- level flags ---------------------------------------------------------------------------

struct FlagCase {
    const char* name;
    bool mid;
    bool sa;
    bool verify;
    std::array<std::uint32_t, 3> expected;  // levels 0, 1, 2 of a three-level run
};

// The expected words are compared whole, so a stray bit on a single level fails the test. Each row
// fixes one family and path, and the loop moves only the level, with level 2 as the finest.
TEST(AmrLevelFlags, ThreeLevelRunsByFamilyAndPath) {
    // Read by bit, 0x2080 is in both families' production rows and in no reference row, and
    // production adds 0x200 above level 0. Mid sets 0x1 on every level and 0x20 above level 0,
    // plus 0x1000 in production. SA adds 0x40 on the finest level alone and, in production, 0x400
    // on every level. Mid with SA on level 2 is thus 0x2080 + 0x200 + 0x1000 + 0x400 + 0x21 + 0x40
    // = 0x36E1.
    const FlagCase cases[] = {
        {"Fast production", false, false, false, {0x2080, 0x2280, 0x2280}},
        {"Mid with SA production", true, true, false, {0x3481, 0x36A1, 0x36E1}},
        {"Mid without SA production", true, false, false, {0x3081, 0x32A1, 0x32A1}},
        {"Fast reference check", false, false, true, {0, 0, 0}},
        {"Mid with SA reference check", true, true, true, {0x1, 0x21, 0x61}},
    };
    for (const FlagCase& c : cases) {
        for (std::size_t level = 0; level < 3; ++level) {
            const LevelFlagInputs in{.mid = c.mid, .sa = c.sa, .verify = c.verify, .level = level, .finest = 2};
            EXPECT_EQ(amr_level_flags(in), c.expected[level]) << c.name << " level " << level;
        }
    }
}

// These cases set verify so that the production bits stay zero and the result is the bare code of
// the one option under test.
TEST(AmrLevelFlags, FloorCodesSymmetryAndClosedTunnel) {
    // The stationary code is the no-slip and moving bits together: 4 + 8 = 12.
    const std::pair<FloorKind, std::uint32_t> floors[] = {
        {FloorKind::none, 0}, {FloorKind::no_slip, 4}, {FloorKind::stationary, 12}, {FloorKind::moving, 8}};
    for (const auto& [kind, code] : floors) {
        const LevelFlagInputs in{.verify = true, .floor_kind = kind, .level = 1, .finest = 2};
        EXPECT_EQ(amr_level_flags(in), code) << int(kind);
    }
    EXPECT_EQ(amr_level_flags({.verify = true, .symmetry = true, .level = 1, .finest = 1}), 2u);
    // The closed tunnel is the coarse level's alone.
    EXPECT_EQ(amr_level_flags({.verify = true, .closed_tunnel = true, .level = 0, .finest = 1}), 16u);
    EXPECT_EQ(amr_level_flags({.verify = true, .closed_tunnel = true, .level = 1, .finest = 1}), 0u);
}

// ---- covered marks and level checks -----------------------------------------------------------

LevelGeometry empty_geometry(std::array<std::uint32_t, 3> dims) {
    LevelGeometry g;
    // The first factor is widened to std::size_t so that the whole product is formed in that type
    // rather than in 32 bits. Mask and solid must have equal lengths that match the level's dims,
    // or the level check refuses the geometry.
    g.mask.assign(std::size_t{dims[0]} * dims[1] * dims[2], 0u);
    g.solid.assign(g.mask.size(), 0);
    return g;
}

// Linear cell index with x running fastest, then y, then z. In a 6³ grid the cell (5, 2, 2) is 5 +
// 6 · (2 + 6 · 2) = 89. There is no range check, so the coordinates must lie inside dims.
std::size_t cell(std::array<std::uint32_t, 3> dims, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x + std::size_t{dims[0]} * (y + std::size_t{dims[1]} * z);
}

TEST(AmrCoveredMarks, ParentCoversTheBoxAndFineLevelItsEdgeLayer) {
    const std::vector<LevelPairLayout> layouts{cube_pair()};
    const auto parent = level_covered_marks("Fast AMR", layouts, 0, empty_geometry({8, 8, 8}));
    ASSERT_TRUE(parent.has_value()) << parent.error();
    // The 2³ box at (3, 3, 3): eight parent cells.
    EXPECT_EQ(std::count(parent->begin(), parent->end(), 1u), 8);
    // Along x the box holds cells 3 and 4, so x = 3 is its first covered cell and x = 5 the first
    // one past it.
    EXPECT_EQ((*parent)[cell({8, 8, 8}, 3, 4, 3)], 1u);
    EXPECT_EQ((*parent)[cell({8, 8, 8}, 5, 4, 3)], 0u);

    // The two parent cells per axis become four fine cells, and one edge cell on each side makes
    // six. Of the 216 fine cells, 216 − 64 = 152 are therefore marked, although no finer level
    // lies over them.
    const auto fine = level_covered_marks("Fast AMR", layouts, 1, empty_geometry({6, 6, 6}));
    ASSERT_TRUE(fine.has_value()) << fine.error();
    // Every cell but the 4³ interior lies in the edge layer.
    EXPECT_EQ(std::count(fine->begin(), fine->end(), 0u), 64);
    EXPECT_EQ((*fine)[cell({6, 6, 6}, 0, 3, 3)], 1u);
    EXPECT_EQ((*fine)[cell({6, 6, 6}, 1, 3, 3)], 0u);
}

TEST(AmrCoveredMarks, RefusalsOfAGeometryThatDoesNotFitThePlan) {
    const std::vector<LevelPairLayout> layouts{cube_pair()};
    LevelGeometry ghost = empty_geometry({6, 6, 6});
    // x = 5 is the last of six cells, so this solid cell sits in the edge layer on the high side.
    // The next geometry tests the low side, on y, with a boundary value instead of a solid one.
    ghost.mask[cell({6, 6, 6}, 5, 2, 2)] = 1;
    LevelGeometry boundary_in_edge = empty_geometry({6, 6, 6});
    boundary_in_edge.mask[cell({6, 6, 6}, 2, 0, 2)] = 7;
    LevelGeometry touch = empty_geometry({6, 6, 6});
    // Only the touch byte is changed here: sizes and mask stay valid, so the refusal can come from
    // nothing but the comparison with the layout.
    touch.floor = 1;
    LevelGeometry coarse_touch = empty_geometry({8, 8, 8});
    coarse_touch.symmetry = 1;
    LevelGeometry short_mask = empty_geometry({6, 6, 6});
    // The mask now has 215 entries while solid keeps 216, so a check of the solid array alone
    // would miss it.
    short_mask.mask.pop_back();
    LevelGeometry inside = empty_geometry({6, 6, 6});
    inside.mask[cell({6, 6, 6}, 2, 2, 2)] = 1;  // in the computed interior: fine

    struct Case {
        const char* name;
        std::size_t level;
        // The table refers to the geometries above instead of copying them, so they have to
        // outlive it.
        const LevelGeometry& geometry;
        const char* error;  // null: accepted
    };
    const Case cases[] = {
        {"solid in the edge layer", 1, ghost,
         "Fast AMR: the model reaches the level-1 ghost layer; enlarge the refinement margin"},
        {"boundary cell in the edge layer", 1, boundary_in_edge,
         "Fast AMR: the model reaches the level-1 ghost layer; enlarge the refinement margin"},
        {"fine floor touch byte", 1, touch, "Fast AMR geometry touch flags differ from the refinement layout"},
        {"coarse symmetry byte", 0, coarse_touch, "Fast AMR geometry touch flags differ from the refinement layout"},
        {"short mask", 1, short_mask, "Fast AMR geometry sizes differ from the layout"},
        {"solid inside", 1, inside, nullptr},
    };
    for (const Case& c : cases) {
        const auto marks = level_covered_marks("Fast AMR", layouts, c.level, c.geometry);
        if (c.error) {
            // The fatal form leaves the test here if the geometry was accepted, since error() may
            // only be read when there is no value.
            ASSERT_FALSE(marks.has_value()) << c.name;
            EXPECT_EQ(marks.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(marks.has_value()) << c.name;
        }
    }
}

// Two pairs describe three levels: level 0 takes the first pair's parent grid, and level n above
// it takes the fine grid of pair n − 1. The second pair's parent grid equals the first pair's fine
// grid because both are level 1.
TEST(AmrLevelDims, CoarseFromTheParentFinerFromTheFineGrids) {
    LevelPairLayout second = cube_pair();
    second.parent_dims = {6, 6, 6};
    second.fine_dims = {4, 4, 5};
    const std::vector<LevelPairLayout> layouts{cube_pair(), second};
    EXPECT_EQ(level_dims(layouts, 0), (GridDims{8, 8, 8}));
    EXPECT_EQ(level_dims(layouts, 1), (GridDims{6, 6, 6}));
    EXPECT_EQ(level_dims(layouts, 2), (GridDims{4, 4, 5}));
}

// Layers are counted along y, so y = 0 and y = 1 count as contact and y = 2 does not, whatever z
// is. The call gets only the x and y extents, 3 and 4, beside the arrays.
TEST(AmrFloorContact, OnlyUncoveredSolidCellsInTheTwoLowestLayers) {
    // 3 × 4 × 2 cells.
    const auto at = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + 3 * (y + 4 * z); };
    struct Case {
        const char* name;
        std::size_t solid_cell;
        bool covered;
        bool expected;
    };
    const Case cases[] = {
        {"floor layer", at(1, 0, 1), false, true},
        {"second layer", at(2, 1, 0), false, true},
        {"third layer", at(0, 2, 1), false, false},
        {"covered by a finer level", at(1, 0, 1), true, false},
    };
    for (const Case& c : cases) {
        // Both arrays are rebuilt for each case, so exactly one cell is solid and no mark carries
        // over.
        std::vector<std::uint8_t> solid(24, 0);
        std::vector<std::uint32_t> covered(24, 0);
        solid[c.solid_cell] = 1;
        if (c.covered) covered[c.solid_cell] = 1;
        EXPECT_EQ(has_uncovered_floor_contact(solid, covered, 3, 4), c.expected) << c.name;
    }
}

TEST(AmrMaskDump, OneByteFluidSolidOrBoundary) {
    // Values above 1 all collapse to 2. The entry 57 would survive a plain narrowing to a byte,
    // and 0xffffffff would turn into 255, so both show that the value is classified rather than
    // cut.
    const std::vector<std::uint32_t> mask{0, 1, 2, 3, 57, 0xffffffffu};
    EXPECT_THAT(mask_dump_bytes(mask), ElementsAre(0, 1, 2, 2, 2, 2));
}

TEST(AmrMaskDump, PoseFileNamesPadThePoseCountToThreeDigits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "out/run-pose000.bin"}, {7, "out/run-pose007.bin"}, {1234, "out/run-pose1234.bin"}};
    // Three digits is a minimum width: 7 becomes 007, while 1234 keeps all four digits.
    for (const auto& [count, expected] : cases) EXPECT_EQ(pose_mask_dump_path("out/run", count), expected);
}

// ---- moving wall cells ------------------------------------------------------------------------

// One part whose frame is the lattice itself, its box [lo, hi] and a uniform wall velocity.
std::vector<float> one_part_table(float count, std::array<float, 3> lo, std::array<float, 3> hi,
                                  std::array<float, 3> velocity) {
    // The part's data begins after four leading floats, of which only the first, the part count,
    // is set. The count is itself a float, which is why the cases below can pass NaN or a negative
    // one.
    std::vector<float> table(132, 0.0f);
    table[0] = count;
    float* part = table.data() + 4;
    part[0] = part[5] = part[10] = 1.0f;  // identity rows
    for (std::size_t a = 0; a < 3; ++a) {
        part[12 + a] = lo[a];
        part[16 + a] = hi[a];
        // The velocity goes into the fourth float of three rows of four, at part offsets 23, 27
        // and 31. The other floats of those rows stay zero, so the velocity does not vary with
        // position.
        part[20 + 4 * a + 3] = velocity[a];
    }
    return table;
}

TEST(AmrMovingWallCells, CountsBoundaryCellsInAPartBoxWithTheirLargestSpeed) {
    const GridDims dims{4, 4, 4};
    std::vector<std::uint32_t> mask(64, 0u);
    mask[1 + 4 * (1 + 4 * 1)] = 2;  // inside the box
    mask[3 + 4 * (3 + 4 * 3)] = 5;  // outside it
    mask[2 + 4 * (1 + 4 * 1)] = 1;  // solid: not a wall cell
    // The speed is the length of the velocity vector: √(0.03² + 0.04²) = 0.05.
    const std::vector<float> table = one_part_table(1.0f, {0, 0, 0}, {2, 2, 2}, {0.03f, 0.0f, 0.04f});
    EXPECT_EQ(moving_wall_cells_line(0, table, mask, dims),
              "Moving parts level 0: 1 wall cells, wall speed up to 0.0500 (lattice)\n");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float count;
        std::size_t table_floats;
    };
    // Converting NaN to an integer, or −1 to an unsigned one, is undefined in C++, so such a count
    // has to end as no parts. The last case claims one part but hands over an empty span, from
    // which nothing may be read.
    const Case none[] = {{"NaN part count", nan, 132}, {"negative count", -1.0f, 132}, {"no table", 1.0f, 0}};
    for (const Case& c : none) {
        const std::vector<float> t = one_part_table(c.count, {0, 0, 0}, {2, 2, 2}, {0.03f, 0.0f, 0.04f});
        EXPECT_EQ(moving_wall_cells_line(2, std::span(t).first(c.table_floats), mask, dims),
                  "Moving parts level 2: 0 wall cells, wall speed up to 0.0000 (lattice)\n")
            << c.name;
    }
    EXPECT_EQ(moving_wall_cells_line(1, table, std::vector<std::uint32_t>(64, 0u), dims),
              "Moving parts level 1: 0 wall cells, wall speed up to 0.0000 (lattice)\n");
}

// ---- GPU voxel window mapping ---------------------------------------------------------------

TEST(AmrWindowMapping, FinestWindowOntoCoarserLevels) {
    // Level 2 at (4, 2, 0) coarse cells, scale 4; level 0 scale 1 at the origin.
    const LevelOrigin fine{{4.0, 2.0, 0.0}, 4};
    const LevelOrigin coarse{{0.0, 0.0, 0.0}, 1};
    const std::array<std::uint32_t, 3> dims{20, 10, 10};
    // lo x = 8: 4 + 8.5 / 4 − 0.5 = 5.625 → floor 5; hi x = 12 (last cell 11):
    // 4 + 11.5 / 4 − 0.5 = 6.375 → ceil 7.
    EXPECT_THAT(map_window_lo(fine, coarse, {8, 0, 0}, dims), ElementsAre(5, 1, 0));
    // The upper corner goes in exclusive and comes out inclusive. On y the last cell 3 gives 2 +
    // 3.5 / 4 − 0.5 = 2.375, so 3; on z it gives 0.375, so 1.
    EXPECT_THAT(map_window_hi(fine, coarse, {12, 4, 4}, dims), ElementsAre(7, 3, 1));
    // Outside the level the corners clamp to its cells.
    EXPECT_THAT(map_window_hi(fine, coarse, {400, 400, 400}, dims), ElementsAre(19, 9, 9));
    // Cell 0 maps to −50 + 0.5 − 0.5 = −50 on each axis, which is raised to 0.
    EXPECT_THAT(map_window_lo({{-50.0, -50.0, -50.0}, 1}, coarse, {0, 0, 0}, dims), ElementsAre(0, 0, 0));
}

// The finest window over a coarser level: the cells no finer level covers, counted in the
// mapped box (inclusive), and none when the mapping leaves the box empty.
TEST(AmrGpuVoxelWindow, UncoveredCellsInTheMappedBox) {
    const std::array<std::uint32_t, 3> dims{4, 3, 2};
    std::vector<std::uint32_t> covered(24, 0);
    covered[(1 * 3 + 1) * 4 + 1] = 1;  // (1, 1, 1)
    covered[(0 * 3 + 0) * 4 + 3] = 1;  // (3, 0, 0), outside the boxes below
    struct Case {
        const char* name;
        // Both corners belong to the box, so equal corners mean one cell, and a box is empty once
        // b is below a on any axis. The whole grid takes in both marked cells: 24 − 2 = 22.
        std::array<std::int64_t, 3> a, b;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"one cell", {0, 0, 0}, {0, 0, 0}, 1},
        {"one covered cell", {1, 1, 1}, {1, 1, 1}, 0},
        {"2 x 2 x 2 with one covered", {0, 0, 0}, {1, 1, 1}, 7},
        {"whole grid", {0, 0, 0}, {3, 2, 1}, 22},
        {"empty on x", {2, 0, 0}, {1, 2, 1}, 0},
        {"empty on z", {0, 0, 1}, {3, 2, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(uncovered_cells_in_box(c.a, c.b, covered, dims), c.expected) << c.name;
}

// The window corners are relative to window.lo, which may be negative: on y, −2 + 4 = 2 and −2 + 6
// = 4. The upper corner is exclusive, so the extents are 5, 2 and 3 cells.
TEST(AmrGpuVoxelWindow, WindowCornersCellsAndListEntry) {
    GpuVoxelWindow window;
    window.lo = {10, -2, 3};
    window.win_lo = {2, 4, 0};
    window.win_hi = {7, 6, 3};
    const PoseWindowCells cells = pose_window_cells(window);
    EXPECT_THAT(cells.lo, ElementsAre(12, 2, 3));
    EXPECT_THAT(cells.hi, ElementsAre(17, 4, 6));
    EXPECT_EQ(cells.cells, 5u * 2u * 3u);
    EXPECT_EQ(window_cell_text(cells.lo), "[12, 2, 3]");
    EXPECT_EQ(window_cell_text({-1, 0, 40}), "[-1, 0, 40]");
    const ModelVoxelWindow entry = model_voxel_window(cells, {60, 38, 37});
    EXPECT_THAT(entry.lo, ElementsAre(12u, 2u, 3u));
    EXPECT_THAT(entry.hi, ElementsAre(17u, 4u, 6u));
    // The first key component fills the low 32 bits and the second the high 32. The ull suffix
    // matters, as shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(entry.key_xy, 60u + (38ull << 32));
    EXPECT_EQ(entry.key_z, 37u);
}

// ---- grid-memory estimate ------------------------------------------------------------------

TEST(AmrGridEstimate, PerCellAndPerBoundaryBytesByWidthAndFamily) {
    std::vector<AmrLevel> levels(2);
    levels[0].cells = 1001;  // odd: one padding slot
    levels[0].boundary_cells = 10;
    levels[1].cells = 2000;
    levels[1].boundary_cells = 0;
    // Populations cost 19 values per slot, 38 bytes in binary16 or 76 in f32, and their slot count
    // is rounded up to even: 1002 for 1001 cells. The 44 bytes per cell use the true count, and
    // boundary cells add 96 each.
    const std::uint64_t f16 = 96 * 10 + 44 * 1001 + 38 * 1002 + 44 * 2000 + 38 * 2000;
    const std::uint64_t f32 = 96 * 10 + 44 * 1001 + 76 * 1002 + 44 * 2000 + 76 * 2000;
    EXPECT_EQ(estimate_grid_bytes(levels, true, false), f16);
    EXPECT_EQ(estimate_grid_bytes(levels, false, false), f32);
    // The third argument saves 8 bytes per real cell, 1001 + 2000 = 3001, without the padding
    // slot.
    EXPECT_EQ(estimate_grid_bytes(levels, true, true), f16 - 8 * 3001);
}

// ---- batch-check layout ----------------------------------------------------------------------

TEST(AmrBatchCheck, PartialsOfTheEvenCellCountInDispatchRows) {
    // The odd count is first raised to 1,000,002. Groups take 64 cells, rounded up, which gives
    // 15,626, and each writes a 16-byte partial: 15,626 · 16 = 250,016.
    const BatchCheckShape small = batch_check_shape(population_stride(1'000'001));
    EXPECT_EQ(small.stride, 1'000'002u);
    EXPECT_EQ(small.groups, 15'626u);
    EXPECT_EQ(small.partial_bytes, 250'016u);
    const BatchCheckShape large = batch_check_shape(population_stride(5'000'000));
    // 5,000,000 / 64 = 78,125 groups exceed the 65,535 of one row, so a second row is added. The
    // partials are sized for both full rows: 65,535 · 2 · 16 = 2,097,120 bytes.
    EXPECT_EQ(large.x, 65'535u);
    EXPECT_EQ(large.y, 2u);
    EXPECT_EQ(large.partial_bytes, 2'097'120u);
}

// The list comes out in ascending cell order whichever source a cell has: the uncovered walls, the
// slot box or the window.
TEST(AmrLinkCells, UncoveredWallsSlotBoxAndWindow) {
    const GridDims dims{4, 4, 4};
    LevelBuildRecord record;
    record.geometry.mask.assign(64, 0u);
    record.covered.assign(64, 0u);
    record.geometry.mask[5] = 2;
    record.geometry.mask[40] = 3;
    record.geometry.mask[41] = 4;
    record.covered[41] = 1;  // a covered wall cell is left out
    record.covered[22] = 1;

    EXPECT_THAT(link_cells(record, dims, nullptr, std::nullopt), ElementsAre(5u, 40u));

    SlotLayout slots;
    slots.box_lo = {1, 1, 1};
    slots.box_end = {3, 2, 2};  // cells 21 and 22; 22 is covered
    {
        // Each override lives in its own block so that it ends before the next one. With the
        // variable unset the slot box joins the list; with "0" it is left out even though slots
        // are passed.
        const ScopedEnv unset("KESTRUM_SLOT_LISTS", std::nullopt);
        EXPECT_THAT(link_cells(record, dims, &slots, std::nullopt), ElementsAre(5u, 21u, 40u));
    }
    {
        const ScopedEnv zero("KESTRUM_SLOT_LISTS", "0");
        EXPECT_THAT(link_cells(record, dims, &slots, std::nullopt), ElementsAre(5u, 40u));
    }
    // The window joins whole, covered or not, without repeating a wall cell.
    const CellBox window = cell_box_before({0, 1, 1}, {2, 2, 2});
    EXPECT_THAT(link_cells(record, dims, nullptr, window), ElementsAre(5u, 20u, 21u, 40u));
    // The box holds x = 1, y = 1 to 2, z = 2, which is cells 37 and 41. Cell 41 is the covered
    // wall left out above, and the window brings it back.
    const CellBox covered_window = cell_box_before({1, 1, 2}, {2, 3, 3});
    EXPECT_THAT(link_cells(record, dims, nullptr, covered_window), ElementsAre(5u, 37u, 40u, 41u));
}

}  // namespace
}  // namespace kestrum
