// The flat lists of a locally refined pair, against the CPU transfer reference that searches
// the grids: a restricted word summed from the listed sources equals the reference's
// restriction, and the fill and gather lists name the cells the reference visits.
#include "precise/precise_lr_brick_plans.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <regex>

#include "precise/level_transfer_reference.hpp"
#include "precise/precise_lr_layout.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "precise/precise_wall_tables.hpp"

namespace kestrum {
namespace {

// The 1200 cells of this grid are also the length of the parent mask in make_pair, so the two have
// to change together.
constexpr Cell3 kParent{12, 10, 10};

// One pair of levels to build. Box indices run x first over the box, and child indices run x first
// over the child grid, whose dims make_pair derives from the box.
struct PairCase {
    const char* what;
    TransferBox box;
    std::vector<int> marked;  // box-linear indices
    float floor_code;
    std::vector<int> solid_children;  // linear child indices
};

// Both corners belong to the box, hence the + 1: from 4 to 6 are three cells.
Cell3 box_size(const TransferBox& b) {
    return {b.hi[0] - b.lo[0] + 1, b.hi[1] - b.lo[1] + 1, b.hi[2] - b.lo[2] + 1};
}

// Builds the reference pair of a case with a parent that has no masked cell. The floor code is not
// an argument of the builder, so it is set on the finished pair, from where inputs_of passes it
// on.
NestedPairReference make_pair(const PairCase& c) {
    const Cell3 n = box_size(c.box);
    // Two child cells per box cell plus one outer cell on each side. Where the box touches the
    // floor (bit 0, y) or the symmetry plane (bit 1, z) the outer layer on that side is left out:
    // a 3 x 3 x 3 box gives 8 x 8 x 8, a 2 x 2 x 2 floor box gives 6 x 5 x 6.
    const Cell3 d{2 * n[0] + 2, 2 * n[1] + 2 - int(c.box.touch & 1u), 2 * n[2] + 2 - int((c.box.touch >> 1) & 1u)};
    std::vector<std::uint8_t> marks(std::size_t(n[0] * n[1] * n[2]), 0);
    for (const int m : c.marked) marks[std::size_t(m)] = 1;
    std::vector<std::uint32_t> child_mask(std::size_t(d[0] * d[1] * d[2]), 0u);
    for (const int s : c.solid_children) child_mask[std::size_t(s)] = 1u;
    NestedPairReference pair = nested_lr_pair_reference(kParent, std::vector<std::uint32_t>(1200, 0u), c.box,
                                                        child_mask, marks);
    pair.floor_code = c.floor_code;
    return pair;
}

// The inputs refer to data inside the pair, so the pair must outlive them, and pair.lr must hold a
// value. The null bricks pointer selects dense storage; a test of brick storage sets it
// afterwards.
LrBrickPlanInputs inputs_of(const NestedPairReference& pair) {
    const auto dims = [](const Cell3& c) {
        return LrDims{std::uint64_t(c[0]), std::uint64_t(c[1]), std::uint64_t(c[2])};
    };
    return {&*pair.lr,
            nullptr,
            {pair.box.lo, pair.box.hi},
            pair.box.touch,
            dims(pair.parent_dims),
            dims(pair.child_dims),
            pair.parent_mask,
            pair.child_mask,
            pair.floor_code};
}

// A refused build is recorded as a failure and empty plans are returned, so a caller has to check
// its counts before it indexes the lists.
LrBrickPlans plans_of(const NestedPairReference& pair, LrBrickPlanSwitches sw = {}) {
    auto plans = build_lr_brick_plans(inputs_of(pair), sw);
    EXPECT_TRUE(plans.has_value()) << (plans ? "" : plans.error());
    return plans ? *plans : LrBrickPlans{};
}

// A restricted value as the planned kernel sums it: the listed halves of the child's copies.
float planned_value(const NestedPairReference& pair, const LrBrickPlans& plans, std::size_t target, int q) {
    // Word 0 of an entry is the target word, and word 1 + q holds the end of direction q's sources
    // with a flag in the top bit. The start of q is the end of q - 1, so this works for q of 1 and
    // up only: for q = 0 the start would be read from the target word.
    const std::uint32_t* entry = &plans.restrict_plan[kLrPlanWordsPerTarget * target];
    float sum = 0.0f;
    for (std::uint32_t x = entry[q] & 0x7FFFFFFFu; x < (entry[1 + q] & 0x7FFFFFFFu); ++x) {
        const std::uint32_t v = plans.sources[x];
        EXPECT_NE(v & kLrPlanEntry, 0u);
        // A source packs its flags above a 28-bit word index: one flag picks the child's copy,
        // another the upper or lower 16 bits of the word.
        const std::uint32_t word = pair.child.copy((v & kLrSourceCopyB) ? 1 : 0)[v & 0x0FFFFFFFu];
        sum += ab_decode(q, std::uint16_t((v & kLrSourceHigh) ? word >> 16 : word & 0xFFFFu));
    }
    // The divisor stays 8 however many sources are listed.
    return sum / 8.0f;
}

// Several tests pick a case by its position (0, 3 and 4), so new cases belong at the end. The
// solid cells of the last case are (7, 7, 2) and (4, 3, 3) of its 8 x 8 x 8 child grid.
const PairCase kCases[] = {
    {"middle box, two cells", {{4, 3, 3}, {6, 5, 5}, 0}, {0, 1, 13}, 0.0f, {}},
    {"floor mirrored (stationary floor)", {{4, 0, 3}, {5, 1, 4}, 1}, {0, 3}, 3.0f, {}},
    {"floor as a wall (no-slip code 1)", {{4, 0, 3}, {5, 1, 4}, 1}, {0, 3}, 1.0f, {}},
    {"symmetry plane", {{4, 3, 0}, {5, 4, 1}, 2}, {0, 2}, 0.0f, {}},
    {"solid fine cells", {{4, 3, 3}, {6, 5, 5}, 0}, {0, 1, 13}, 0.0f, {7 + 8 * (7 + 8 * 2), 4 + 8 * (3 + 8 * 3)}},
};

TEST(PreciseLrBrickPlans, PlannedRestrictionEqualsTheSearchedRestriction) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits(0, 0xFFFFFFFFu);
    for (const PairCase& c : kCases) {
        NestedPairReference pair = make_pair(c);
        for (int copy = 0; copy < 2; ++copy) {
            // The mask keeps the low 12 bits of each 16-bit half, since one word stores the values
            // of two directions. The fixed seed makes every run use the same words.
            for (auto& w : pair.child.copy(copy)) w = bits(rng) & 0x0FFF0FFFu;  // modest deviations
        }
        const LrBrickPlans plans = plans_of(pair);
        ASSERT_GT(plans.targets, 0u) << c.what;
        reference_collect(pair, true);
        reference_collect(pair, false);
        reference_restrict(pair, 0);
        // The target word is the covered cell's word of pair 0 in the parent's layout.
        std::map<std::uint32_t, Cell3> cell_of_word;
        const Cell3 n = box_size(c.box);
        for (const std::uint32_t i : pair.lr->list_i) {
            // Undoes the x-first numbering of the box: with n = 3, index 13 gives 13 % 3 = 1, 13 /
            // 3 % 3 = 1 and 13 / 9 = 1. With the corner (4, 3, 3) added that is parent cell (5, 4,
            // 4).
            const Cell3 l{int(i % n[0]), int(i / n[0] % n[1]), int(i / (n[0] * n[1]))};
            const Cell3 cell{c.box.lo[0] + l[0], c.box.lo[1] + l[1], c.box.lo[2] + l[2]};
            cell_of_word[pair.parent.word_element(cell, 0)] = cell;
        }
        std::size_t restricted = 0;
        for (std::size_t t = 0; t < plans.targets; ++t) {
            // The plan stores only the target's word, so this map leads back to the cell. A word
            // that is not in it would mean a target outside the covered cells.
            const auto found = cell_of_word.find(plans.restrict_plan[kLrPlanWordsPerTarget * t]);
            ASSERT_NE(found, cell_of_word.end()) << c.what;
            for (int q = 1; q < 27; ++q) {
                // Directions without the flag get nothing from the child and are skipped; the
                // counter below makes sure that not all of them were.
                if ((plans.restrict_plan[kLrPlanWordsPerTarget * t + 1 + q] & kLrRestricted) == 0) continue;
                ++restricted;
                const float expected = pair.parent.get(0, q, found->second);
                // The planned sum goes through the 16-bit encoding and back before it is compared,
                // so that storage rounding is part of both sides; the tolerance takes up what is
                // left.
                EXPECT_NEAR(ab_decode(q, ab_bits(q, planned_value(pair, plans, t, q))), expected, 2e-4f)
                    << c.what << " q " << q;
            }
        }
        EXPECT_GT(restricted, 0u) << c.what;
    }
}

// Box cell (1, 1, 1) of a fully marked 3 x 3 x 3 box sees only covered cells: 26 targets.
TEST(PreciseLrBrickPlans, ACellSurroundedByCoveredCellsIsNoTarget) {
    std::vector<int> all(27);
    for (int k = 0; k < 27; ++k) all[std::size_t(k)] = k;
    const NestedPairReference pair = make_pair({"full box", {{4, 3, 3}, {6, 5, 5}, 0}, all, 0.0f, {}});
    const LrBrickPlans plans = plans_of(pair);
    EXPECT_EQ(plans.targets, 26u);
    // Box cell (1, 1, 1) counted from the corner (4, 3, 3).
    const std::uint32_t centre = pair.parent.word_element({5, 4, 4}, 0);
    for (std::size_t t = 0; t < plans.targets; ++t) EXPECT_NE(plans.restrict_plan[28 * t], centre);
}

// Direction (1, -1, 0) of covered cell (4, 0, 3) points below the floor: mirrored, it is the
// unmarked shell cell (5, 0, 3); with the floor as a wall it lies outside the level.
TEST(PreciseLrBrickPlans, FloorCodeDecidesWhetherADirectionBelowTheFloorIsRestricted) {
    int q_down = 0;
    for (int q = 0; q < 27; ++q) {
        if (D3q27Directions[std::size_t(q)] == std::array<int, 3>{1, -1, 0}) q_down = q;
    }
    // Code 3 mirrors the floor and code 1 makes it a wall, with 1.5 as the dividing value in the
    // check. The cell is a target under both codes, because its sideways neighbours are unmarked
    // either way; only the flag of the one direction changes.
    for (const float code : {3.0f, 1.0f}) {
        const NestedPairReference pair = make_pair({"floor", {{4, 0, 3}, {5, 1, 4}, 1}, {0}, code, {}});
        const LrBrickPlans plans = plans_of(pair);
        ASSERT_EQ(plans.targets, 1u);
        const bool restricted = (plans.restrict_plan[1 + std::size_t(q_down)] & kLrRestricted) != 0;
        EXPECT_EQ(restricted, code > 1.5f) << code;
    }
}

// Returns -1 for a vector that is not in the set. The callers use the result as an index without a
// check, so they must pass components of -1, 0 or 1 only.
int direction_of(const std::array<int, 3>& e) {
    for (int q = 0; q < 27; ++q) {
        if (D3q27Directions[std::size_t(q)] == e) return q;
    }
    return -1;
}

// Covered cell (4, 3, 0) on the symmetry plane: towards (-1, 0, -1) it sees (3, 3, -1), the
// mirror of shell cell (3, 3, 0), so the direction is restricted, from packets of that
// direction and of its mirror (-1, 0, 1); towards (0, 0, -1) it sees its own mirror, a covered
// cell, and nothing is restricted.
TEST(PreciseLrBrickPlans, DirectionAcrossTheSymmetryPlaneIsRestrictedFromMirroredSources) {
    const NestedPairReference pair = make_pair(kCases[3]);
    const LrBrickPlans plans = plans_of(pair);
    const std::uint32_t cell_word = pair.parent.word_element({4, 3, 0}, 0);
    // Finds the entry of this cell by its target word. The search stops at plans.targets when
    // there is none, which the next check catches before the entry is read.
    std::size_t t = 0;
    while (t < plans.targets && plans.restrict_plan[kLrPlanWordsPerTarget * t] != cell_word) ++t;
    ASSERT_LT(t, plans.targets);
    const std::uint32_t* entry = &plans.restrict_plan[kLrPlanWordsPerTarget * t];
    const int across = direction_of({-1, 0, -1}), mirrored = direction_of({-1, 0, 1}), down = direction_of({0, 0, -1});
    EXPECT_EQ(entry[1 + down] & kLrRestricted, 0u);
    ASSERT_NE(entry[1 + across] & kLrRestricted, 0u);
    std::map<int, int> sources_of;
    for (std::uint32_t x = entry[across] & ~kLrRestricted; x < (entry[1 + across] & ~kLrRestricted); ++x) {
        const std::uint32_t v = plans.sources[x];
        // Dense words: (brick * 14 + pair) * 64 + lane.
        const int q = int((v & 0x0FFFFFFFu) / 64 % 14) * 2 + ((v & kLrSourceHigh) ? 1 : 0);
        ++sources_of[q];
    }
    EXPECT_GT(sources_of[across], 0);
    EXPECT_GT(sources_of[mirrored], 0);
    // Reading the map above would have inserted a missing direction with count 0 and failed there,
    // so a size of 2 here means that no third direction feeds the sum.
    EXPECT_EQ(sources_of.size(), 2u);
}

TEST(PreciseLrBrickPlans, MirrorDirectionFlipsOneAxis) {
    for (int q = 0; q < 27; ++q) {
        const auto& e = D3q27Directions[std::size_t(q)];
        // The -1 in the sign vector names the axis that is flipped: z for the symmetry plane here,
        // y for the floor below.
        const auto& m = D3q27Directions[std::size_t(lr_mirror_direction(q, {1, 1, -1}))];
        EXPECT_EQ(m, (std::array<int, 3>{e[0], e[1], -e[2]})) << q;
        const auto& f = D3q27Directions[std::size_t(lr_mirror_direction(q, {1, -1, 1}))];
        EXPECT_EQ(f, (std::array<int, 3>{e[0], -e[1], e[2]})) << q;
    }
}

TEST(PreciseLrBrickPlans, NeedMasksCoverTheFloorRowAndOnlyLiveNeighbours) {
    const NestedPairReference pair = make_pair({"floor", {{4, 0, 3}, {5, 1, 4}, 1}, {0}, 3.0f, {}});
    const LrBrickPlans plans = plans_of(pair);
    ASSERT_EQ(plans.need.size(), pair.lr->list_g.size());
    const Cell3 d = pair.child_dims;
    bool partial = false;
    for (std::size_t j = 0; j < plans.need.size(); ++j) {
        const std::uint32_t g = pair.lr->list_g[j];
        // The row of a ghost from its linear index. On this 6 x 5 x 6 grid, index 40 gives 40 / 6
        // = 6 and 6 % 5 = 1, so y = 1.
        const int y = int(g / std::uint32_t(d[0]) % std::uint32_t(d[1]));
        if (y == 0) {
            EXPECT_EQ(plans.need[j], kLrAllWords) << j;
        } else {
            // At least one ghost above the floor must need fewer than all words; otherwise masks
            // that are simply full would pass this test too.
            partial = partial || plans.need[j] != kLrAllWords;
        }
        EXPECT_NE(plans.need[j], 0u) << "every ghost borders a live cell";
    }
    EXPECT_TRUE(partial);
    // The first switch turns the need masks off, and the list then stays empty instead of being
    // filled with full masks.
    const LrBrickPlans none = plans_of(pair, {false, true, false, false, 128});
    EXPECT_TRUE(none.need.empty());
}

// Fill: every off cell whose parent lies in the shell box, with that parent's shell index.
// Gather: per covered cell its shell index and its eight children, solid ones marked.
TEST(PreciseLrBrickPlans, FillAndGatherListTheReferencesCells) {
    const PairCase& c = kCases[4];
    const NestedPairReference pair = make_pair(c);
    const LrBrickPlans plans = plans_of(pair);
    const Cell3 d = pair.child_dims;
    std::size_t off = 0;
    // Counts the off cells directly from the fine codes, which gives the expected length of the
    // fill list.
    for (const std::uint32_t code : pair.lr->fine_codes) off += code == kLrFineOff ? 1 : 0;
    // Every off cell of this box has its parent inside the shell box.
    EXPECT_EQ(plans.fill_count(), off);
    for (std::size_t t = 0; t < plans.fill_count(); ++t) {
        const std::uint32_t i = plans.fill[2 * t];
        EXPECT_EQ(pair.lr->fine_codes[i], kLrFineOff);
        const Cell3 f{int(i % std::uint32_t(d[0])), int(i / std::uint32_t(d[0]) % std::uint32_t(d[1])),
                      int(i / std::uint32_t(d[0] * d[1]))};
        // The halving is written with f + 1 because integer division rounds towards zero: for f =
        // 0, (f - 1) / 2 would give 0 instead of -1. This way f = 0 lands in shell layer 0 and f =
        // 7 in layer 4.
        const Cell3 s{(f[0] + 1) / 2, (f[1] + 1) / 2, (f[2] + 1) / 2};  // floor((f - 1) / 2) + 1
        // The shell box is the 3 x 3 x 3 box with one more layer on each side, hence the stride of
        // 5.
        EXPECT_EQ(plans.fill[2 * t + 1], std::uint32_t(s[0] + 5 * (s[1] + 5 * s[2]))) << i;
        if (t > 0) {
            // Strictly ascending child indices also rule out that a cell is filled twice.
            EXPECT_LT(plans.fill[2 * t - 2], i);
        }
    }
    ASSERT_EQ(plans.gather_count(), c.marked.size());
    // Box cell 13 = (1, 1, 1): shell index (2, 2, 2), children (3..4, 3..4, 3..4).
    const std::uint32_t* g = &plans.gather[9 * 2];
    // Nine words per covered cell, and cell 13 is the third one marked, so its entry starts at
    // word 18. The shell shifts the box cell by one on each axis: 2 + 5 * (2 + 5 * 2) = 62.
    EXPECT_EQ(g[0], std::uint32_t(2 + 5 * (2 + 5 * 2)));
    // The children follow the shell index with x fastest: slot 0 is (3, 3, 3), slot 1 is (4, 3, 3)
    // and slot 7 is (4, 4, 4). For a solid child the marker takes the place of its index.
    EXPECT_EQ(g[1 + 1 + 0 + 4 * 0], kLrSolidChild);  // (4, 3, 3) is solid
    EXPECT_EQ(g[1 + 0], std::uint32_t(3 + 8 * (3 + 8 * 3)));
    EXPECT_EQ(g[1 + 7], std::uint32_t(4 + 8 * (4 + 8 * 4)));
}

TEST(PreciseLrBrickPlans, BulkListTakesInteriorLiveFluidCellsAscending) {
    const NestedPairReference pair = make_pair(kCases[4]);
    const LrBrickPlans plans = plans_of(pair);
    const Cell3 d = pair.child_dims;
    std::vector<std::uint32_t> expected;
    // Leaves out the outermost layer on every side. With x innermost the expected indices come out
    // ascending, so the comparison checks the order of the list as well as its content.
    for (int z = 1; z < d[2] - 1; ++z)
        for (int y = 1; y < d[1] - 1; ++y)
            for (int x = 1; x < d[0] - 1; ++x) {
                const auto i = std::uint32_t(x + d[0] * (y + d[1] * z));
                if (pair.lr->fine_codes[i] == kLrFineActive && pair.child_mask[i] == 0) expected.push_back(i);
            }
    EXPECT_EQ(plans.bulk, expected);
    EXPECT_TRUE(plans.fuse.empty()) << "no fuse list unless asked";
    const LrBrickPlans fused = plans_of(pair, {true, true, true, false, 4});
    ASSERT_FALSE(fused.fuse.empty());
    // Chunks of 4 cells, rounded up: a list of 23 cells would make (23 + 3) / 4 = 6 chunks, the
    // last one not full.
    EXPECT_EQ(fused.bulk_chunks, (expected.size() + 3) / 4);
    EXPECT_EQ(fused.wall_chunks, 0u);
    // The fuse list starts with the number of bulk chunks, followed by the chunk numbers in rising
    // order from 0.
    EXPECT_EQ(fused.fuse[0], fused.bulk_chunks);
    for (std::uint32_t k = 0; k < fused.bulk_chunks; ++k) EXPECT_EQ(fused.fuse[1 + k], k);
    EXPECT_TRUE(plans_of(pair, {true, false, true, false, 4}).fuse.empty()) << "no bulk list, no fuse list";
}

TEST(PreciseLrBrickPlans, RegionHeaderPointsAtItsPieces) {
    const NestedPairReference pair = make_pair(kCases[0]);
    const LrBrickPlans plans = plans_of(pair);
    const std::uint64_t at = 1000;
    const auto region = lr_brick_plan_region(plans, at);
    ASSERT_TRUE(region.has_value());
    const auto& w = *region;
    // Header entries are absolute positions in a larger buffer, so the start of the region has to
    // be taken off before they index this copy.
    const auto word = [&](std::uint32_t absolute) { return w[absolute - at]; };
    // The header takes 12 words, so the first piece starts right behind it, here at 1012.
    EXPECT_EQ(w[0], at + 12);
    EXPECT_EQ(w[3], plans.targets);
    EXPECT_EQ(word(w[0]), plans.restrict_plan[0]);
    EXPECT_EQ(word(w[1]), plans.sources[0]);
    EXPECT_EQ(word(w[2]), kLrPlanEntry);
    // The piece at w[2] has 28 words per target, like the restriction plan, and the fill list
    // starts directly after it.
    EXPECT_EQ(w[4], w[2] + 28 * plans.targets);
    EXPECT_EQ(w[5], plans.fill_count());
    EXPECT_EQ(word(w[6]), plans.gather[0]);
    EXPECT_EQ(word(w[8]), plans.need[0]);
    EXPECT_EQ(word(w[9]), plans.bulk[0]);
    EXPECT_EQ(w[10], plans.bulk.size());
    EXPECT_EQ(w[11], 0u);
    // The bulk list is the last piece of these plans, so its end is the end of the region.
    EXPECT_EQ(w.size(), std::size_t(w[9] - at + plans.bulk.size()));
}

TEST(PreciseLrBrickPlans, ChildLevelOfOtherDimsOrAShortMaskIsRefused) {
    const NestedPairReference pair = make_pair(kCases[0]);
    LrBrickPlanInputs in = inputs_of(pair);
    // One cell too many along x is enough for the refusal. The inputs are rebuilt before the
    // second half, so that each half has a single mismatch and the error can be told apart.
    in.child_level[0] += 1;
    const auto plans = build_lr_brick_plans(in, {});
    ASSERT_FALSE(plans.has_value());
    EXPECT_EQ(plans.error(), kLrBrickKidDims);
    in = inputs_of(pair);
    // Shortens only the view in the inputs; the mask of the pair keeps its length.
    in.child_mask = in.child_mask.first(in.child_mask.size() - 1);
    const auto short_mask = build_lr_brick_plans(in, {});
    ASSERT_FALSE(short_mask.has_value());
    EXPECT_EQ(short_mask.error(), kPreciseGeometryMismatch);
}

// The layout refuses a locally refined level of other dims with the brick plans' message.
TEST(PreciseLrBrickPlans, LayoutRefusesAChildOfOtherDims) {
    PreciseLevelInput coarse;
    coarse.dims = {12, 10, 10};
    PreciseLevelInput child;
    child.has_parent_box = 1;
    child.parent_box = {{4, 3, 3}, {5, 4, 4}};
    // A box of 2 x 2 x 2 cells needs a child of 6 x 6 x 6, so the 7 along z is the only mismatch.
    // The eight flags below cover the whole box.
    child.dims = {6, 6, 7};
    LocalRefinementMask plan;
    plan.lo = child.parent_box.lo;
    plan.hi = child.parent_box.hi;
    plan.flags.assign(8, 1);
    LrSwitches sw;
    sw.brick_plans = true;
    const auto layout = build_lr_layout(std::vector<PreciseLevelInput>{coarse, child}, true, plan, sw);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error(), kLrBrickKidDims);
}

// Dense storage with brick plans: the ghosts keep the classification's scan order and the
// lists name linear child indices.
TEST(PreciseLrBrickPlans, DenseStorageKeepsTheScanOrderAndLinearIndices) {
    const auto parent = test::empty_precise_level({12, 10, 10});
    auto kid = test::empty_precise_level({8, 8, 8});
    kid->input.has_parent_box = 1;
    kid->input.parent_box = {{4, 3, 3}, {6, 5, 5}};
    LocalRefinementMask plan;
    plan.lo = kid->input.parent_box.lo;
    plan.hi = kid->input.parent_box.hi;
    plan.flags.assign(27, 0);
    // Covers box cells (0, 0, 0) and (1, 1, 1), which the checks on the gather and bulk lists rely
    // on.
    plan.flags[0] = plan.flags[13] = 1;
    LrSwitches sw;
    sw.sparse = false;
    sw.brick_plans = true;
    // GoogleTest allows one capture of stdout at a time, so it is ended before the first assertion
    // that could leave the test early. What was printed is thrown away.
    testing::internal::CaptureStdout();
    const auto layout =
        build_lr_layout(std::vector<PreciseLevelInput>{parent->input, kid->input}, true, plan, sw);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const PreciseLrImage& image = *layout->lr;
    ASSERT_FALSE(image.bricks.has_value());
    ASSERT_TRUE(image.plans.has_value());
    // A second classification of the same box and flags, made without the layout, gives the scan
    // order to compare with.
    const LrClassification scanned = classify_lr(kid->input.parent_box, 0, {12, 10, 10}, plan.flags);
    EXPECT_EQ(image.classes.list_g, scanned.list_g);
    EXPECT_TRUE(std::is_sorted(image.classes.list_g.begin(), image.classes.list_g.end()));
    const auto linear = [](int x, int y, int z) { return std::uint32_t(x + 8 * (y + 8 * z)); };
    // Box cell 13 = (1, 1, 1), the second covered cell: children (3..4, 3..4, 3..4).
    ASSERT_EQ(image.plans->gather_count(), 2u);
    // The second entry starts at word 9: its word 1 is the first child and its word 8 the last.
    EXPECT_EQ(image.plans->gather[9 + 1], linear(3, 3, 3));
    EXPECT_EQ(image.plans->gather[9 + 8], linear(4, 4, 4));
    // Bulk cells of box cell 0 = (0, 0, 0): children (1..2, 1..2, 1..2), first in the list.
    ASSERT_FALSE(image.plans->bulk.empty());
    // linear(1, 1, 1) is 1 + 8 * (1 + 8) = 73.
    EXPECT_EQ(image.plans->bulk.front(), linear(1, 1, 1));
    EXPECT_NE(std::find(image.plans->bulk.begin(), image.plans->bulk.end(), linear(4, 4, 4)), image.plans->bulk.end());
}

// The explode statistics of a floor box in brick storage: every ghost of the row y = 0 counts
// all fourteen words as needed, the others the words of their need masks.
TEST(PreciseLrBrickPlans, ExplodeStatisticsCountTheFloorRowWhole) {
    const NestedPairReference pair = make_pair({"floor", {{4, 0, 3}, {5, 1, 4}, 1}, {0, 3}, 3.0f, {}});
    // Works on a copy, because the sort below reorders the ghosts and their codes and the pair has
    // to keep its own.
    LrClassification classes = *pair.lr;
    const LrBricks bricks = lr_bricks(classes);
    ASSERT_TRUE(lr_sort_ghosts_by_brick(classes, bricks).has_value());
    LrBrickPlanInputs in = inputs_of(pair);
    // Both pointers refer to locals that were sorted beforehand, so the need masks come out in the
    // sorted ghost order and need[j] belongs to list_g[j] in the loop below.
    in.classes = &classes;
    in.bricks = &bricks;
    LrBrickPlanSwitches sw;
    sw.explode_diag = true;
    testing::internal::CaptureStdout();
    const auto plans = build_lr_brick_plans(in, sw);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plans.has_value()) << plans.error();
    const Cell3 d = pair.child_dims;
    std::uint64_t floor_ghosts = 0, needed = 0;
    for (std::size_t j = 0; j < classes.list_g.size(); ++j) {
        const bool floor = classes.list_g[j] / std::uint32_t(d[0]) % std::uint32_t(d[1]) == 0;
        floor_ghosts += floor ? 1 : 0;
        // A ghost above the floor counts one word per bit set in its mask, so a mask with five
        // bits adds 5 where a floor ghost adds 14.
        needed += floor ? 14 : std::uint64_t(std::popcount(plans->need[j]));
    }
    ASSERT_GT(floor_ghosts, 0u);
    std::smatch m;
    // The matches point into the printed string, which is why it is kept in a variable. The
    // pattern repeats the printed wording, so a change to that line has to be made here too.
    ASSERT_TRUE(std::regex_search(printed, m,
                                  std::regex("EXB_DIAG: (\\d+) spookcellen \\((\\d+) op de vloer\\); woorden (\\d+) "
                                             "in \\d+ sectoren \\([0-9.]+ woord/sector\\); nodig (\\d+) woorden")))
        << printed;
    EXPECT_EQ(std::stoull(m[1].str()), classes.list_g.size());
    EXPECT_EQ(std::stoull(m[2].str()), floor_ghosts);
    // The total is fourteen words for each ghost, needed or not.
    EXPECT_EQ(std::stoull(m[3].str()), 14 * classes.list_g.size());
    EXPECT_EQ(std::stoull(m[4].str()), needed);
}

// Sparse storage orders the ghosts by physical index and renumbers their fine codes; each
// ghost keeps its cell.
TEST(PreciseLrBrickPlans, GhostsSortedByPhysicalIndexKeepTheirCells) {
    const NestedPairReference pair = make_pair(kCases[0]);
    LrClassification classes = *pair.lr;
    const LrBricks bricks = lr_bricks(classes);
    ASSERT_TRUE(lr_sort_ghosts_by_brick(classes, bricks).has_value());
    std::vector<std::uint32_t> before = pair.lr->list_g, after = classes.list_g;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Equal once both are sorted: the reordering neither loses nor repeats a ghost.
    EXPECT_EQ(before, after);
    std::uint32_t last = 0;
    for (std::size_t j = 0; j < classes.list_g.size(); ++j) {
        const std::uint32_t phys = *lr_phys_index(bricks, classes.child, classes.list_g[j]);
        EXPECT_LE(last, phys);
        last = phys;
        // The fine code of a ghost is its position in list_g, so codes left as they were before
        // the sort would point at other ghosts.
        EXPECT_EQ(classes.fine_codes[classes.list_g[j]], j);
    }
}

}  // namespace
}  // namespace kestrum
