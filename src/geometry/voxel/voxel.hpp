#pragma once
// The CPU voxeliser: a placed triangle model becomes the cell mask every flow solver
// starts from. 0 fluid, 1 solid, v >= 2 the boundary cell whose link record is v - 2.
#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

inline constexpr std::uint8_t kFillOpen = 0;
inline constexpr std::uint8_t kFillParity = 1;
inline constexpr std::uint8_t kFillAutomatic = 2;

struct VoxelLattice {
    std::vector<std::uint32_t> mask;
    std::uint64_t solid_cells = 0;
    std::uint64_t odd_columns = 0;    // parity fill: columns with an odd crossing count
    std::uint64_t sealed_cells = 0;   // made solid by gap sealing and void filling
    std::uint64_t plinth_cells = 0;   // made solid by wheel plinths and floor bridging
    std::uint64_t surface_cells = 0;  // open fill: cells the surface raster marked
    std::uint32_t boundary_count = 0;
    std::uint8_t fill_mode = kFillOpen;
};

// A wheel standing on the floor, in metres in the placed model frame.
struct WheelPlinth {
    double x = 0.0;
    double y = 0.0;  // only required to be finite
    double z = 0.0;
    double radius = 0.0;
    double half_width = 0.0;
};

struct WheelPlinths {
    std::vector<WheelPlinth> plinths;
    bool bridge_floor_gaps = false;
};

struct GridSize {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t nz = 0;
};

std::expected<VoxelLattice, VoxelError> voxelize_into_lattice(const TriangleMesh& mesh, GridSize grid,
                                                              const GridPlacement& placement, bool symmetry,
                                                              const WheelPlinths& plinths, std::uint8_t fill_mode);

// Seals gaps, fills enclosed voids, adds plinths and floor bridges, and numbers the
// boundary cells of a raw 0/1 mask, which it takes over.
std::expected<VoxelLattice, VoxelError> finish_voxel_lattice(std::vector<std::uint32_t>&& raw_mask,
                                                             std::uint64_t odd_columns, std::uint64_t surface_cells,
                                                             GridSize grid, const GridPlacement& placement,
                                                             bool symmetry, const WheelPlinths& plinths,
                                                             std::uint8_t fill_mode);

}  // namespace kestrum
