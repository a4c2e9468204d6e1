#pragma once
// The cells in which two geometries of one level differ, with everything a patch of the
// running model needs from the new geometry, and a count per kind of change.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// Cell classes: 0 fluid (mask 0), 1 solid (mask 1), 2 boundary (mask 2 or more).
inline constexpr std::uint8_t kCellFluid = 0;
inline constexpr std::uint8_t kCellSolid = 1;
inline constexpr std::uint8_t kCellBoundary = 2;

std::uint8_t cell_class_of(std::uint32_t mask_value);

struct CellChange {
    // The new link record, when the cell is a boundary cell of the new geometry and its
    // record exists there.
    std::optional<std::array<std::uint32_t, link_words_per_record>> link_record;
    std::uint64_t cell = 0;
    std::array<float, kLinkDirectionCount> link_fractions{};  // all 0.5 unless a boundary cell
    std::uint32_t wall_word = 0;  // first word of the new per-cell normal entry
    std::uint8_t new_class = kCellFluid;
    std::uint8_t old_class = kCellFluid;
};

struct GeometryDiff {
    std::vector<CellChange> changes;  // ascending cell order
    std::uint64_t fluid_to_solid = 0;
    std::uint64_t solid_to_fluid = 0;
    std::uint64_t fluid_to_boundary = 0;
    std::uint64_t boundary_to_fluid = 0;
    std::uint64_t solid_to_boundary = 0;
    std::uint64_t boundary_to_solid = 0;
    std::uint64_t boundary_changed = 0;
};

// A cell is listed when its class changed, or when it is a boundary cell in both and its
// fractions (compared exactly, NaN always differs), link record or wall word changed. Masks
// of different lengths give "geometry_diff: grids differ in cell count ({old} vs {new})".
std::expected<GeometryDiff, std::string> diff_geometry(const LevelGeometry& old_geometry,
                                                       const LevelGeometry& new_geometry);

}  // namespace kestrum
