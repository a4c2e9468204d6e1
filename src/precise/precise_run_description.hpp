#pragma once
// What the Precise run build hands its constructor: one description of the run and one
// input record per refinement level, coarse level first. Plain records; the build fills
// them and drops them once the solver exists.
#include <array>
#include <cstdint>
#include <vector>

#include "core/floor_kind.hpp"
#include "core/grid_dims.hpp"
#include "precise/precise_base_gpu.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// A rotating wheel in coarse-level cells.
struct PreciseWheelRecord {
    std::array<double, 3> centre{};
    std::array<double, 3> axis{};  // unit length when the given axis had a length
    double radius = 0.0;
    double half_width = 0.0;
};

// One level's wall-velocity table of the moving parts (33 vec4).
using PreciseWallVelocityTable = std::array<float, 132>;

struct PreciseRunDescription {
    std::vector<PreciseWheelRecord> wheels;
    std::vector<PreciseWallVelocityTable> moving_part_wall_velocities;  // one per level, or none
    double tau = 0.0;                                                   // molecular, coarse level
    std::array<double, 3> body_centre{};                                // coarse cells
    double finest_cell_reynolds = 0.0;
    double finest_cell_mm = 0.0;
    float lattice_inflow = 0.0f;
    float coarse_cells_per_length = 0.0f;
    bool symmetry = false;
    bool tunnel_walls = false;
    bool sa_on = false;
    bool shared_buffers = true;
    FloorKind floor = FloorKind::none;
};

// Bits of `PreciseLevelInput::box_flags`.
inline constexpr std::uint32_t kBoxTouchesFloor = 1;
inline constexpr std::uint32_t kBoxTouchesSymmetry = 2;

struct PreciseLevelInput {
    std::uint32_t has_parent_box = 0;
    PreciseParentBox parent_box;  // in parent cells, hi inclusive; zeros on the coarse level
    std::uint32_t box_flags = 0;
    const LevelGeometry* geometry = nullptr;  // owned by the run build, outlives the constructor
    std::array<double, 3> origin{};           // coarse cells
    GridDims dims;
};

}  // namespace kestrum
