#pragma once
// Solid fills: a placed triangle model becomes a raw mask (1 solid, 0 fluid), either
// by the parity of surface crossings along x for closed meshes, or by flooding the
// outside air from the grid faces around a surface raster for any mesh.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

// Column lines run along x through (y + 0.5 + kColumnOffsetY, z + 0.5 + kColumnOffsetZ);
// the offsets keep them off edges and vertices that lattice-aligned models put on
// cell-centre coordinates.
inline constexpr double kColumnOffsetY = 1.2345e-4;
inline constexpr double kColumnOffsetZ = 7.3171e-5;

struct ParityFill {
    std::vector<std::uint32_t> mask;
    std::uint64_t odd_columns = 0;
};

struct OpenFill {
    std::vector<std::uint32_t> mask;
    std::uint64_t surface_cells = 0;
};

// Crossings grouped by column (index z ny + y); within a column in triangle order.
struct ColumnCrossingTable {
    std::vector<std::uint64_t> offsets;  // ny nz + 1 entries
    std::vector<float> values;
    std::vector<std::uint32_t> shells;  // closed shell of each crossing; empty for one shell
};

// Calls f(column index, crossing x) for every column line with z in [z_begin, z_end)
// that the triangle crosses, z outer and y inner.
template <class F>
void for_each_column_crossing(const Triangle& t, std::uint64_t ny, std::uint64_t z_begin,
                              std::uint64_t z_end, F&& f);

// Closed shell of every triangle, numbered from 0 in the order of each shell's first
// triangle: triangles that share a side (two corners with the same bits) are one shell.
std::vector<std::uint32_t> closed_shells(std::span<const Triangle> triangles, std::uint32_t& shell_count);

// The closed-mesh parity fill: each closed shell's crossings of a column pair up on
// their own, and a cell is solid when it lies inside any shell.
std::expected<ParityFill, VoxelError> parity_fill(std::span<const Triangle> triangles,
                                                  std::uint32_t nx, std::uint32_t ny, std::uint32_t nz);

std::expected<OpenFill, VoxelError> voxel_fill_solid(std::span<const std::uint8_t> raster,
                                                     std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                                     std::uint64_t cell_count, bool symmetry);

// 0 for every unmarked cell reached from the open faces of the box, 1 otherwise.
// With `symmetry` the face z = 0 is a mirror plane, not open air.
std::expected<std::vector<std::uint32_t>, VoxelError> flood_outside_cells(
    std::span<const std::uint8_t> marked, std::uint64_t bx, std::uint64_t by, std::uint64_t bz,
    bool symmetry);

std::unordered_map<std::uint64_t, std::vector<float>> collect_column_crossings(
    std::span<const Triangle> triangles, std::uint32_t ny, std::uint32_t nz);

std::expected<ColumnCrossingTable, VoxelError> rasterize_triangles_grid(
    std::span<const Triangle> triangles, std::uint32_t ny, std::uint32_t nz);

// The same with each crossing tagged with the closed shell of its triangle (`shell_of`, one
// per triangle; empty for no tags).
std::expected<ColumnCrossingTable, VoxelError> rasterize_triangles_grid(
    std::span<const Triangle> triangles, std::span<const std::uint32_t> shell_of, std::uint32_t ny, std::uint32_t nz);

// ---------------------------------------------------------------------------

template <class F>
void for_each_column_crossing(const Triangle& t, std::uint64_t ny, std::uint64_t z_begin,
                              std::uint64_t z_end, F&& f) {
    const double ay = t.v[0][1], az = t.v[0][2], ax = t.v[0][0];
    const double by = t.v[1][1], bz = t.v[1][2], bx = t.v[1][0];
    const double cy = t.v[2][1], cz = t.v[2][2], cx = t.v[2][0];
    const double d = (by - ay) * (cz - az) - (bz - az) * (cy - ay);
    if (std::abs(d) < 1e-12) return;
    const double min_y = std::fmin(std::fmin(ay, by), cy), max_y = std::fmax(std::fmax(ay, by), cy);
    const double min_z = std::fmin(std::fmin(az, bz), cz), max_z = std::fmax(std::fmax(az, bz), cz);
    const std::int64_t y0 = std::max<std::int64_t>(0, saturating_ceil_i64(min_y - 0.5 - kColumnOffsetY));
    const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(ny) - 1,
                                                   saturating_floor_i64(max_y - 0.5 - kColumnOffsetY));
    const std::int64_t z0 = std::max<std::int64_t>(static_cast<std::int64_t>(z_begin),
                                                   saturating_ceil_i64(min_z - 0.5 - kColumnOffsetZ));
    const std::int64_t z1 = std::min<std::int64_t>(static_cast<std::int64_t>(z_end) - 1,
                                                   saturating_floor_i64(max_z - 0.5 - kColumnOffsetZ));
    for (std::int64_t z = z0; z <= z1; ++z) {
        const double pz = static_cast<double>(z) + 0.5 + kColumnOffsetZ;
        for (std::int64_t y = y0; y <= y1; ++y) {
            const double py = static_cast<double>(y) + 0.5 + kColumnOffsetY;
            const double wa = ((by - py) * (cz - pz) - (cy - py) * (bz - pz)) / d;
            const double wb = ((cy - py) * (az - pz) - (ay - py) * (cz - pz)) / d;
            const double wc = 1.0 - wa - wb;
            if (wa >= 0.0 && wb >= 0.0 && wc >= 0.0)
                f(static_cast<std::uint64_t>(z) * ny + static_cast<std::uint64_t>(y),
                  static_cast<float>(wc * cx + (wb * bx + wa * ax)));
        }
    }
}

}  // namespace kestrum
