#pragma once
// The finest level of a locally refined run, stored in bricks, carried across a rebuild: its
// cells as read back in physical order spread over the dense child grid that the rebuild's
// flow continuation works on, and a dense list put back in physical order for a run that
// stores the level in bricks again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/grid_dims.hpp"
#include "lbm/flow_handover.hpp"
#include "precise/precise_lr_tables.hpp"

namespace kestrum {

// Where the brick level lies: its bricks, its dense child grid (ghost layer included) and its
// box in cells of the parent level, with the box's touch bits (bit 0 floor, bit 1 symmetry plane).
struct BrickLevelPlace {
    const LrBricks& bricks;
    GridDims child;
    GridDims parent;
    std::array<std::int32_t, 3> lo{};
    std::uint32_t touch = 0;
};

// The brick level as read back: field and solid flag of every physical cell.
struct BrickLevelReadBack {
    std::vector<FlowRecord> fields;
    std::vector<std::uint8_t> solid;
};

// Appends the brick level over its dense grid to a flow read back from the dense levels, whose
// last level must be the parent (`parent_index`). A cell without storage takes the record and
// solid flag of the parent cell it lies in: there the parent carries the flow. False, and the
// flow unchanged, when the flow does not end with the parent or the physical lists do not hold
// every brick.
bool add_brick_level(VelocityDensity& flow, std::size_t parent_index, const BrickLevelPlace& place,
                     const BrickLevelReadBack& physical);

// A dense list of the brick level (one record per child-grid cell) in physical order; slot 0
// and the halo of the padded grid, which hold no cell, take `fill`.
std::vector<FlowRecord> brick_physical_records(const LrBricks& bricks, GridDims child,
                                               std::span<const FlowRecord> dense, FlowRecord fill);

}  // namespace kestrum
