/*
 * Checks the CPU reference for the exchange between a parent grid and a child grid of twice the
 * resolution inside a box. A cycle saves the parent's state, then twice fills the child's halo
 * from it and collects from the child after its own step, averages the child's fields and writes
 * the result back into the box. The reference object carries the data between these calls, and its
 * stage enforces their order. The caller advances the child's parity between filling and
 * collecting. Uniform flow shows that nothing is altered, while textured populations show where
 * each value came from.
 */
#include "amr/fast_refinement.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/fatal_error.hpp"

namespace kestrum {
namespace {

using Dirs = D3q19Directions;
using Cell = FastRefinementCell;

// A flag of 1 puts the box on the lower y or z face of the parent: its corner moves to 0 and the
// child has no halo layer there. Four box cells give 2 · 4 + 2 = 10 child cells, or 9 with the
// flag set.
FastRefinementLayout layout_with(std::uint8_t y_flag, std::uint8_t z_flag) {
    FastRefinementLayout l;
    l.parent_dims = {10, 9, 9};
    l.box_lo = {3, y_flag ? 0u : 2u, z_flag ? 0u : 2u};
    l.box_size = {4, 4, 4};
    l.face_flags = {0, y_flag, z_flag};
    for (int a = 0; a < 3; ++a) l.fine_dims[a] = 2 * l.box_size[a] + 2 - l.face_flags[a];
    return l;
}

std::vector<std::uint8_t> no_solid(const GridDims& d) {
    return std::vector<std::uint8_t>(std::size_t{d[0]} * d[1] * d[2], 0);
}

// The result is used without a check, so the speed must be one that can be packed. With no fields
// given, all fluid cells start at density 1 and velocity (u, 0, 0).
FastLevelState uniform_level(const GridDims& d, float u) {
    return *fast_refinement_build_step(d, no_solid(d), u, std::nullopt);
}

// A parent whose populations differ by cell and direction, so that every copy and
// mirror of the transfer lands on a value that tells where it came from.
FastLevelState textured_level(const GridDims& d) {
    FastLevelState level = uniform_level(d, 0.0f);
    // Values run from −200 to 306 in steps of 0.5, which binary16 holds exactly. They repeat after
    // 1013 elements, more than the at most 1000 cells of the grids used here, so no two cells
    // share a value within one storage slot.
    for (std::size_t i = 0; i < level.populations.size(); ++i)
        level.populations[i] = float_to_half_bits(static_cast<float>(i % 1013) * 0.5f - 200.0f);
    return level;
}

// The child's own step for a uniform flow: every population is the equilibrium again,
// now at the storage parity of the child's new step parity.
void step_uniform_child(FastLevelState& child, float u) {
    child.parity += 1;
    // The storage parity is the opposite of the new step parity: after the first sub-step the
    // parity is 1 and p is 0, after the second it is 2 and p is 1.
    const std::uint32_t p = 1u - static_cast<std::uint32_t>(child.parity % 2);
    const auto feq = d3q19_equilibrium(1.0f, {u, 0, 0});
    const std::uint64_t n = std::uint64_t{child.dims[0]} * child.dims[1] * child.dims[2];
    for (std::uint64_t i = 0; i < n; ++i) {
        const Cell c = unravel_cell_index(i, child.dims[0], child.dims[1]);
        for (std::size_t q = 0; q < Dirs::count; ++q)
            child.populations[refinement_cell_index(c, child.dims, q, p)] = encode_population(q, feq[q]);
    }
}

// saveE, explode/collect for both child sub-steps (the child's own step advances its
// parity in between), gather and restrictC.
void run_cycle(FastRefinementReference& ref, FastLevelState& parent, FastLevelState& child,
               bool with_fields) {
    // A failed ASSERT_ here leaves only this helper, and the calling test carries on with a
    // half-finished cycle.
    ASSERT_TRUE(fast_refinement_save_e(ref, parent));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity += 1;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity += 1;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 1));
    // The gather step and the flag given to the restriction must agree; either one without the
    // other is refused as an order error.
    if (with_fields) {
        ASSERT_TRUE(fast_refinement_gather(ref, child));
    }
    ASSERT_TRUE(fast_refinement_restrict_c(ref, parent, with_fields));
    EXPECT_EQ(ref.stage, 0);
}

TEST(FastRefinementIndex, StorageIndexFollowsParity) {
    const GridDims d{3, 2, 2};
    // With 12 cells a slot starts at a multiple of 12. Direction 1 is kept at the neighbour x + 1,
    // in slot 1 at parity 0 (12 + 1) and slot 2 at parity 1 (24 + 1). Direction 2 stays at its own
    // cell and uses the other slot of the pair.
    EXPECT_EQ(refinement_cell_index({0, 0, 0}, d, 1, 0), 13u);
    EXPECT_EQ(refinement_cell_index({0, 0, 0}, d, 1, 1), 25u);
    EXPECT_EQ(refinement_cell_index({0, 0, 0}, d, 2, 1), 12u);
    EXPECT_EQ(refinement_cell_index({0, 0, 0}, d, 2, 0), 24u);
    EXPECT_EQ(refinement_cell_index({1, 1, 1}, d, 0, 1), 10u);
    // N′ is the cell count rounded up to even.
    EXPECT_EQ(refinement_cell_index({0, 0, 0}, {3, 3, 1}, 2, 0), 20u);
    // Cells wrap with the Euclidean remainder.
    EXPECT_EQ(refinement_cell_index({-1, 0, 0}, d, 0, 0), 2u);
    // Here y = −1 wraps to 1 and adds 3, and z = −3 wraps to 1 and adds 6. A plain C++ remainder
    // would stay negative.
    EXPECT_EQ(refinement_cell_index({0, -1, -3}, d, 0, 0), 3u + 6u);
    // Undoes the numbering: 17 = 2 + 3 · (1 + 2 · 2).
    EXPECT_EQ(unravel_cell_index(17, 3, 2), (Cell{2, 1, 2}));
}

TEST(FastRefinementIndex, ShellOrder) {
    const GridDims d{4, 3, 4};
    // The grid has 48 cells, of which 2 · 1 · 2 = 4 are inside.
    EXPECT_EQ(shell_size(d), 44u);
    // The two z faces come first, with 12 cells each. Layer z = 1 then takes 24 to 33: the row y =
    // 0, the row y = 2, and the two x ends of the row between them.
    EXPECT_EQ(shell_index_to_cell(24, d), (Cell{0, 0, 1}));
    EXPECT_EQ(shell_index_to_cell(28, d), (Cell{0, 2, 1}));
    EXPECT_EQ(shell_index_to_cell(32, d), (Cell{0, 1, 1}));
    EXPECT_EQ(shell_index_to_cell(33, d), (Cell{3, 1, 1}));
    EXPECT_EQ(shell_index_to_cell(12, d), (Cell{0, 0, 3}));
    // Going to a cell and back for every index shows that no cell appears twice and that both
    // functions use one order.
    for (std::uint64_t s = 0; s < shell_size(d); ++s)
        EXPECT_EQ(cell_to_shell_index(shell_index_to_cell(s, d), d), s) << s;
    // Inner cells and cells outside the grid have no shell index, and the result is empty rather
    // than a wrapped value.
    EXPECT_FALSE(cell_to_shell_index({1, 1, 1}, d));
    EXPECT_FALSE(cell_to_shell_index({2, 1, 2}, d));
    EXPECT_FALSE(cell_to_shell_index({4, 0, 0}, d));
}

TEST(FastRefinementIndex, MirrorDirection) {
    for (std::size_t q = 0; q < Dirs::count; ++q) {
        // Each factor is the sign applied to one axis, so a single −1 mirrors that axis and three
        // of them give the opposite direction.
        EXPECT_EQ(mirror(q, 1, -1, 1), Dirs::mirrored_y[q]);
        EXPECT_EQ(mirror(q, 1, 1, -1), Dirs::mirrored_z[q]);
        EXPECT_EQ(mirror(q, -1, -1, -1), Dirs::opposite[q]);
    }
    // A sign must be 1 or −1 and a direction lies in 0 to 18; anything else is fatal and gives no
    // result to check.
    EXPECT_THROW(mirror(1, 2, 1, 1), FatalError);
    EXPECT_THROW(mirror(19, 1, 1, 1), FatalError);
}

TEST(FastRefinementLayoutCheck, RefusesBrokenInvariants) {
    EXPECT_TRUE(validate_fast_refinement_layout(layout_with(0, 0)));
    EXPECT_TRUE(validate_fast_refinement_layout(layout_with(1, 1)));
    struct Case {
        const char* name;
        void (*edit)(FastRefinementLayout&);
    };
    // Each edit breaks one rule of a valid layout. Where a flag or the box size changes, the child
    // size is changed to match, so the case does not fail merely for a wrong child size.
    const Case cases[] = {
        {"x flag", [](FastRefinementLayout& l) { l.face_flags[0] = 1; l.fine_dims[0] -= 1; }},
        {"lo below 2", [](FastRefinementLayout& l) { l.box_lo[0] = 1; }},
        {"floor box not at 0", [](FastRefinementLayout& l) { l.face_flags[1] = 1; l.fine_dims[1] -= 1; }},
        {"box too small", [](FastRefinementLayout& l) { l.box_size[2] = 3; l.fine_dims[2] = 8; }},
        {"box too close to the end", [](FastRefinementLayout& l) { l.box_lo[0] = 5; }},
        {"fine dims", [](FastRefinementLayout& l) { l.fine_dims[1] += 1; }},
        {"parent too large", [](FastRefinementLayout& l) { l.parent_dims[0] = 1u << 29; }},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh valid layout, so edits do not add up.
        FastRefinementLayout l = layout_with(0, 0);
        c.edit(l);
        auto r = validate_fast_refinement_layout(l);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(message(r.error()), "Invalid Fast refinement box, grid or unsupported box contact");
    }
}

TEST(FastRefinementTables, CoveredAndHalo) {
    const auto l = layout_with(1, 1);
    const auto covered = fast_refinement_covered_table(l);
    ASSERT_EQ(covered.size(), 10u * 9 * 9);
    std::size_t count = 0;
    // The entries are 0 or 1, so their sum counts the marked cells: 4 · 4 · 4 = 64.
    for (auto v : covered) count += v;
    EXPECT_EQ(count, 64u);
    // The box starts at x = 3 and is 4 wide, so x = 7 is the first cell beyond it.
    EXPECT_EQ(covered[3 + 10 * (0 + 9 * 0)], 1u);
    EXPECT_EQ(covered[7 + 10 * (0 + 9 * 0)], 0u);
    const auto halo = fast_refinement_halo_table(l);
    ASSERT_EQ(halo.size(), 10u * 9 * 9);
    count = 0;
    for (auto v : halo) count += v;
    // Fine 10 × 9 × 9 with the floor and symmetry faces open: all but 8 × 8 × 8.
    EXPECT_EQ(count, 10u * 9 * 9 - 8u * 8 * 8);
    EXPECT_EQ(halo[5 + 10 * (0 + 9 * 4)], 0u);  // on the floor face only
    // The x = 0 face keeps its halo layer even where it meets the floor.
    EXPECT_EQ(halo[0 + 10 * (0 + 9 * 4)], 1u);
}

TEST(FastRefinementBuild, InitialFieldsAndEquilibrium) {
    const GridDims d{3, 3, 1};
    std::vector<std::uint8_t> solid(9, 0);
    solid[4] = 1;
    auto level = fast_refinement_build_step(d, solid, 0.05f, std::nullopt);
    ASSERT_TRUE(level);
    // Nine cells are stored with a stride of 10, hence 19 · 10 codes.
    EXPECT_EQ(level->populations.size(), 19u * 10);
    // A solid cell starts at rest with density 1, whatever the flow speed; fluid cells take the
    // given speed.
    EXPECT_EQ(level->fields[4], *pack_macro_field(0, 0, 0, 1));
    EXPECT_EQ(level->fields[0], *pack_macro_field(0.05f, 0, 0, 1));
    const auto feq = d3q19_equilibrium(1.0f, {0.05f, 0, 0});
    for (std::size_t q = 0; q < Dirs::count; ++q)
        EXPECT_EQ(level->populations[refinement_cell_index({1, 0, 0}, d, q, 1)], encode_population(q, feq[q]));
    std::vector<std::array<float, 4>> given(9, {0.0f, 0.01f, 0.0f, 1.1f});
    // A single fluid cell of density 0 among nine valid records is enough to refuse the whole
    // level.
    given[2] = {0.0f, 0.0f, 0.0f, 0.0f};
    auto bad = fast_refinement_build_step(d, solid, 0.05f, std::span<const std::array<float, 4>>(given));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), MacroFieldError::InvalidDensity);
}

TEST(FastRefinementSteps, OrderIsEnforced) {
    const auto l = layout_with(0, 0);
    auto ref = make_fast_refinement_reference(l, FloorKind::none);
    auto parent = uniform_level(l.parent_dims, 0.05f);
    auto child = uniform_level(l.fine_dims, 0.05f);
    // Every refused call must leave the stage alone, since the right call is expected to succeed
    // directly afterwards. This one comes before anything was saved.
    EXPECT_EQ(fast_refinement_collect(ref, child, 0).error(), FastRefinementError::Order);
    ASSERT_TRUE(fast_refinement_save_e(ref, parent));
    EXPECT_EQ(fast_refinement_collect(ref, child, 0).error(), FastRefinementError::Order);
    // A second save is refused while a cycle is open, which protects the state that the two child
    // sub-steps still need.
    EXPECT_EQ(fast_refinement_save_e(ref, parent).error(), FastRefinementError::Order);
    child.parity = 1;  // explode k = 0 wants an even child parity
    EXPECT_EQ(fast_refinement_explode(ref, child).error(), FastRefinementError::Order);
    child.parity = 0;
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    EXPECT_EQ(fast_refinement_collect(ref, child, 0).error(), FastRefinementError::Order);  // still even
    // Setting the parity by hand takes the place of the child's own step, which the reference does
    // not do itself.
    child.parity = 1;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity = 2;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 1));
    // Restricting with fields needs the gathered averages, which do not exist yet.
    EXPECT_EQ(fast_refinement_restrict_c(ref, parent, true).error(), FastRefinementError::Order);
    ASSERT_TRUE(fast_refinement_gather(ref, child));
    EXPECT_EQ(fast_refinement_gather(ref, child).error(), FastRefinementError::Order);
    // Once the fields are gathered, the restriction has to use them; leaving them out is refused
    // as well.
    EXPECT_EQ(fast_refinement_restrict_c(ref, parent, false).error(), FastRefinementError::Order);
    ASSERT_TRUE(fast_refinement_restrict_c(ref, parent, true));
    // Stage 0 again means that the next cycle may begin with a save.
    EXPECT_EQ(ref.stage, 0);
    EXPECT_EQ(message(FastRefinementError::Order),
              "Fast refinement requires saveE, explode/collect for both child substeps, gather and "
              "restrictC in source order");
}

TEST(FastRefinementSteps, MismatchedCopiesGiveDataAndKeepTheStage) {
    const auto l = layout_with(0, 0);
    auto ref = make_fast_refinement_reference(l, FloorKind::none);
    auto parent = uniform_level(l.parent_dims, 0.05f);
    // One z layer less than the layout's parent. The size is checked against the layout before the
    // stage moves on.
    auto wrong = uniform_level({10, 9, 8}, 0.05f);
    EXPECT_EQ(fast_refinement_save_e(ref, wrong).error(), FastRefinementError::Data);
    EXPECT_EQ(ref.stage, 0);
    // A field list one entry short is refused as well, although the dimensions are right.
    parent.fields.pop_back();
    EXPECT_EQ(fast_refinement_save_e(ref, parent).error(), FastRefinementError::Data);
    EXPECT_EQ(message(FastRefinementError::Data), "Invalid Fast refinement storage length or numerical value");
    // A child field that cannot be unpacked fails the gather.
    parent = uniform_level(l.parent_dims, 0.05f);
    auto child = uniform_level(l.fine_dims, 0.05f);
    ASSERT_TRUE(fast_refinement_save_e(ref, parent));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity = 1;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity = 2;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 1));
    // Child cell (5, 5, 5) lies inside the halo and is one of the eight children of box cell (2,
    // 2, 2), so the gather has to read it.
    child.fields[5 + 10 * (5 + 10 * 5)] = PackedField{{0, 0x7E000000u}};
    EXPECT_EQ(fast_refinement_gather(ref, child).error(), FastRefinementError::Data);
    // One save and two pairs of explode and collect make five; the failed gather does not add to
    // it.
    EXPECT_EQ(ref.stage, 5);
}

TEST(FastRefinementSteps, UniformFlowPassesThroughUnchanged) {
    // Runs once with the box free on all sides and once resting on both lower faces, where the
    // child has no halo.
    for (auto [y_flag, z_flag] : {std::pair{0, 0}, std::pair{1, 1}}) {
        const auto l = layout_with(static_cast<std::uint8_t>(y_flag), static_cast<std::uint8_t>(z_flag));
        auto ref = make_fast_refinement_reference(l, FloorKind::moving);
        auto parent = uniform_level(l.parent_dims, 0.05f);
        auto child = uniform_level(l.fine_dims, 0.05f);
        const auto before = parent;
        ASSERT_TRUE(fast_refinement_save_e(ref, parent));
        ASSERT_TRUE(fast_refinement_explode(ref, child));
        // Every halo cell now holds the parent's equilibrium and its field.
        const auto halo = fast_refinement_halo_table(l);
        for (std::size_t i = 0; i < halo.size(); ++i) {
            if (!halo[i]) continue;
            auto f = unpack_macro_field(child.fields[i]);
            ASSERT_TRUE(f);
            // The tolerances allow for the rounding of the packed fields.
            EXPECT_NEAR(f->ux, 0.05f, 1e-4f);
            EXPECT_NEAR(f->density, 1.0f, 1e-3f);
        }
        // Rewrites every child population with the equilibrium, as a real step would leave a
        // uniform flow, so any change in the parent comes from the transfer.
        step_uniform_child(child, 0.05f);
        ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
        ASSERT_TRUE(fast_refinement_explode(ref, child));
        step_uniform_child(child, 0.05f);
        ASSERT_TRUE(fast_refinement_collect(ref, child, 1));
        ASSERT_TRUE(fast_refinement_gather(ref, child));
        ASSERT_TRUE(fast_refinement_restrict_c(ref, parent, true));
        // At the parent's storage parity 1 slot t holds direction t + 1 (odd t) or t − 1.
        for (std::size_t i = 0; i < parent.populations.size(); ++i) {
            // The parent has 810 cells, an even number, so the stride equals the cell count and no
            // padding elements need skipping.
            const std::size_t t = i / (10 * 9 * 9);
            const std::size_t q = t == 0 ? 0 : (t % 2 == 1 ? t + 1 : t - 1);
            EXPECT_NEAR(decode_population(q, parent.populations[i]), decode_population(q, before.populations[i]), 1e-6f) << i;
        }
        // The whole parent is checked, which covers both the restricted box cells and the
        // untouched ones outside.
        for (std::size_t i = 0; i < parent.fields.size(); ++i) {
            auto f = unpack_macro_field(parent.fields[i]);
            EXPECT_NEAR(f->ux, 0.05f, 1e-4f);
            EXPECT_NEAR(f->density, 1.0f, 1e-3f);
        }
    }
}

TEST(FastRefinementSteps, NoSlipFloorBouncesBackInTheHalo) {
    const auto l = layout_with(1, 0);
    for (float speed : {0.0f, 0.04f}) {
        auto ref = make_fast_refinement_reference(l, FloorKind::no_slip);
        // A no-slip floor bounces populations back instead of mirroring them, so the mirror must
        // be off. Its speed is then set by hand, once at rest and once moving.
        ASSERT_FALSE(ref.floor_mirror);
        ref.floor_speed = speed;
        auto parent = textured_level(l.parent_dims);
        auto child = uniform_level(l.fine_dims, 0.0f);
        ASSERT_TRUE(fast_refinement_save_e(ref, parent));
        ASSERT_TRUE(fast_refinement_explode(ref, child));
        child.parity = 1;
        ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
        ASSERT_TRUE(fast_refinement_explode(ref, child));  // k = 1: writes at storage parity 0
        const Cell h{0, 0, 3};  // on the x = 0 halo face, resting on the floor
        // Its border cell: (0, 1, 2) of the border grid, parent cell (lo_x − 1, 0, lo_z + 1).
        // The saved state is read at the cell's position: 3/4 of it and 1/4 of the ring cell
        // below it in z; along y the floor, along x the box stop the interpolation.
        const Cell parent_cell{2, 0, 3};
        const Cell below{2, 0, 2};
        for (std::size_t q = 1; q < Dirs::count; ++q) {
            // Only directions with y = +1 leave the floor and have to be made from their
            // opposites.
            if (Dirs::vectors[q][1] != 1) continue;
            const std::size_t o = Dirs::opposite[q];
            // The parent is not written until the restriction, which this test never reaches, so
            // it still holds exactly what was saved.
            const auto saved_of = [&](const Cell& c) {
                return decode_population(o, parent.populations[refinement_cell_index(c, l.parent_dims, o, 1)]);
            };
            // Child cells z = 3 and 4 both lie in parent cell z = 3. The lower one has its centre
            // a quarter of a parent cell below the parent's centre, hence the weights 3/4 and 1/4.
            const float saved = 0.75f * saved_of(parent_cell) + 0.25f * saved_of(below);
            // The moving wall adds momentum along x only. For a diagonal with weight 1/36 and
            // speed 0.04 this is 6 · 0.04 / 36, about 0.0067, with the sign of the x component; it
            // is 0 for directions without one.
            const float wall = 6.0f * Dirs::weights[q] * static_cast<float>(Dirs::vectors[q][0]) * speed;
            const float got = decode_population(q, child.populations[refinement_cell_index(h, l.fine_dims, q, 0)]);
            // The expected value takes the same trip through the stored code, so exact equality is
            // fair.
            EXPECT_EQ(got, decode_population(q, encode_population(q, saved + wall))) << q << " " << speed;
        }
    }
}

TEST(FastRefinementSteps, SymmetryFaceOnlyCellsAreNotCollected) {
    const auto l = layout_with(0, 1);
    auto ref = make_fast_refinement_reference(l, FloorKind::none);
    auto parent = textured_level(l.parent_dims);
    auto child = textured_level(l.fine_dims);
    ASSERT_TRUE(fast_refinement_save_e(ref, parent));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity = 1;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 0));
    ASSERT_TRUE(fast_refinement_explode(ref, child));
    child.parity = 2;
    ASSERT_TRUE(fast_refinement_collect(ref, child, 1));
    bool any_halo_value = false;
    for (std::uint64_t s = 0; s < shell_size(l.fine_dims); ++s) {
        const Cell c = shell_index_to_cell(s, l.fine_dims);
        // The child is 10 × 10 × 9 here. The lower z face is the open one, so z = 0 alone does not
        // make a cell halo, while z = 8 does.
        const bool halo = c[0] == 0 || c[0] == 9 || c[1] == 0 || c[1] == 9 || c[2] == 8;
        for (int k = 0; k < 38; ++k) {
            // Each shell cell has 38 values, twice the 19 directions.
            const float v = ref.collected[s * 38 + k];
            if (!halo) {
                // Shell cells that are not halo must hold exactly 0, even though the textured
                // child has other values there.
                ASSERT_EQ(v, 0.0f) << s;
            }
            any_halo_value = any_halo_value || v != 0.0f;
        }
    }
    // Guards against a pass in which nothing was collected at all.
    EXPECT_TRUE(any_halo_value);
}

TEST(FastRefinementSteps, GatherAndRestrictWithoutFields) {
    const auto l = layout_with(0, 0);
    auto ref = make_fast_refinement_reference(l, FloorKind::none);
    auto parent = uniform_level(l.parent_dims, 0.05f);
    auto child = textured_level(l.fine_dims);
    // The eight children of box cell (0, 0, 0) are solid.
    for (int k = 0; k < 8; ++k) {
        // The three bits of k choose the child in x, y and z, so k = 5 is cell (2, 1, 2). The 1
        // added to each skips the halo layer.
        const Cell c{1 + (k & 1), 1 + ((k >> 1) & 1), 1 + ((k >> 2) & 1)};
        child.mask[c[0] + 10 * (c[1] + 10 * c[2])] = 1;
    }
    for (auto& f : child.fields) f = *pack_macro_field(0.01f, 0.02f, 0.0f, 1.2f);
    run_cycle(ref, parent, child, true);
    // The gathered grid has a border cell on each side of the box, 4 + 2 = 6 per axis, so box cell
    // (0, 0, 0) is at (1, 1, 1). With no fluid child to average, it gets rest at density 1 and no
    // division by zero.
    EXPECT_EQ(ref.gathered[1 + 6 * (1 + 6 * 1)], (std::array<float, 4>{0, 0, 0, 1}));
    // The next box cell in x has only fluid children with equal fields, so their average is that
    // same field.
    const auto g = ref.gathered[2 + 6 * (1 + 6 * 1)];
    EXPECT_NEAR(g[0], 0.01f, 1e-5f);
    EXPECT_NEAR(g[3], 1.2f, 1e-3f);

    // Without fields: the parent's fields stay, its populations are still restricted.
    auto ref2 = make_fast_refinement_reference(l, FloorKind::none);
    auto parent2 = uniform_level(l.parent_dims, 0.05f);
    const auto fields_before = parent2.fields;
    const auto codes_before = parent2.populations;
    // The child is used again without a reset: its parity is 2 after the first cycle, and the
    // first explode only needs it to be even.
    run_cycle(ref2, parent2, child, false);
    EXPECT_EQ(parent2.fields, fields_before);
    EXPECT_NE(parent2.populations, codes_before);
    // Only box cells took new codes. At storage parity 1 an odd direction t − 1 is kept
    // in slot t at the downstream neighbour of its cell.
    const auto covered = fast_refinement_covered_table(l);
    const GridDims& d = l.parent_dims;
    const std::size_t stride = 10 * 9 * 9;
    for (std::size_t i = 0; i < parent2.populations.size(); ++i) {
        // Unchanged codes say nothing about who wrote them, so only the changed ones are traced to
        // their cell.
        if (parent2.populations[i] == codes_before[i]) continue;
        const std::size_t t = i / stride;
        Cell owner = unravel_cell_index(i % stride, d[0], d[1]);
        if (t != 0 && t % 2 == 0) {
            const auto& e = Dirs::vectors[t - 1];
            // Steps back against the direction, from the place of storage to the cell that owns
            // the population.
            owner = {owner[0] - e[0], owner[1] - e[1], owner[2] - e[2]};
        }
        // Direction 0 gives the plain cell index and wraps an owner that stepped past the edge of
        // the grid.
        EXPECT_EQ(covered[refinement_cell_index(owner, d, 0, 0)], 1u) << i;
    }
}

}  // namespace
}  // namespace kestrum
