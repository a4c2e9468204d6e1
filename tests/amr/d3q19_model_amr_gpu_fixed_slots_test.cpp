// The open-face rule of the fixed-slot update on level 0 of a 10 × 8 × 6 grid, and the
// parallel remap of every level onto its fixed slots.
#include "amr/d3q19_model_amr_gpu_fixed_slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

// Checks two helpers of the fixed-slot update on hand-made data, without opening a device: the
// rule that decides whether a cell lies on an open domain face, and the remap that moves boundary
// records into fixed slots on several levels. four_cells and four_cell_layout build matching or
// deliberately mismatched inputs for the remap, whose results are read from the records it fills.
TEST(FixedSlotFaces, OnlyOpenFacesRefuseAChange) {
    const std::array<std::uint32_t, 3> dims{10, 8, 6};
    struct Case {
        const char* name;
        std::array<std::uint64_t, 3> cell;
        DomainFaces faces;
        bool open;
    };
    // Outside the interior case a cell touches one face, so a single rule decides. The faces value
    // holds closed tunnel, floor kind and symmetry plane, in that order. The inlet is open even in
    // a closed tunnel, and the outlet is not open even in an open one; 9, 7 and 5 are the last
    // indices of 10, 8 and 6.
    const Case cases[] = {
        {"interior", {4, 4, 3}, {}, false},
        {"inlet, open tunnel", {0, 4, 3}, {}, true},
        {"inlet, closed tunnel", {0, 4, 3}, {1, FloorKind::no_slip, 1}, true},
        {"outlet", {9, 4, 3}, {}, false},
        {"floor without a floor", {4, 0, 3}, {0, FloorKind::none, 0}, true},
        {"floor with a floor", {4, 0, 3}, {0, FloorKind::stationary, 0}, false},
        {"floor, closed tunnel", {4, 0, 3}, {1, FloorKind::none, 0}, false},
        {"top", {4, 7, 3}, {0, FloorKind::no_slip, 0}, true},
        {"top, closed tunnel", {4, 7, 3}, {1, FloorKind::none, 0}, false},
        {"near side, no symmetry plane", {4, 4, 0}, {0, FloorKind::no_slip, 0}, true},
        {"near side on the symmetry plane", {4, 4, 0}, {0, FloorKind::no_slip, 1}, false},
        {"near side, closed tunnel", {4, 4, 0}, {1, FloorKind::none, 0}, false},
        {"far side", {4, 4, 5}, {0, FloorKind::no_slip, 1}, true},
        {"far side, closed tunnel", {4, 4, 5}, {1, FloorKind::none, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(on_open_domain_face(c.cell, dims, c.faces), c.open) << c.name;
}

// A 2 × 2 × 1 level whose one box holds every cell; cell 3 has no slot when `hole`.
SlotLayout four_cell_layout(bool hole) {
    SlotLayout layout;
    layout.slots = {0u, 1u, 2u, 3u};
    if (hole) layout.slots[3].reset();
    layout.dims = {2, 2, 1};
    layout.box_end = {2, 2, 1};
    layout.box_slots = 4;
    return layout;
}

// With `cells` = 3 the arrays no longer fit a 2 × 2 × 1 grid, which gives the wrong-grid case. A
// mask of 2 or more brings one boundary record of 7 link words and 27 fractions.
LevelGeometry four_cells(std::uint32_t cell3_mask, std::size_t cells = 4) {
    LevelGeometry g;
    g.mask.assign(cells, 0);
    g.solid.assign(cells, 0);
    g.skip.assign(cells, 0);
    g.cell_normal.assign(cells, {0, 0});
    if (cells > 3) g.mask[3] = cell3_mask;
    if (cell3_mask >= 2) {
        g.links.assign(7, 0x01010101u);
        g.link_fractions.assign(27, 0.25f);
        g.boundary_count = 1;
    }
    return g;
}

TEST(FixedSlotRemap, LowestFailingLevelWinsAndEarlierLevelsAreRemapped) {
    const std::string wrong_grid = "geometry_slot_layout: level does not match this layout's grid";
    const std::string no_slot = "geometry_slot_layout: a boundary cell has no slot (sweep box too small)";
    struct Case {
        const char* name;
        std::vector<LevelGeometry> geometry;
        std::vector<SlotLayout> layouts;
        std::string error;  // empty: success
    };
    // Level 2 may lack a slot for cell 3 as long as that cell is fluid. When levels 1 and 2 both
    // fail, the error of level 1 is expected, whichever finishes first.
    const std::vector<Case> cases = {
        {"all fit", {four_cells(2), four_cells(2), four_cells(0)},
         {four_cell_layout(false), four_cell_layout(false), four_cell_layout(true)}, ""},
        {"levels 1 and 2 fail", {four_cells(2), four_cells(0, 3), four_cells(2)},
         {four_cell_layout(false), four_cell_layout(false), four_cell_layout(true)}, wrong_grid},
        {"level 2 fails", {four_cells(2), four_cells(2), four_cells(2)},
         {four_cell_layout(false), four_cell_layout(false), four_cell_layout(true)}, no_slot},
    };
    for (const Case& c : cases) {
        std::vector<LevelBuildRecord> records(3);
        // Plain fluid to begin with, so the wall values checked below must have come from the
        // remap.
        for (LevelBuildRecord& record : records) record.geometry = four_cells(0);
        const auto remapped = remap_slots_parallel(records, c.layouts, c.geometry);
        EXPECT_EQ(remapped ? std::string() : remapped.error(), c.error) << c.name;
        // Level 0 always fits: its wall cell 3 sits in slot 3 with its record.
        EXPECT_EQ(records[0].geometry.mask[3], 5u) << c.name;
        EXPECT_EQ(records[0].geometry.links.size(), 28u) << c.name;
        EXPECT_EQ(records[0].geometry.links[21], 0x01010101u) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
