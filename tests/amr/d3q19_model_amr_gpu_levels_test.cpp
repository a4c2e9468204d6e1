// The CPU side of the multi-level kernel set and level buffers: the kernel key and the
// families, the cell lists a level's kernels run over, the size checks against the device
// limits, and the counts and references of a level pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_pairs.hpp"
#include "core/shared_state.hpp"
#include "cube_pair_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Cells are numbered with x running fastest, then y, then z. On the 4 × 4 × 4 grids used below,
// (1, 1, 1) is 1 + 4 · (1 + 4 · 1) = 21 and (2, 2, 2) is 42, which is where the bare cell numbers
// in the expectations come from.
std::uint32_t at(GridDims d, std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + d.nx * (y + d.ny * z); }

// ---- kernel families ---------------------------------------------------------------------

TEST(AmrKernelSet, FamilyKeyAndPassPipelines) {
    // One row gives the switches, the family and key they must select, the passes in order, and
    // the subset of those passes that must take the moving-parts constant.
    struct Case {
        const char* what;
        bool mid, verify, moving;
        AmrKernelFamily family;
        AmrKernelKey key;
        std::vector<std::string_view> passes;
        std::vector<std::string_view> lean_moving;  // with moving parts
    };
    // The first key byte follows mid, the fourth moving and the last verify. The second is set for
    // FastLean and the third for MidBase, the two families chosen when the reference check is off.
    const Case cases[] = {
        {"Fast, reference check", false, true, true, AmrKernelFamily::Fast, {0, 0, 0, 1, 1},
         {"model_fast_collide", "model_fast_scatter", "model_fast_boundary"}, {}},
        {"Fast lean", false, false, true, AmrKernelFamily::FastLean, {0, 1, 0, 1, 0},
         {"model_fast_collide", "model_fast_scatter", "model_fast_boundary", "lean_rest", "lean_bulk", "lean_snap"},
         {"lean_rest"}},
        {"Mid, reference check", true, true, false, AmrKernelFamily::Mid, {1, 0, 0, 0, 1},
         {"model_mid_collide", "model_fast_scatter", "model_mid_boundary"}, {}},
        {"Mid base", true, false, false, AmrKernelFamily::MidBase, {1, 0, 1, 0, 0},
         {"model_mid_collide", "model_fast_scatter", "model_mid_boundary", "mid_base_snap", "mid_base_bulk",
          "mid_base_wall", "mid_base_border", "ghost_init", "mid_base_rest"},
         {"mid_base_wall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(amr_kernel_family(c.mid, c.verify), c.family);
        EXPECT_EQ(amr_kernel_key(c.mid, c.verify, c.moving), c.key);
        const auto names = amr_pass_pipeline_names(c.family);
        // The comparison is ordered, so moving a pass within its family fails here even if the set
        // of names stays the same.
        EXPECT_THAT(std::vector<std::string_view>(names.begin(), names.end()), ElementsAreArray(c.passes));
        std::vector<std::string_view> with_constant;
        for (std::string_view name : names) {
            // Without moving parts no pass may take the constant, not even the ones listed in
            // lean_moving.
            EXPECT_FALSE(takes_lean_moving(name, false)) << name;
            if (takes_lean_moving(name, true)) with_constant.push_back(name);
        }
        EXPECT_EQ(with_constant, c.lean_moving);
    }
    // Only the moving-parts byte tells these two keys apart: an offer between them is declined.
    EXPECT_NE(amr_kernel_key(false, false, false), amr_kernel_key(false, false, true));
}

// The family is read back from a built set by its number of passes and the presence of the dump
// pipeline. The counts 3, 6, 3 and 9 match the pass lists of the test above, so adding a pass to a
// family changes both tests. Fast and Mid both have three passes, and the dump pipeline alone
// separates them.
TEST(AmrKernelSet, ShapeOfASetTellsItsFamily) {
    // The pipelines stay default-constructed, because the classification needs nothing but the
    // shape of the set.
    const auto set_of = [](std::size_t passes, bool dump) {
        AmrTransferPipelines set;
        set.passes.resize(passes);
        if (dump) set.les_scale_dump = gpu::ComputePipeline{};
        return set;
    };
    EXPECT_EQ(kernel_set_family(set_of(3, false)), AmrKernelFamily::Fast);
    EXPECT_EQ(kernel_set_family(set_of(6, false)), AmrKernelFamily::FastLean);
    EXPECT_EQ(kernel_set_family(set_of(3, true)), AmrKernelFamily::Mid);
    EXPECT_EQ(kernel_set_family(set_of(9, true)), AmrKernelFamily::MidBase);
}

// ---- size checks -------------------------------------------------------------------------------

TEST(AmrLevelSize, PopulationAndImpulseAgainstTheSmallerLimit) {
    const auto limits = [](std::uint64_t storage, std::uint64_t buffer) {
        gpu::Limits l;
        l.max_storage_buffer_binding_size = storage;
        l.max_buffer_size = buffer;
        return l;
    };
    // 2^40 bytes is far above the largest need in the table (2.8 · 10^9), so in each row the other
    // limit decides the result.
    const std::uint64_t big = std::uint64_t{1} << 40;
    struct Case {
        const char* what;
        const char* model;
        gpu::Limits limits;
        bool f16;
        std::uint64_t cells;
        // An empty optional means the size must be accepted; otherwise the whole message has to
        // match, including the model name and the rounded figures.
        std::optional<std::string> error;
    };
    const std::string remedy = " per buffer; use a larger cell size or more refinement levels";
    // A GB is 10^9 bytes printed with two decimals, which is why 28056 bytes shows as 0.00 GB.
    // With 10^8 cells, f32 populations need 7 · 4 · 10^8 = 2.80 GB, while f16 needs 7 · 2 · 10^8 =
    // 1.40 GB and passes a 1.50 GB limit. The impulse then fails at 16 bytes per cell, 1.60 GB,
    // and the last row shows that a need equal to the limit is accepted.
    const Case cases[] = {
        // 1001 cells are stored as 1002: 7 · 4 · 1002 = 28056 bytes.
        {"population block exactly at the limit", "Fast AMR", limits(28056, big), false, 1001, std::nullopt},
        {"one byte over, storage binding limit", "Fast AMR", limits(28055, big), false, 1001,
         "Fast AMR: the population buffer would need 0.00 GB, more than the GPU limit of 0.00 GB" + remedy},
        {"one byte over, buffer size limit", "Fast AMR", limits(big, 28055), false, 1001,
         "Fast AMR: the population buffer would need 0.00 GB, more than the GPU limit of 0.00 GB" + remedy},
        {"f32 populations", "Mid AMR", limits(2'000'000'000, big), false, 100'000'000,
         "Mid AMR: the population buffer would need 2.80 GB, more than the GPU limit of 2.00 GB" + remedy},
        {"f16 populations fit, the impulse does not", "Mid AMR", limits(1'500'000'000, big), true, 100'000'000,
         "Mid AMR: the object impulse buffer would need 1.60 GB, more than the GPU limit of 1.50 GB" + remedy},
        {"both fit", "Fast AMR", limits(1'600'000'000, big), true, 100'000'000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = check_amr_level_size(c.model, c.limits, c.f16, c.cells);
        if (c.error) {
            // The assertion leaves the test when the check succeeded, so error() below is read
            // only from a failed result.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            // The streamed error() is evaluated only when the expectation fails, that is when an
            // error exists to be read.
            EXPECT_TRUE(checked.has_value()) << checked.error();
        }
    }
}

// ---- Fast lean lists -------------------------------------------------------------------------

// 4 × 4 × 4: boundary cell (1, 1, 1), solid (2, 2, 2), the face cell (0, 0, 0) covered.
struct LeanGrid {
    // In the mask 0 is fluid, 1 is solid and values from 2 up are boundary cells. A nonzero entry
    // in covered marks a cell that a finer level takes over.
    GridDims dims{4, 4, 4};
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(64, 0u);
    std::vector<std::uint32_t> covered = std::vector<std::uint32_t>(64, 0u);
    LeanGrid() {
        mask[at(dims, 1, 1, 1)] = 2;
        mask[at(dims, 2, 2, 2)] = 1;
        covered[0] = 1;
    }
    // Inverts the cell number for the fixed 4 × 4 × 4 size: 42 gives x = 2, y = 10 % 4 = 2, z = 2,
    // an interior cell. Changing dims would require changing these divisors too.
    bool on_face(std::uint32_t i) const {
        const std::uint32_t x = i % 4, y = i / 4 % 4, z = i / 16;
        return x == 0 || x == 3 || y == 0 || y == 3 || z == 0 || z == 3;
    }
};

// Away from level 0 there is no border list, so the rest list takes the uncovered face cells and
// the interior boundary cell: 56 - 1 + 1 = 56 entries.
TEST(AmrLeanLists, WithoutWindowFinerLevel) {
    const LeanGrid g;
    const LeanLists lists = amr_lean_lists(g.dims, g.mask, g.covered, false, false, false, std::nullopt);
    std::vector<std::uint32_t> rest;
    // Walking the cells upwards makes the expected list ascending, so the comparison also fixes
    // the order of the rest list.
    for (std::uint32_t i = 0; i < 64; ++i)
        if ((g.on_face(i) && i != 0) || i == at(g.dims, 1, 1, 1)) rest.push_back(i);
    EXPECT_EQ(lists.rest, rest);
    EXPECT_TRUE(lists.border_rest.empty());
    // Fluid and not covered: everything but the covered cell 0, the boundary cell 21 and the solid 42.
    std::uint64_t bits = ~std::uint64_t{0} & ~(std::uint64_t{1} << 0) & ~(std::uint64_t{1} << 21) & ~(std::uint64_t{1} << 42);
    // Cell i is bit i % 32 of word i / 32, so the solid cell 42 clears bit 10 of the second word.
    // Fluid face cells keep their bulk bit although they are in the rest list as well.
    EXPECT_THAT(lists.bulk_bits, ElementsAre(static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)));
}

// A window cell loses its bulk bit and must be handled by a list instead. It joins the rest list
// unless the border list already has it, since the two lists may not share a cell.
TEST(AmrLeanLists, WindowCellsJoinTheRestListButNotTheBorderRest) {
    const LeanGrid g;
    // z = 1, y = 1, x 0..2: cells 20 (inlet face, a border rest cell on level 0), 21, 22.
    const CellBox window{{0, 1, 1}, {2, 1, 1}};
    // The first flag makes this level 0, which turns the border list on. The other two stay false:
    // the level touches neither the floor nor the symmetry plane, so no face is exempted on their
    // account.
    const LeanLists lists = amr_lean_lists(g.dims, g.mask, g.covered, true, false, false, window);
    EXPECT_TRUE(std::is_sorted(lists.rest.begin(), lists.rest.end()));
    const std::set<std::uint32_t> rest(lists.rest.begin(), lists.rest.end());
    const std::set<std::uint32_t> border(lists.border_rest.begin(), lists.border_rest.end());
    // Equal sizes prove that the list has no duplicates. Cell 21 could come in twice, once as a
    // boundary cell and once as a window cell.
    EXPECT_EQ(rest.size(), lists.rest.size());
    EXPECT_TRUE(rest.contains(21));
    EXPECT_TRUE(rest.contains(22)) << "an interior fluid cell of the window";
    EXPECT_FALSE(rest.contains(20));
    EXPECT_TRUE(border.contains(20));
    for (std::uint32_t cell : rest) EXPECT_FALSE(border.contains(cell)) << cell;
    // On level 0 a face cell is a border rest cell unless it lies on the outlet face alone
    // (the level touches neither the floor nor the symmetry plane).
    for (std::uint32_t i = 1; i < 64; ++i) {
        if (!g.on_face(i)) continue;
        const std::uint32_t x = i % 4, y = i / 4 % 4, z = i / 16;
        // The outlet face x = 3 is missing from the condition on purpose: cell 23 (3, 1, 1) lies
        // on that face alone and goes to the rest list, while cell 3 (3, 0, 0) also lies on y = 0
        // and z = 0 and goes to the border list. The loop starts at 1 because cell 0 is covered.
        const bool on_border = x == 0 || y == 0 || y == 3 || z == 0 || z == 3;
        EXPECT_EQ(border.contains(i), on_border) << i;
        EXPECT_EQ(rest.contains(i), !on_border) << i;
    }
    for (std::uint32_t cell : {20u, 21u, 22u}) EXPECT_EQ(lists.bulk_bits[0] >> cell & 1u, 0u) << cell;
    EXPECT_EQ(lists.bulk_bits[0] >> 26 & 1u, 1u) << "an interior fluid cell outside the window stays bulk";
}

// ---- Mid base lists --------------------------------------------------------------------------

// 4 × 4 × 4 with boundary cells 21 (1, 1, 1) and 38 (2, 1, 2) and a solid at 42.
struct BaseGrid {
    // The two boundary cells carry different mask values, 2 and 3, and both have to be treated as
    // walls. Nothing is covered until a test sets it.
    GridDims dims{4, 4, 4};
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(64, 0u);
    std::vector<std::uint32_t> covered = std::vector<std::uint32_t>(64, 0u);
    BaseGrid() {
        mask[21] = 2;
        mask[38] = 3;
        mask[42] = 1;
    }
};

// The box is half-open: lo {1, 1, 1} and end {3, 3, 2} span x 1..2, y 1..2 and z 1, four cells. An
// axis with equal lo and end gives an empty box.
SlotLayout sweep(std::array<std::int64_t, 3> lo, std::array<std::int64_t, 3> end) {
    SlotLayout layout;
    layout.dims = {4, 4, 4};
    layout.box_lo = lo;
    layout.box_end = end;
    return layout;
}

// With no window and no slot layout the wall list is a count followed by the uncovered boundary
// cells in ascending order, and the optional outputs stay empty.
TEST(AmrMidBaseLists, WallsOfAPlainLevel) {
    BaseGrid g;
    g.mask[1] = 4;     // a boundary cell on a face
    g.covered[1] = 1;  // covered by a finer level: not a wall of this one
    const MidBaseLists lists = amr_mid_base_lists(g.dims, g.mask, g.covered, {.level = 1}, std::nullopt, nullptr, {});
    EXPECT_THAT(lists.wall_words, ElementsAre(2u, 21u, 38u));
    EXPECT_EQ(lists.walls, 2u);
    EXPECT_EQ(lists.wall_slots, 2u);
    EXPECT_FALSE(lists.slot_wall_list);
    EXPECT_FALSE(lists.window_split.has_value());
    EXPECT_FALSE(lists.slot_trace.has_value());
    // An empty list still has its leading count word, so the buffer contents are never zero words
    // long here.
    EXPECT_THAT(lists.border_words, ElementsAre(0u)) << "only level 0 has border cells";
    // Bulk bits (fluid, not covered), then the 56 face cells less the covered one.
    ASSERT_EQ(lists.bulk_rest_words.size(), 2u + 1u + 55u);
    // Cell 1 drops out because it is covered, 21 and 38 because they are walls, and 42 because it
    // is solid.
    std::uint64_t bits = ~std::uint64_t{0};
    for (int cell : {1, 21, 38, 42}) bits &= ~(std::uint64_t{1} << cell);
    EXPECT_EQ(lists.bulk_rest_words[0], static_cast<std::uint32_t>(bits));
    EXPECT_EQ(lists.bulk_rest_words[1], static_cast<std::uint32_t>(bits >> 32));
    // The third word is the count of the face cells that follow it. The two words before it are
    // the 64 bulk bits.
    EXPECT_EQ(lists.bulk_rest_words[2], 55u);
    EXPECT_EQ(lists.faces, 55u);
    // The search starts past the two bit words and the count, so that only cell numbers are
    // compared with the covered cell 1.
    EXPECT_EQ(std::count(lists.bulk_rest_words.begin() + 3, lists.bulk_rest_words.end(), 1u), 0);
}

// The faces that count as border depend on the level's settings. The inlet x = 0 belongs to it in
// all three cases, the outlet x = 3 in none, and the open cases add the outer faces, less those
// given up to the floor and the symmetry plane.
TEST(AmrMidBaseLists, BorderCellsOfLevelZero) {
    BaseGrid g;
    g.mask[at(g.dims, 0, 2, 2)] = 5;  // a boundary cell on the inlet face is no border cell
    g.covered[at(g.dims, 0, 3, 3)] = 1;
    struct Case {
        const char* what;
        MidBaseLevel level;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        bool (*on_border)(std::uint32_t x, std::uint32_t y, std::uint32_t z);
    };
    const Case cases[] = {
        {"closed tunnel: the inlet only", {0, FloorKind::none, 1, false},
         [](std::uint32_t x, std::uint32_t, std::uint32_t) { return x == 0; }},
        {"open, floor and symmetry plane", {0, FloorKind::no_slip, 0, true},
         [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x == 0 || y == 3 || z == 3; }},
        {"open, no floor, no symmetry plane", {0, FloorKind::none, 0, false},
         [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
             return x == 0 || y == 3 || z == 3 || y == 0 || z == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = 0; i < 64; ++i) {
            // Boundary and covered cells are no border cells. The solid cell 42 needs no test of
            // its own, since it is interior and lies on none of the faces. For the closed tunnel,
            // the 16 inlet cells less 40 (boundary) and 60 (covered) leave 14.
            if (g.mask[i] >= 2 || g.covered[i] != 0) continue;
            if (c.on_border(i % 4, i / 4 % 4, i / 16)) expected.push_back(i);
        }
        // The count is taken before the insertion, so the first word holds the number of cells and
        // does not count itself.
        expected.insert(expected.begin(), static_cast<std::uint32_t>(expected.size()));
        const MidBaseLists lists = amr_mid_base_lists(g.dims, g.mask, g.covered, c.level, std::nullopt, nullptr, {});
        EXPECT_EQ(lists.border_words, expected);
    }
}

// W is the wall list of the level and C the uncovered cells of the sweep box. Merging puts both
// into one list right away; reserving writes W alone and leaves room for C behind it.
TEST(AmrMidBaseLists, SlotLayoutReservesOrMergesTheSweepBox) {
    BaseGrid g;
    g.covered[at(g.dims, 2, 2, 1)] = 1;  // cell 26: counted in the box, left out of C
    // Box x 1..2, y 1..2, z 1: cells 21, 22, 25, 26.
    const SlotLayout layout = sweep({1, 1, 1}, {3, 3, 2});
    struct Case {
        const char* what;
        bool merged;
        std::vector<std::uint32_t> words;
        std::uint64_t slots;
        bool slot_list;
    };
    // Merged, cell 21 is in both W and C and is stored once, which gives 4 slots and not 2 + 3 =
    // 5. Reserved, the buffer has 1 + 5 words: the leading count stays 2, so the three zeros
    // behind W are free slots and not entries for cell 0.
    const Case cases[] = {
        // W ∪ C, sorted: C = 21, 22, 25.
        {"KESTRUM_SLOT_LISTS=1", true, {4, 21, 22, 25, 38}, 4, false},
        // W = 21, 38 and room for |W| + |C| = 5 cells.
        {"reserved slots", false, {2, 21, 38, 0, 0, 0}, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MidBaseLists lists =
            amr_mid_base_lists(g.dims, g.mask, g.covered, {.level = 1}, std::nullopt, &layout, {false, c.merged, false});
        EXPECT_EQ(lists.wall_words, c.words);
        EXPECT_EQ(lists.wall_slots, c.slots);
        EXPECT_EQ(lists.slot_wall_list, c.slot_list);
        // The trace is the same in both modes: it counts the whole box, including the covered cell
        // 26, and the walls before any merging.
        EXPECT_EQ(lists.slot_trace, "slots level grid 4x4x4: box 4 cells, walls 2");
    }
    // On x, lo and end are both 2, so the box is empty although y and z have an extent.
    const SlotLayout empty = sweep({2, 1, 1}, {2, 3, 3});
    const MidBaseLists none = amr_mid_base_lists(g.dims, g.mask, g.covered, {.level = 1}, std::nullopt, &empty, {});
    EXPECT_THAT(none.wall_words, ElementsAre(2u, 21u, 38u)) << "an empty box reserves nothing beyond W";
    // A layout with an empty box still produces a trace, unlike a level called without a layout.
    EXPECT_EQ(none.slot_trace, "slots level grid 4x4x4: box 0 cells, walls 2");
}

// Window cells are added to the wall list even when they are fluid, so walls rises from 2 to 3.
// With sorting on, the cells outside the window come first and the window cells form one run at
// the end, and window_split is set.
TEST(AmrMidBaseLists, WindowOrdersTheWallList) {
    BaseGrid g;
    // z = 1, y = 1, x 1..2: cell 21 (a wall) and 22 (fluid).
    const CellBox window{{1, 1, 1}, {2, 1, 1}};
    const MidBaseLists sorted = amr_mid_base_lists(g.dims, g.mask, g.covered, {.level = 1}, window, nullptr, {});
    EXPECT_THAT(sorted.wall_words, ElementsAre(3u, 38u, 21u, 22u));
    EXPECT_EQ(sorted.window_split, 2u);
    EXPECT_EQ(sorted.walls, 3u);
    const MidBaseLists unsorted =
        amr_mid_base_lists(g.dims, g.mask, g.covered, {.level = 1}, window, nullptr, {false, false, true});
    // With the sort switched off the list is plainly ascending. Window and other cells are then
    // mixed, so there is no split to report.
    EXPECT_THAT(unsorted.wall_words, ElementsAre(3u, 21u, 22u, 38u));
    EXPECT_FALSE(unsorted.window_split.has_value());
}

// The three variables follow two rules. KESTRUM_AMR2F and KESTRUM_GV_NOSORT are on as soon as they
// are set, so even "0" enables them. KESTRUM_SLOT_LISTS needs the value "1", and "yes" leaves it
// off.
TEST(AmrMidBaseLists, SwitchesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> amr2f, slot_lists, nosort;
        LevelListSwitches expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {false, false, false}},
        {"", "1", "", {true, true, true}},
        {"0", "yes", std::nullopt, {true, false, false}},
        {std::nullopt, "", "0", {false, false, true}},
    };
    for (const Case& c : cases) {
        // The three objects live for one pass of the loop, and the switches must be read while
        // they are still in scope.
        ScopedEnv amr2f("KESTRUM_AMR2F", c.amr2f);
        ScopedEnv slots("KESTRUM_SLOT_LISTS", c.slot_lists);
        ScopedEnv nosort("KESTRUM_GV_NOSORT", c.nosort);
        const LevelListSwitches s = read_level_list_switches();
        EXPECT_EQ(s.two_fields, c.expected.two_fields);
        EXPECT_EQ(s.slot_lists_merged, c.expected.slot_lists_merged);
        EXPECT_EQ(s.window_sort_off, c.expected.window_sort_off);
    }
}

// A window is found by the cell counts of a level and by nothing else, so all three have to match.
TEST(AmrLevelWindow, FoundByTheLevelDimensions) {
    set_model_voxel_windows({{{1, 2, 3}, model_voxel_window_key_xy(6, 5), 4, {4, 5, 6}}});
    const auto found = find_gpu_voxel_window({6, 5, 4});
    // Swapping x and y keeps the product 6 · 5 = 30, so this lookup fails only if the key tells
    // the two axes apart.
    const auto swapped = find_gpu_voxel_window({5, 6, 4});
    const auto other_z = find_gpu_voxel_window({6, 5, 5});
    // The windows are shared state outside this test. They are cleared before the first assertion,
    // because a failing ASSERT leaves the function and would otherwise pass them on to later
    // tests.
    set_model_voxel_windows({});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->lo, (std::array<std::int64_t, 3>{1, 2, 3}));
    EXPECT_EQ(found->hi, (std::array<std::int64_t, 3>{3, 4, 5}));  // cells before the stored corner
    EXPECT_FALSE(swapped.has_value());
    EXPECT_FALSE(other_z.has_value());
    EXPECT_FALSE(find_gpu_voxel_window({6, 5, 4}).has_value());
}

// ---- level pairs -----------------------------------------------------------------------------

TEST(AmrLevelPairs, CountsOfAPair) {
    // S = 4³ − 2³, F = 6³ − 4³, faces 2·(4 + 2·4), collect_q 5·2·(36 + 6·12).
    const AmrPairCounts fast = amr_pair_counts(cube_pair(), AmrKernelFamily::FastLean);
    EXPECT_EQ(fast.shell, 56u);
    EXPECT_EQ(fast.fine_surface, 152u);
    EXPECT_EQ(fast.restrict_edge, 24u);
    EXPECT_EQ(fast.box_cells, 8u);
    EXPECT_EQ(fast.collect_q, 1080u);
    // The same pair needs a different restrict_edge count for the Mid base family, so buffers
    // sized for one family do not fit the other.
    EXPECT_EQ(amr_pair_counts(cube_pair(), AmrKernelFamily::MidBase).restrict_edge, 432u);
}

// The floor mirror needs two things at once: the pair must have its middle face flag set, and the
// floor must not be no_slip. The first pair therefore never mirrors, and the second does for the
// stationary and the moving floor.
TEST(AmrLevelPairs, OneReferencePerPairAtStageZero) {
    LevelPairLayout on_floor = cube_pair();
    on_floor.face_flags = {0, 1, 0};
    const std::vector<LevelPairLayout> layouts{cube_pair(), on_floor};
    struct Case {
        FloorKind floor_kind;
        std::array<bool, 2> mirror;
    };
    for (const Case& c : {Case{FloorKind::no_slip, {false, false}}, Case{FloorKind::stationary, {false, true}},
                          Case{FloorKind::moving, {false, true}}}) {
        const auto refs = create_refinement_references(layouts, c.floor_kind);
        // Stops the test on a wrong count, since the loop below indexes both entries.
        ASSERT_EQ(refs.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(refs[k].stage, 0u);
            // The sizes follow the pair counts: 19 values for each of the 56 shell cells, 2 · 19 =
            // 38 for each of the 152 fine surface cells, and one for each of the 4³ = 64 gathered
            // cells.
            EXPECT_EQ(refs[k].saved.size(), 19u * 56u);
            EXPECT_EQ(refs[k].collected.size(), 38u * 152u);
            EXPECT_EQ(refs[k].gathered.size(), 64u);
            EXPECT_EQ(refs[k].floor_mirror, c.mirror[k]) << "floor kind " << int(c.floor_kind) << ", pair " << k;
            // The speed starts at zero for a moving floor too; the floor kind affects only the
            // mirror flag among the values checked here.
            EXPECT_EQ(refs[k].floor_speed, 0.0f);
        }
    }
}

}  // namespace
}  // namespace kestrum
