#pragma once
// Making and applying the fixed record slots of a level whose boundary cells move (the
// `SlotLayout` record itself sits with the moving geometry): the layout of a sweep box, the
// renumbering of a level geometry onto its slots, and the same after taking over a newer
// geometry of the level.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "moving/geometry_slot_layout.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// How many cells of [first, end) (clipped to the mask) are boundary cells (value >= 2)
// outside the box [lo, hi).
std::uint64_t count_boundary_cells_outside_box(std::span<const std::uint32_t> mask, const std::array<std::int64_t, 3>& lo,
                                               const std::array<std::int64_t, 3>& hi,
                                               std::array<std::uint32_t, 3> dims, std::uint64_t first,
                                               std::uint64_t end);

// The layout of the cell box [box_lo, box_end) over the level's current mask: the boundary
// cells outside the box first, in cell order, then every box cell, x fastest.
std::expected<SlotLayout, std::string> slot_layout_cell_box(std::array<std::uint32_t, 3> dims,
                                                            const std::array<std::int64_t, 3>& box_lo,
                                                            const std::array<std::int64_t, 3>& box_end,
                                                            std::span<const std::uint32_t> mask);

// The layout of the cells the sweep box (model coordinates) can reach, widened by two cells
// and clipped to the grid, over the level's current mask. No layout when the box cannot be
// placed; an error text for a mask of the wrong length or an empty box.
std::expected<std::optional<SlotLayout>, std::string> slot_layout_sweep_box(const TriangleMesh& mesh,
                                                                            const GridPlacement& placement,
                                                                            std::array<std::uint32_t, 3> dims,
                                                                            const SweepBox& sweep_box,
                                                                            std::span<const std::uint32_t> mask);

// Renumbers the geometry in place: a boundary cell's mask value becomes its slot + 2, and
// the link records and fractions are laid out by slot (neutral records in unused slots).
// On an error the geometry is unchanged.
std::expected<void, std::string> build_slot_layout(const SlotLayout& layout, LevelGeometry& geometry);

// Copies the source geometry into the destination, reusing its storage, then lays it out
// as `build_slot_layout` does. The skip list and the touch flags stay the destination's.
std::expected<void, std::string> rebuild_slot_layout(const SlotLayout& layout, LevelGeometry& destination,
                                                     const LevelGeometry& source);

// The record count of a pose window's layout: `base` outside records and one slot per cell
// of a box of `sizes`; refused when the last slot's mask value would not fit 32 bits.
std::expected<std::uint32_t, std::string> pose_window_slot_total(std::uint64_t base,
                                                                 const std::array<std::uint64_t, 3>& sizes);

// Lays the level's records out once for a GPU pose window whose inner box is [lo, hi): the
// records of the boundary cells outside the box first, then one fixed slot per box cell,
// empty where the cell is no wall now. Returns the boundary base (the first box slot); on
// an error the level is unchanged.
std::expected<std::uint32_t, std::string> lay_out_pose_window_records(LevelGeometry& level,
                                                                      std::array<std::uint32_t, 3> dims,
                                                                      const std::array<std::int64_t, 3>& lo,
                                                                      const std::array<std::int64_t, 3>& hi);

// (index mod nx, (index div nx) mod ny, index div (nx·ny)); nx and ny must be positive.
std::array<std::uint64_t, 3> cell_index_to_xyz(std::uint64_t index, std::int64_t nx, std::int64_t ny);

}  // namespace kestrum
