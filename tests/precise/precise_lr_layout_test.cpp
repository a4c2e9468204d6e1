/*
 * Checks build_lr_layout against hand-counted numbers: where each pair of nested levels keeps its
 * regions in one shared buffer, and when a refinement plan replaces whole boxes by a
 * local-refinement image. The tests build a list of levels with coarse and child, lay it out, and
 * read the result directly, through precise_layout_fields per level, or from the image with piece.
 * Regions are counted in vec4 of 16 bytes, while the image is counted in 32-bit words, four to a
 * vec4, and starts where the regions end. A layout with an image prints a report, so those tests
 * capture stdout, and they close the capture before any ASSERT that could leave the test early.
 */
#include "precise/precise_lr_layout.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrum {
namespace {

// Leaves the parent-box fields at their defaults, which makes this the outermost level of a list.
PreciseLevelInput coarse(GridDims dims) {
    PreciseLevelInput level;
    level.dims = dims;
    return level;
}

// Both corners of the box belong to it, so (4, 3, 3)-(5, 4, 4) is 2 cells per axis. The dims are
// passed in rather than derived from the box, which lets a test hand over a grid that does not
// fit.
PreciseLevelInput child(std::array<std::int32_t, 3> lo, std::array<std::int32_t, 3> hi, std::uint32_t touch,
                        GridDims dims) {
    PreciseLevelInput level;
    level.has_parent_box = 1;
    level.parent_box = {lo, hi};
    level.box_flags = touch;
    level.dims = dims;
    return level;
}

// The box (4, 3, 3)-(5, 4, 4) of a 12 x 10 x 10 level, without touch bits.
std::vector<PreciseLevelInput> two_levels() {
    // The child dims must agree with the box: 2 parent cells give 4 child cells, plus a ghost
    // layer on both sides makes 6.
    return {coarse({12, 10, 10}), child({4, 3, 3}, {5, 4, 4}, 0, {6, 6, 6})};
}

// The 3 x 7 x 4 case has an axis with a single interior layer: the interior is 1 * 5 * 2 = 10
// cells out of 84.
TEST(PreciseLrLayout, SurfaceCountsEveryBoundaryCellOnce) {
    struct Case {
        std::array<std::uint64_t, 3> f;
        std::uint64_t surface;
    };
    // Hand counts: the cells minus the interior (f - 2 per axis).
    for (const Case& c : {Case{{4, 4, 4}, 64 - 8}, Case{{6, 6, 6}, 216 - 64}, Case{{6, 5, 6}, 180 - 48},
                          Case{{3, 7, 4}, 84 - 10}}) {
        EXPECT_EQ(precise_surface_count(c.f), c.surface) << c.f[0] << " " << c.f[1] << " " << c.f[2];
    }
}

// An axis of n parent cells gives 2n + 2 child cells, so 2, 3 and 4 cells become 6, 8 and 10. The
// floor bit takes the low ghost layer off y, the symmetry bit takes it off z, and the two work
// independently.
TEST(PreciseLrLayout, ChildGridHasAGhostLayerExceptOnATouchingLowSide) {
    const PreciseParentBox box{{4, 0, 0}, {5, 2, 3}};
    EXPECT_EQ(precise_child_grid(box, 0), (std::array<std::uint64_t, 3>{6, 8, 10}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesFloor), (std::array<std::uint64_t, 3>{6, 7, 10}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesSymmetry), (std::array<std::uint64_t, 3>{6, 8, 9}));
    EXPECT_EQ(precise_child_grid(box, kBoxTouchesFloor | kBoxTouchesSymmetry),
              (std::array<std::uint64_t, 3>{6, 7, 9}));
}

// One pair of levels takes three regions in a row: 7 vec4 per shell surface cell (392), one per
// shell box cell (64, ending at 456) and 14 per child surface cell (2128, ending at 2584).
TEST(PreciseLrLayout, TwoLevelRegionsAndUniformFields) {
    const auto levels = two_levels();
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // Shell box 4^3: 56 surface cells; child grid 6^3: 152 surface cells.
    EXPECT_EQ(layout->regions.end, 7u * 56 + 64 + 14u * 152);
    EXPECT_EQ(layout->regions.end, 2584u);
    EXPECT_EQ(layout->mom_vec4, 2584u);
    // 2584 vec4 of 16 bytes each.
    EXPECT_EQ(layout->mom_bytes, 41344u);
    EXPECT_EQ(layout->nesting, PreciseNesting::whole_boxes);

    const PreciseLayoutFields level0 = precise_layout_fields(*layout, levels, 0);
    // Level 0 is the parent of the pair, so it gets the macro start 392 in off[1] and the slot
    // start 456 in off2[0]. The child reads the same two starts from other components: off[3] and
    // off2[1].
    EXPECT_EQ(level0.off, (PreciseUVec4{0, 392, 0, 0}));
    EXPECT_EQ(level0.off2, (std::array<std::uint32_t, 3>{456, 0, 0}));
    EXPECT_EQ(level0.clo, (PreciseVec4{4, 3, 3, 1}));
    EXPECT_EQ(level0.chi, (PreciseVec4{5, 4, 4, 0}));
    // The fourth component of plo tells whether the level has a parent box, that of clo whether it
    // has a child box. Here level 0 has just the child box and level 1 just the parent box.
    EXPECT_EQ(level0.plo[3], 0.0f);

    const PreciseLayoutFields level1 = precise_layout_fields(*layout, levels, 1);
    EXPECT_EQ(level1.off, (PreciseUVec4{0, 0, 0, 392}));
    EXPECT_EQ(level1.off2, (std::array<std::uint32_t, 3>{0, 456, 2584}));
    EXPECT_EQ(level1.plo, (PreciseVec4{4, 3, 3, 1}));
    EXPECT_EQ(level1.phi, (PreciseVec4{5, 4, 4, 0}));
    EXPECT_EQ(level1.clo[3], 0.0f);
}

// The second pair starts where the first ends, at 2584, and lays out its own three regions in the
// same order.
TEST(PreciseLrLayout, ThreeLevelsChainTheirRegions) {
    // Level 2 refines (2, 2, 2)-(4, 4, 4) of the 6^3 level 1: shell 5^3 (98 surface cells),
    // child grid 8^3 (296 surface cells).
    std::vector<PreciseLevelInput> levels = two_levels();
    levels.push_back(child({2, 2, 2}, {4, 4, 4}, 0, {8, 8, 8}));
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // 686 for the saved shell, 125 for the shell box and 4144 for the child surface, 4955 vec4
    // together.
    const std::uint64_t second = 7 * 98 + 125 + 14 * 296;
    EXPECT_EQ(layout->regions.save[2], 2584u);
    EXPECT_EQ(layout->regions.macro[2], 2584u + 686);
    EXPECT_EQ(layout->regions.slot[2], 2584u + 686 + 125);
    EXPECT_EQ(layout->mom_vec4, 2584 + second);
    const PreciseLayoutFields middle = precise_layout_fields(*layout, levels, 1);
    // Level 1 is parent and child at once: off[0], off[1] and off2[0] point into the second pair,
    // while off[3] and off2[1] still point into the first. The last component of off2 is 0 here,
    // but 2584 when level 1 is the finest.
    EXPECT_EQ(middle.off, (PreciseUVec4{2584, 2584 + 686, 0, 392}));
    EXPECT_EQ(middle.off2, (std::array<std::uint32_t, 3>{2584 + 686 + 125, 456, 0}));
}

// Without a pair there are no regions, yet the buffer keeps a size of 48 bytes, or three vec4,
// instead of becoming empty.
TEST(PreciseLrLayout, SingleLevelKeepsTheSmallestBuffer) {
    const std::vector<PreciseLevelInput> levels{coarse({8, 8, 8})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->mom_vec4, 0u);
    EXPECT_EQ(layout->mom_bytes, 48u);
}

// The touch bit shortens the child grid but not the shell: the shell box still counts as 4^3 with
// 56 surface cells, so the slots start at 456 as they do for a free box.
TEST(PreciseLrLayout, FloorTouchingBoxHasNoLowGhostRow) {
    const std::vector<PreciseLevelInput> levels{coarse({12, 10, 10}),
                                                child({4, 0, 3}, {5, 1, 4}, kBoxTouchesFloor, {6, 5, 6})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // Child grid 6 x 5 x 6: 180 cells, 48 inside.
    EXPECT_EQ(layout->regions.slot[1], 392u + 64);
    EXPECT_EQ(layout->mom_vec4, 392u + 64 + 14 * 132);
    // This component is 0 for the box without touch bits in the two-level test.
    EXPECT_EQ(precise_layout_fields(*layout, levels, 0).chi[3], 1.0f);
}

// The box touches nothing, so z needs 6 cells. With 5 the region sizes would not describe the
// level, and the layout is refused rather than adjusted.
TEST(PreciseLrLayout, RefusesALevelWhoseCellsAreNotItsChildGrid) {
    const std::vector<PreciseLevelInput> levels{coarse({12, 10, 10}), child({4, 3, 3}, {5, 4, 4}, 0, {6, 6, 5})};
    auto layout = build_lr_layout(levels, true, std::nullopt);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), kChildGridMismatch);
}

// A plan whose box or touch bits differ from the level is dropped without an error and the whole
// boxes stay. A plan that does match needs the ab argument, and fails without it.
TEST(PreciseLrLayout, PlanDecision) {
    const auto levels = two_levels();
    LocalRefinementMask plan;
    plan.lo = {4, 3, 3};
    plan.hi = {5, 4, 4};
    // One mark per parent cell of the box, 2 * 2 * 2 = 8.
    plan.flags.assign(8, 1);
    struct Case {
        const char* name;
        std::array<std::int32_t, 3> lo;
        bool floor;
        bool ab;
        const char* error;  // null: built
    };
    const Case cases[] = {
        {"other box", {4, 3, 2}, false, true, nullptr},
        {"other touch bits", {4, 3, 3}, true, true, nullptr},
        {"matching, base variant", {4, 3, 3}, false, false, kLocalRefinementNeedsAb},
        {"matching", {4, 3, 3}, false, true, nullptr},
    };
    for (const Case& c : cases) {
        LocalRefinementMask p = plan;
        p.lo = c.lo;
        // The level itself has no touch bits, so setting this alone is enough to make the plan
        // differ from it.
        p.on_floor = c.floor;
        // The matching case prints a report. The capture ends right after the call because
        // googletest allows one stdout capture at a time, and a failing ASSERT below would
        // otherwise leave it open for the next test.
        testing::internal::CaptureStdout();
        auto layout = build_lr_layout(levels, c.ab, p, LrSwitches{});
        testing::internal::GetCapturedStdout();
        if (c.error == nullptr) {
            ASSERT_TRUE(layout.has_value()) << c.name;
            const bool matching = c.lo == plan.lo && !c.floor;
            EXPECT_EQ(layout->nesting,
                      matching ? PreciseNesting::local_refinement : PreciseNesting::whole_boxes) << c.name;
            EXPECT_EQ(layout->lr.has_value(), matching) << c.name;
            // A matching plan appends its image behind the regions, so 2584 holds just for the
            // dropped plans.
            if (!matching) {
                EXPECT_EQ(layout->mom_vec4, 2584u) << c.name;
            }
        } else {
            ASSERT_FALSE(layout.has_value()) << c.name;
            EXPECT_EQ(layout.error(), c.error) << c.name;
        }
    }
    // A plan on a single level has no box to match.
    EXPECT_TRUE(build_lr_layout(std::vector<PreciseLevelInput>{coarse({8, 8, 8})}, true, plan).has_value());
}

// Marks the low corner cell (4, 3, 3) of the box. Its 26 neighbours become the shell, and its 2^3
// child cells get 4^3 - 8 = 56 ghosts around them.
LocalRefinementMask corner_plan() {
    LocalRefinementMask plan;
    plan.lo = {4, 3, 3};
    plan.hi = {5, 4, 4};
    plan.flags.assign(8, 0);
    plan.flags[0] = 1;
    return plan;
}

// Takes word numbers counted from the start of the whole buffer, as the header stores them, and
// shifts them to the image: word 14216 is index 3880 with the image at 10336. The range must lie
// inside the image, since a word before header_word would wrap around.
std::vector<std::uint32_t> piece(const PreciseLrImage& image, std::uint32_t word, std::size_t count) {
    const auto from = image.words.begin() + static_cast<std::ptrdiff_t>(word - image.header_word);
    return {from, from + static_cast<std::ptrdiff_t>(count)};
}

// Two levels, the corner cell of the 2^3 box marked: 26 shell cells, one covered cell, 56
// ghosts; A = 2584 vec4, so the image starts at word 10336.
TEST(PreciseLrLayout, DenseImageHeaderAndPieces) {
    LrSwitches sw;
    // With sparse off the fine codes cover the child grid directly, one word per cell. The two
    // plans add the tables at words 14579 and 16035.
    sw.sparse = false;
    sw.collect_plan = true;
    sw.explode_plan = true;
    testing::internal::CaptureStdout();
    auto layout = build_lr_layout(two_levels(), true, corner_plan(), sw);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    ASSERT_TRUE(layout->lr.has_value());
    const PreciseLrImage& image = *layout->lr;
    EXPECT_EQ(image.header_word, 10336u);
    // The pieces follow each other without gaps: 64 shell codes from 14216, 216 fine codes from
    // 14280, then lists of 26, 1 and 56 entries from 14496, and the plans. Entries 1 and 3 count
    // in vec4 instead: 2588 is word 10352, just behind the 16 header words, and 2770 is word
    // 11080, after 28 * 26 saved values. Entries 7 to 9 are the lengths of the three lists.
    const std::array<std::uint32_t, 16> header{14216, 2588, 14280, 2770, 14496, 14522, 14523, 26,
                                               1,     56,   0,     0,    0,     14579, 16035, 0};
    EXPECT_EQ(image.header, header);
    EXPECT_EQ(piece(image, 10336, 16), std::vector<std::uint32_t>(header.begin(), header.end()));
    EXPECT_EQ(image.words.size(), 19171u - 10336);
    // Rounds up to whole vec4: 19171 words need 4793, which leaves one word of padding.
    EXPECT_EQ(layout->mom_vec4, (19171u + 3) / 4);
    EXPECT_EQ(layout->mom_bytes, 16u * 4793);
    // Saved shell populations and ghost slots start zeroed.
    const auto zeros = piece(image, 10352, 28 * 26 + 56 * 56);
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](auto w) { return w == 0; }));
    // The marked cell sits at (1, 1, 1) in the 4^3 shell box, because the shell adds a layer on
    // the low side: 1 + 4 + 16 = 21.
    EXPECT_EQ(piece(image, 14216 + 21, 1)[0], kLrShellCovered);
    EXPECT_EQ(piece(image, 14216, 1)[0], 0u);
    // Index 43 is 1 + 6 + 36 in the 6^3 grid, x running fastest. Index 215 is the opposite corner
    // (5, 5, 5), out of reach of the marked cell.
    EXPECT_EQ(piece(image, 14280 + 43, 1)[0], kLrFineActive);  // child cell (1, 1, 1)
    EXPECT_EQ(piece(image, 14280 + 215, 1)[0], kLrFineOff);
    EXPECT_EQ(piece(image, 14496, 3), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(piece(image, 14522, 1), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(piece(image, 14523, 2), (std::vector<std::uint32_t>{0, 1}));
    // The two plans start out differently: the collect plan, with 56 words per shell cell, is
    // filled with 0xFFFFFFFF, the explode plan with zeros.
    const auto collect = piece(image, 14579, 26 * 56);
    EXPECT_TRUE(std::all_of(collect.begin(), collect.end(), [](auto w) { return w == 0xFFFFFFFFu; }));
    const auto explode = piece(image, 16035, 56 * 56);
    EXPECT_TRUE(std::all_of(explode.begin(), explode.end(), [](auto w) { return w == 0; }));
    EXPECT_EQ(out, "LR sectie: 26 schilcellen, 1 bedekte oudercellen, 56 spookcellen, lokale laag [6, 6, 6] (0.0 MB)\n");
}

// The 6^3 grid is padded by one cell on each side to 8^3, which gives 2 bricks of 4^3 cells per
// axis. Slot 0 is an extra brick, so the codes take 9 * 64 = 576 words and the lists move on to
// 14856.
TEST(PreciseLrLayout, SparseImageAddsBrickMaps) {
    testing::internal::CaptureStdout();
    auto layout = build_lr_layout(two_levels(), true, corner_plan(), LrSwitches{});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const PreciseLrImage& image = *layout->lr;
    // All eight bricks of the 6^3 child grid are within reach: 9 slots, 576 fine codes.
    const std::array<std::uint32_t, 16> header{14216, 2588, 14280, 2770, 14856, 14882, 14883, 26,
                                               1,     56,   14939, 14947, 8,   0,     0,     0};
    EXPECT_EQ(image.header, header);
    // Maps slots back to bricks. Slot 0 stands for no brick and its 0 is a filler; slot s from 1
    // on holds brick s - 1. The table at 14939 is the inverse, from brick to slot.
    EXPECT_EQ(piece(image, 14947, 9), (std::vector<std::uint32_t>{0, 0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(piece(image, 14939, 8), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Child cell (1, 1, 1): padded (2, 2, 2) in slot 1.
    EXPECT_EQ(piece(image, 14280 + 64 + 2 + 8 + 32, 1)[0], kLrFineActive);
    // Slot 0 is off throughout, so a lookup that lands there finds no active cell.
    EXPECT_EQ(piece(image, 14280, 64), std::vector<std::uint32_t>(64, kLrFineOff));
    EXPECT_EQ(image.words.size(), 14956u - 10336);
    EXPECT_EQ(out,
              "SP: 8 van 8 blokjes aangemaakt (576 fysieke cellen i.p.v. 216, 267 %)\n"
              "LR sectie: 26 schilcellen, 1 bedekte oudercellen, 56 spookcellen, lokale laag [6, 6, 6] (0.0 MB)\n");
}

// The header's word offset 4·A reaches the kernels in wh[16]: x on the parent, y on the
// locally refined level, bit for bit.
TEST(PreciseLrLayout, HeaderOffsetGoesToBothLevelsOfThePair) {
    testing::internal::CaptureStdout();
    const auto levels = two_levels();
    auto layout = build_lr_layout(levels, true, corner_plan(), LrSwitches{});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const std::uint32_t header = 4 * 2584;
    EXPECT_EQ(precise_layout_fields(*layout, levels, 0).lr_handles, (std::array<std::uint32_t, 2>{header, 0}));
    EXPECT_EQ(precise_layout_fields(*layout, levels, 1).lr_handles, (std::array<std::uint32_t, 2>{0, header}));
    PreciseRunDescription run;
    run.tau = 0.6;
    run.lattice_inflow = 0.04f;
    run.finest_cell_mm = 2.0;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto params = precise_level_params(run, levels[k], k, 2, 4, precise_layout_fields(*layout, levels, k));
        ASSERT_TRUE(params.has_value()) << params.error();
        const PreciseVec4& slot = params->wh[kPreciseSharedSlot];
        // The slot holds floats, so the offset is compared as raw bits; 10336 converted to a float
        // value would have another bit pattern.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(slot[0]), k == 0 ? header : 0u) << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(slot[1]), k == 1 ? header : 0u) << k;
    }
    // Whole boxes hand no offset.
    auto dense = build_lr_layout(levels, true, std::nullopt);
    ASSERT_TRUE(dense.has_value());
    EXPECT_EQ(precise_layout_fields(*dense, levels, 1).lr_handles, (std::array<std::uint32_t, 2>{0, 0}));
}

// A plan without marks still matches its box, so the image is written instead of falling back to
// whole boxes.
TEST(PreciseLrLayout, UnmarkedPlanWritesAHeaderWithZeroCounts) {
    LocalRefinementMask plan = corner_plan();
    plan.flags.assign(8, 0);
    testing::internal::CaptureStdout();
    auto layout = build_lr_layout(two_levels(), true, plan, LrSwitches{});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const auto& h = layout->lr->header;
    EXPECT_EQ(h[7], 0u);
    EXPECT_EQ(h[8], 0u);
    EXPECT_EQ(h[9], 0u);
    EXPECT_EQ(h[12], 0u);
    // Just the reserved slot 0 remains, as no brick is within reach of a marked cell.
    EXPECT_EQ(layout->lr->bricks->slot_brick, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(h[1], 2588u);
    // Equal to entry 1, because zero shell cells take no room before the ghost slots.
    EXPECT_EQ(h[3], 2588u);
}

TEST(PreciseLrLayout, DumpDirectoryGetsBricksFileAndDuplicateCheck) {
    const auto dir = std::filesystem::temp_directory_path() / "kestrum_lr_layout_dump";
    std::filesystem::create_directories(dir);
    LrSwitches sw;
    sw.dump_dir = dir.string();
    testing::internal::CaptureStdout();
    auto layout = build_lr_layout(two_levels(), true, corner_plan(), sw);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    std::ifstream file(dir / "bricks.txt");
    std::stringstream text;
    text << file.rdbuf();
    // The first line is the number of bricks per axis, followed by the slot-to-brick table
    // including the filler of slot 0, hence the two zeros.
    EXPECT_EQ(text.str(), "2 2 2\n0\n0\n1\n2\n3\n4\n5\n6\n7\n");
    EXPECT_NE(out.find("LR_DUPCHK list_s: 26 items, 0 dubbel\nLR_DUPCHK list_i: 1 items, 0 dubbel\n"
                       "LR_DUPCHK list_g: 56 items, 0 dubbel\n"),
              std::string::npos)
        << out;
    std::filesystem::remove_all(dir);
    // An unwritable dump directory is no reason to stop.
    sw.dump_dir = (dir / "missing" / "deeper").string();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(build_lr_layout(two_levels(), true, corner_plan(), sw).has_value());
    testing::internal::GetCapturedStdout();
}

// The plan names the box of level 1, which matched when that level was the finest. With a finer
// level 2 below it the plan is dropped, and no report may appear.
TEST(PreciseLrLayout, PlanForACoarserBoxPrintsNothing) {
    std::vector<PreciseLevelInput> levels = two_levels();
    levels.push_back(child({2, 2, 2}, {4, 4, 4}, 0, {8, 8, 8}));
    testing::internal::CaptureStdout();
    auto layout = build_lr_layout(levels, true, corner_plan(), LrSwitches{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->nesting, PreciseNesting::whole_boxes);
    EXPECT_FALSE(layout->lr.has_value());
}

TEST(PreciseLrLayout, RefusesAPlanWithTheWrongNumberOfMarks) {
    LocalRefinementMask plan = corner_plan();
    // The box itself still matches and has 8 cells, so 7 marks is an error and not a reason to
    // fall back to whole boxes.
    plan.flags.resize(7);
    auto layout = build_lr_layout(two_levels(), true, plan, LrSwitches{});
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), kLrPlanMarksMismatch);
}

// The limit depends on the layout: with an image 7 wheels pass and 8 are refused, while whole
// boxes, which have no header offset to hand over, accept 8.
TEST(PreciseLrLayout, EighthWheelTakesTheHeaderSlot) {
    testing::internal::CaptureStdout();
    auto lr = build_lr_layout(two_levels(), true, corner_plan(), LrSwitches{});
    testing::internal::GetCapturedStdout();
    auto dense = build_lr_layout(two_levels(), true, std::nullopt, LrSwitches{});
    ASSERT_TRUE(lr && dense);
    EXPECT_TRUE(check_lr_wheels(*lr, 7).has_value());
    ASSERT_FALSE(check_lr_wheels(*lr, 8).has_value());
    EXPECT_EQ(check_lr_wheels(*lr, 8).error(), kLrTooManyWheels);
    EXPECT_TRUE(check_lr_wheels(*dense, 8).has_value());
}

}  // namespace
}  // namespace kestrum
