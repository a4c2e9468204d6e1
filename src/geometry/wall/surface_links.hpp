#pragma once
// Surface links: for every link from a boundary cell to a solid neighbour, where
// along that link the model's surface lies. The flow kernels read the packed
// records (seven words per boundary cell) to place the wall between cell centres.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/lattice_directions.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

inline constexpr std::size_t link_words_per_record = 7;
inline constexpr std::uint8_t link_byte_none = 127;    // no solid neighbour that way
inline constexpr std::uint8_t link_byte_missed = 128;  // no surface found, or skipped

// Region whose interior takes no surface search: a cell c is strictly inside when
// lo < c < hi on all three axes.
struct LinkSkipBox {
    bool present = false;
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};
};

struct SurfaceLinks {
    std::vector<std::uint32_t> words;  // max(7 * boundary_count, 4)
    std::uint64_t missed_links = 0;
    std::uint64_t boundary_count = 0;
};

// One slab's boundary cells in their order of creation, with 27 bytes and the set
// of directions it wrote for each.
struct SlabLinks {
    std::vector<std::uint64_t> cells;
    std::vector<std::array<std::uint8_t, 27>> bytes;
    std::vector<std::uint32_t> directions;  // bit q set when the slab wrote direction q
    std::uint64_t missed = 0;
};

bool strictly_inside(const LinkSkipBox& box, std::int64_t x, std::int64_t y, std::int64_t z);

// Byte of a surface found at fraction t of a link.
std::uint8_t link_fraction_byte(double t);

// Segment parameter t in [0, 1] where the link from `origin` along -d meets the
// triangle, or a negative value when it does not.
double link_triangle_hit(const Triangle& triangle, const std::array<double, 3>& origin,
                         const std::array<int, 3>& d);

// Packs one record's 27 bytes into its seven words (little end first).
void pack_link_record(const std::array<std::uint8_t, 27>& bytes, std::span<std::uint32_t, 7> out);

// The links of one slab of planes [first_z, end_z).
std::expected<SlabLinks, VoxelError> compute_surface_links(
    std::span<const Triangle> triangles, std::span<const std::uint32_t> slab_triangles,
    GridSize grid, bool symmetry, std::span<const std::uint32_t> mask, const LinkSkipBox& skip_box,
    std::int32_t first_z, std::int32_t end_z);

// Links of every boundary cell of the lattice; renumbers the lattice's boundary cells
// so that a cell's mask value m points at record m - 2.
std::expected<SurfaceLinks, VoxelError> build_surface_links(const TriangleMesh& mesh, GridSize grid,
                                                            const GridPlacement& placement,
                                                            bool symmetry, VoxelLattice& lattice,
                                                            const LinkSkipBox& skip_box);

// As build_surface_links, for a given processor count (slabs and workers follow it).
std::expected<SurfaceLinks, VoxelError> build_surface_links_on(
    std::size_t processors, const TriangleMesh& mesh, GridSize grid, const GridPlacement& placement,
    bool symmetry, VoxelLattice& lattice, const LinkSkipBox& skip_box);

}  // namespace kestrum
