// The CPU reference of the transfers when only marked parent cells are refined: where the
// saved shell populations go and which parent cell each ghost reads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/lattice_directions.hpp"
#include "precise/level_transfer_reference.hpp"

namespace kestrum {
namespace {

// Box (0, 3, 3)-(1, 4, 4) at the low x end of a 12 x 10 x 10 level; only box cell (0, 0, 0)
// is marked. Shell cells with s.x = 0 would lie at x = -1, outside the level.
NestedPairReference corner_pair() {
    const TransferBox box{{0, 3, 3}, {1, 4, 4}, 0};
    std::vector<std::uint8_t> marks(8, 0);
    marks[0] = 1;
    return nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                    std::vector<std::uint32_t>(216, 0u), marks);
}

// Saved direction q of shell cell number j: 1000·j + q.
void number_saved_values(NestedPairReference& pair) {
    for (std::size_t j = 0; j < pair.lr->list_s.size(); ++j) {
        for (int q = 0; q < 27; ++q) pair.mom[4 * (pair.lr_saved_base + 7 * j) + q] = 1000.0f * j + q;
    }
}

TEST(LevelTransferLrReference, GhostsReadTheirShellCellOrFallBack) {
    NestedPairReference pair = corner_pair();
    ASSERT_EQ(pair.lr->list_s.size(), 17u);
    number_saved_values(pair);
    // Shell numbers in scan order: slice s.z = 0 holds 0..5 for (1|2, 0..2); then (1, 0, 1) 6,
    // (2, 0, 1) 7, (2, 1, 1) 8 ((1, 1, 1) is covered).
    struct Case {
        const char* what;
        Cell3 ghost;
        int q;
        bool second_pass;
        float expected;
    };
    const Case cases[] = {
        {"own parent (0, -1, -1), shell 0", {1, 0, 0}, 5, false, 5.0f},
        {"own parent outside the level", {0, 1, 1}, 1, false, 0.0f},
        {"upstream (0, 0, -1), shell 2, not own shell 3", {3, 1, 0}, 1, true, 2001.0f},
        {"upstream covered: own parent, shell 8", {3, 1, 1}, 1, true, 8001.0f},
        {"upstream covered, own parent outside the level", {0, 1, 1}, 2, true, 0.0f},
    };
    for (const Case& c : cases) {
        ASSERT_NE(pair.lr->fine_codes[c.ghost[0] + 6 * (c.ghost[1] + 6 * c.ghost[2])], kLrFineActive) << c.what;
        EXPECT_EQ(reference_explode_value(pair, c.ghost, c.q, c.second_pass), c.expected) << c.what;
    }
}

TEST(LevelTransferLrReference, ExplodeWritesOnlyTheListedGhosts) {
    NestedPairReference pair = corner_pair();
    number_saved_values(pair);
    const Field4 untouched{9.0f, 9.0f, 9.0f, 9.0f};
    std::vector<Field4> fields(216, untouched);
    reference_explode(pair, false, &fields);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const bool ghost = pair.lr->fine_codes[k] != kLrFineActive && pair.lr->fine_codes[k] != kLrFineOff;
        EXPECT_EQ(fields[k] != untouched, ghost) << k;
    }
    // A ghost with no shell cell to read has zero mass and no velocity.
    EXPECT_EQ(fields[0 + 6 * (1 + 6 * 1)], (Field4{0.0f, 0.0f, 0.0f, 0.0f}));
    // Ghost (1, 0, 0) reads shell 0: rho = sum of q = 351.
    EXPECT_FLOAT_EQ(fields[1][3], 351.0f);
}

// Shell cells on the surface of the shell box are saved with the same values whole-box
// nesting saves for them; cells inside it (unmarked box cells) are saved too.
TEST(LevelTransferLrReference, SaveMatchesWholeBoxNestingOnTheShellSurface) {
    const TransferBox box{{4, 3, 3}, {5, 4, 4}, 0};
    std::vector<std::uint8_t> marks(8, 0);
    marks[7] = 1;  // box cell (1, 1, 1)
    NestedPairReference lr = nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                      std::vector<std::uint32_t>(216, 0u), marks);
    NestedPairReference dense = nested_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                      std::vector<std::uint32_t>(216, 0u));
    for (int z = 2; z < 8; ++z) {
        for (int y = 2; y < 8; ++y) {
            for (int x = 2; x < 8; ++x) {
                for (int q = 0; q < 27; ++q) {
                    const float v = 0.01f * static_cast<float>((x * 7 + y * 13 + z * 29 + q * 3) % 50);
                    lr.parent.set(0, q, {x, y, z}, v);
                    dense.parent.set(0, q, {x, y, z}, v);
                }
            }
        }
    }
    reference_save(lr, 0);
    reference_save(dense, 0);
    const Cell3 s{4, 4, 4};
    int inside = 0;
    for (std::size_t j = 0; j < lr.lr->list_s.size(); ++j) {
        const int k = static_cast<int>(lr.lr->list_s[j]);
        const Cell3 l{k % 4, k / 4 % 4, k / 16};
        const bool surface = l[0] == 0 || l[0] == 3 || l[1] == 0 || l[1] == 3 || l[2] == 0 || l[2] == 3;
        if (!surface) {
            ++inside;
            continue;
        }
        const std::uint32_t g = box_surface_index(l, s);
        for (int q = 0; q < 27; ++q) {
            EXPECT_EQ(lr.mom[4 * (lr.lr_saved_base + 7 * j) + q], dense.mom[4 * (dense.save_base + 7 * g) + q]) << j << " " << q;
        }
    }
    // The seven unmarked box cells are all next to the marked one.
    EXPECT_EQ(inside, 7);
    EXPECT_EQ(lr.lr->list_s.size(), 26u);
}

NestedPairReference middle_pair(std::initializer_list<int> marked) {
    const TransferBox box{{4, 3, 3}, {5, 4, 4}, 0};
    std::vector<std::uint8_t> marks(8, 0);
    for (const int k : marked) marks[k] = 1;
    return nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                    std::vector<std::uint32_t>(216, 0u), marks);
}

// Box cell (0, 0, 0) marked: active child cells 1..2 per axis, ghosts the rest of 0..3.
TEST(LevelTransferLrReference, CollectTakesPacketsOfActiveCellsOnly) {
    NestedPairReference pair = middle_pair({0});
    for (int z = 1; z <= 2; ++z) {
        for (int y = 1; y <= 2; ++y) {
            for (int x = 1; x <= 2; ++x) {
                for (int q = 0; q < 27; ++q) pair.child.set(1, q, {x, y, z}, 0.1f + 0.01f * q);
            }
        }
    }
    // Fine cells outside the refined part hold values that must never be collected.
    for (int q = 0; q < 27; ++q) pair.child.set(1, q, {4, 1, 1}, 0.9f);
    reference_collect(pair, true);
    const auto collected = [&](const Cell3& c, int q) {
        const std::uint32_t code = pair.lr->fine_codes[c[0] + 6 * (c[1] + 6 * c[2])];
        return pair.mom[4 * (pair.lr_slot_base + 14 * code + 7) + q];
    };
    struct Case {
        const char* what;
        Cell3 ghost;
        int q;
        bool from_active;
    };
    const Case cases[] = {
        {"+x from active (2, 1, 1)", {3, 1, 1}, 1, true},
        {"-x from off (4, 1, 1)", {3, 1, 1}, 2, false},
        {"(1, 1, 0) from ghost (2, 2, 3)", {3, 3, 3}, 7, false},
        {"(1, 1, 1) from active (2, 2, 2)", {3, 3, 3}, 19, true},
        {"rest direction", {3, 1, 1}, 0, false},
    };
    for (const Case& c : cases) {
        const float expected = c.from_active ? pair.child.get(1, c.q, {c.ghost[0] - D3q27Directions[c.q][0],
                                                                       c.ghost[1] - D3q27Directions[c.q][1],
                                                                       c.ghost[2] - D3q27Directions[c.q][2]})
                                             : 0.0f;
        EXPECT_EQ(collected(c.ghost, c.q), expected) << c.what;
        if (c.from_active) {
            EXPECT_NEAR(expected, 0.1f + 0.01f * c.q, 1e-3f) << c.what;
        }
    }
}

// Slot 7 of every ghost holds 0.25, slot 0 holds 0.5; parent words start at 0.5.
TEST(LevelTransferLrReference, RestrictionReadsListedGhostsOfCoveredCells) {
    struct Case {
        const char* what;
        std::initializer_list<int> marked;
        Cell3 cell;
        int q;
        float expected;
    };
    const Case cases[] = {
        // Into shell cell (5, 3, 3): ghosts x = 3 on the first sub-step and, upstream of the
        // off cells x = 4, ghosts x = 3 on the second: (4·0.25 + 4·0.5) / 8.
        {"covered towards an unmarked box cell", {0}, {4, 3, 3}, 1, 0.375f},
        // Into shell cell (3, 3, 3): ghosts x = 0 (x = -1 lies outside the grid), then g x = 0.
        {"covered towards a cell outside the box", {0}, {4, 3, 3}, 2, 0.375f},
        {"covered towards a covered cell", {0, 1}, {4, 3, 3}, 1, 0.5f},
        // (5, 3, 3) is unmarked; +y points at the shell cell (5, 4, 3).
        {"a shell cell inside the box is no restriction target", {0}, {5, 3, 3}, 3, 0.5f},
    };
    for (const Case& c : cases) {
        NestedPairReference pair = middle_pair(c.marked);
        for (std::size_t g = 0; g < pair.lr->list_g.size(); ++g) {
            for (int q = 0; q < 27; ++q) {
                pair.mom[4 * (pair.lr_slot_base + 14 * g + 7) + q] = 0.25f;
                pair.mom[4 * (pair.lr_slot_base + 14 * g) + q] = 0.5f;
            }
        }
        pair.parent.set(0, c.q, c.cell, 0.5f);
        reference_restrict(pair, 0);
        EXPECT_NEAR(pair.parent.get(0, c.q, c.cell), c.expected, 1e-3f) << c.what;
    }
}

// Box cell (0, 0, 0) marked. The macro region of the shell box carries the children's average
// for the covered cell and the parent's own field for the other box cells; off child cells
// show the value of their parent cell.
TEST(LevelTransferLrReference, GatherKeepAndFillShareTheMacroRegion) {
    NestedPairReference pair = middle_pair({0});
    std::vector<Field4> child(216, Field4{0.0f, 0.0f, 0.0f, 1.0f});
    // Children of the covered cell: rho 1 and 3, u_x 0.1 and 0.3 (four each).
    for (int o = 0; o < 8; ++o) {
        const Cell3 c{1 + (o & 1), 1 + ((o >> 1) & 1), 1 + ((o >> 2) & 1)};
        child[c[0] + 6 * (c[1] + 6 * c[2])] = (o & 1) ? Field4{0.3f, 0.0f, 0.0f, 3.0f} : Field4{0.1f, 0.0f, 0.0f, 1.0f};
    }
    std::vector<Field4> parent(1200, Field4{0.02f, 0.0f, 0.0f, 1.01f});
    parent[5 + 12 * (4 + 10 * 4)] = {0.05f, 0.01f, 0.0f, 0.99f};  // box cell (1, 1, 1)
    reference_gather(pair, child);
    reference_keep_parent_fields(pair, parent);
    const auto macro = [&](const Cell3& s) {
        const std::size_t at = 4 * (pair.macro_base + s[0] + 4 * (s[1] + 4 * s[2]));
        return Field4{pair.mom[at], pair.mom[at + 1], pair.mom[at + 2], pair.mom[at + 3]};
    };
    // Mass-weighted: (4·0.1·1 + 4·0.3·3) / 16 = 0.25; mean rho 2.
    const Field4 covered = macro({1, 1, 1});
    EXPECT_NEAR(covered[0], 0.25f, 1e-6f);
    EXPECT_NEAR(covered[3], 2.0f, 1e-6f);
    EXPECT_EQ(macro({2, 2, 2}), (Field4{0.05f, 0.01f, 0.0f, 0.99f}));
    EXPECT_EQ(macro({2, 1, 1}), (Field4{0.02f, 0.0f, 0.0f, 1.01f}));
    // The ring of the shell box around the box too: the off cells of the child's ghost layer
    // lie below it and would otherwise show no mass at all.
    EXPECT_EQ(macro({0, 0, 0}), (Field4{0.02f, 0.0f, 0.0f, 1.01f}));

    const Field4 untouched{7.0f, 7.0f, 7.0f, 7.0f};
    std::vector<Field4> shown(216, untouched);
    reference_fill(pair, shown);
    EXPECT_EQ(shown[4 + 6 * (4 + 6 * 4)], (Field4{0.05f, 0.01f, 0.0f, 0.99f}));  // off, parent (1, 1, 1)
    EXPECT_EQ(shown[4 + 6 * (1 + 6 * 1)], (Field4{0.02f, 0.0f, 0.0f, 1.01f}));  // off, parent (1, 0, 0)
    EXPECT_EQ(shown[1 + 6 * (1 + 6 * 1)], untouched);                              // active
    EXPECT_EQ(shown[0], untouched);                                                // ghost
}

// The plan removes the source search, not the result: every ghost, direction and pass reads
// the value the direct form computes, for a wall floor in motion and a slip floor.
TEST(LevelTransferLrReference, ExplodePlanGivesTheDirectValues) {
    const TransferBox box{{4, 0, 3}, {5, 1, 4}, 1};
    std::vector<std::uint8_t> marks(8, 0);
    marks[0] = 1;
    marks[7] = 1;
    for (const float floor_code : {1.0f, 3.0f}) {
        NestedPairReference pair = nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                            std::vector<std::uint32_t>(180, 0u), marks);
        pair.floor_code = floor_code;
        pair.floor_speed = 0.05f;
        number_saved_values(pair);
        const std::vector<std::uint32_t> plan = reference_explode_plan(pair);
        const std::size_t ng = pair.lr->list_g.size();
        ASSERT_EQ(plan.size(), 56 * ng);
        int bounced = 0;
        for (std::size_t j = 0; j < ng; ++j) {
            const std::uint32_t g = pair.lr->list_g[j];
            const Cell3 c{static_cast<int>(g % 6), static_cast<int>(g / 6 % 5), static_cast<int>(g / 30)};
            EXPECT_EQ(plan[55 * ng + j], 0x40000000u | g);
            EXPECT_EQ(plan[j], 0x40000000u | pair.child.word_element(c, 0));
            for (int pass = 0; pass < 2; ++pass) {
                for (int q = 0; q < 27; ++q) {
                    const std::uint32_t entry = plan[(1 + 27 * pass + q) * ng + j];
                    ASSERT_EQ(entry & 0xC0000000u, 0x40000000u);
                    bounced += (entry >> 29) & 1u;
                    EXPECT_EQ(reference_planned_explode_value(pair, entry, q),
                              reference_explode_value(pair, c, q, pass == 1))
                        << "floor " << floor_code << " ghost " << j << " q " << q << " pass " << pass;
                }
            }
        }
        // Only a wall floor bounces, and only second-pass directions arriving from below.
        if (floor_code < 1.5f) {
            EXPECT_GT(bounced, 0);
        } else {
            EXPECT_EQ(bounced, 0);
        }
    }
}

// Every collected value, read through the plan, is what the direct collect stores; cells that
// send nothing have entry 0.
TEST(LevelTransferLrReference, CollectPlanGivesTheDirectValues) {
    const TransferBox box{{4, 0, 0}, {5, 1, 1}, 3};  // on the floor and the symmetry plane
    std::vector<std::uint8_t> marks(8, 0);
    marks[0] = 1;
    marks[3] = 1;
    NestedPairReference pair = nested_lr_pair_reference({12, 10, 10}, std::vector<std::uint32_t>(1200, 0u), box,
                                                        std::vector<std::uint32_t>(150, 0u), marks);
    pair.floor_code = 3.0f;
    for (int z = 0; z < 5; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 6; ++x) {
                for (int q = 0; q < 27; ++q) {
                    pair.child.set(1, q, {x, y, z}, 0.02f * static_cast<float>((x + 2 * y + 3 * z + q) % 9));
                }
            }
        }
    }
    reference_collect(pair, true);
    const std::vector<std::uint32_t> plan = reference_collect_plan(pair);
    const std::size_t ng = pair.lr->list_g.size();
    ASSERT_EQ(plan.size(), 26 * ng);
    int empty = 0;
    for (std::size_t j = 0; j < ng; ++j) {
        for (int q = 1; q < 27; ++q) {
            const std::uint32_t entry = plan[26 * j + q - 1];
            empty += entry == 0 ? 1 : 0;
            EXPECT_EQ(reference_planned_collect_value(pair, 1, entry, q),
                      pair.mom[4 * (pair.lr_slot_base + 14 * j + 7) + q])
                << "ghost " << j << " q " << q;
        }
    }
    EXPECT_GT(empty, 0);
}

}  // namespace
}  // namespace kestrum
