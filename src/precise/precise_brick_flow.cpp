/*
 * Converts one refined level between physical order, where cells lie brick by brick in storage
 * slots, and a dense grid with one entry per cell. Towards the dense grid, each cell takes its
 * stored record if it has one and otherwise that of the coarser cell around it, and the result
 * becomes the flow's new last level. The way back walks the storage and looks up each place's cell
 * in the dense list.
 */
#include "precise/precise_brick_flow.hpp"

#include <algorithm>

namespace kestrum {
namespace {

LrDims lr_dims(GridDims d) { return {d.nx, d.ny, d.nz}; }

// The parent cell that fine cell `f` lies in, clamped into the parent grid: the ghost layer
// of a non-touching side lies one parent cell outside the box.
std::uint64_t parent_cell(const LrCell& f, const BrickLevelPlace& place) {
    // First fine cell inside the box: x always has one ghost layer before it, y and z only while
    // their touch bit is clear.
    const std::array<std::int64_t, 3> g0{1, 1 - std::int64_t{place.touch & 1u}, 1 - std::int64_t{(place.touch >> 1) & 1u}};
    LrCell p{};
    for (int a = 0; a < 3; ++a) {
        const std::int64_t offset = f[a] - g0[a];
        // Rounds down: offsets 0 and 1 give 0, and a ghost cell at -1 gives -(2 / 2) = -1, where a
        // plain division would give 0 and put it inside the box.
        const std::int64_t in_box = offset >= 0 ? offset / 2 : -((1 - offset) / 2);
        p[a] = std::clamp<std::int64_t>(place.lo[a] + in_box, 0, std::int64_t{place.parent[a]} - 1);
    }
    return lr_linear(p, lr_dims(place.parent));
}

bool ends_with_parent(const VelocityDensity& flow, std::size_t parent_index, GridDims parent) {
    return flow.fields.size() == parent_index + 1 && flow.solid.size() == parent_index + 1 &&
           flow.fields[parent_index].size() == parent.cells() && flow.solid[parent_index].size() == parent.cells();
}

}  // namespace

bool add_brick_level(VelocityDensity& flow, std::size_t parent_index, const BrickLevelPlace& place,
                     const BrickLevelReadBack& physical) {
    const std::uint64_t stored = place.bricks.slot_brick.size() * std::uint64_t{kLrBrickCells};
    if (!ends_with_parent(flow, parent_index, place.parent) || physical.fields.size() < stored ||
        physical.solid.size() < stored) {
        return false;
    }
    const LrDims child = lr_dims(place.child);
    // References into vectors that the push_backs below may reallocate, so they must not be used
    // after those.
    const std::vector<FlowRecord>& parent_fields = flow.fields[parent_index];
    const std::vector<std::uint8_t>& parent_solid = flow.solid[parent_index];
    std::vector<FlowRecord> fields(place.child.cells());
    std::vector<std::uint8_t> solid(place.child.cells());
    for (std::uint64_t k = 0; k < fields.size(); ++k) {
        if (const auto phys = lr_phys_index(place.bricks, child, k)) {
            fields[k] = physical.fields[*phys];
            solid[k] = physical.solid[*phys];
        } else {
            const std::uint64_t p = parent_cell(lr_cell_of(k, child), place);
            fields[k] = parent_fields[p];
            solid[k] = parent_solid[p];
        }
    }
    flow.fields.push_back(std::move(fields));
    flow.solid.push_back(std::move(solid));
    return true;
}

std::vector<FlowRecord> brick_physical_records(const LrBricks& bricks, GridDims child,
                                               std::span<const FlowRecord> dense, FlowRecord fill) {
    std::vector<FlowRecord> physical(bricks.slot_brick.size() * std::uint64_t{kLrBrickCells}, fill);
    for (std::uint64_t phys = 0; phys < physical.size(); ++phys) {
        const auto cell = lr_phys_cell(bricks, lr_dims(child), phys);
        // A dense list that is too short leaves `fill` in the cells it does not reach.
        if (cell && *cell < dense.size()) physical[phys] = dense[*cell];
    }
    return physical;
}

}  // namespace kestrum
