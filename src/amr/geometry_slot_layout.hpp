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

// (index mod nx, (index div nx) mod ny, index div (nx·ny)); nx and ny must be positive.
std::array<std::uint64_t, 3> cell_index_to_xyz(std::uint64_t index, std::int64_t nx, std::int64_t ny);

}  // namespace kestrum
