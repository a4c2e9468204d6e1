#pragma once
// Wall normals: the direction of the wall each boundary cell touches, packed as one
// or two 32-bit words per boundary record for the flow kernels: three signed bytes
// of a unit vector and a code byte that marks creases and sharp edges.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "geometry/wall/sharp_edge_classification.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_strip_sampling.hpp"

namespace kestrum {

// Crease threshold of the wall normals of every Fast/Mid level, and the threshold an
// unset crease cosine stands for.
inline constexpr double kFastMidSharpCosine = 0.766;

struct WallNormalOptions {
    // A listed normal below this cosine with the cell's mean normal makes a crease;
    // exactly 0 means kFastMidSharpCosine.
    double crease_cosine = 0.0;
    // 0 disables the sharp-edge marking; otherwise the normal cosine below which a
    // mesh edge is sharp.
    double edge_cosine = 0.0;
    double edge_radius = 1.0;  // reach of a sharp edge in cells
    std::uint8_t edge_weights = 0;
    // The Precise solver's sharp-edge treatment, on when crease_cosine is that solver's
    // sharp cosine; `sharp` holds its settings.
    bool sharp_mode = false;
    SharpSettings sharp{};
};

struct WallNormals {
    std::vector<std::uint32_t> words;  // max(B, 1) * words_per_cell
    std::uint64_t words_per_cell = 1;
    std::uint32_t boundary_count = 0;
};

// floor(t), plus 1 when t - floor(t) >= 0.5.
double round_half_up(double t);

// Three signed bytes round(c * 127) of the clamped components; the code byte is 0.
std::uint32_t pack_normal_word(const std::array<double, 3>& v);

std::array<double, 3> mesh_center(const TriangleMesh& mesh);

std::pair<std::uint64_t, std::uint64_t> normal_strip_range(std::uint64_t nz, std::uint64_t strips,
                                                           std::uint64_t strip);

bool has_non_finite_normal(std::span<const std::array<float, 3>> triangle_sums);

// `placed` replaces the placement of the mesh by triangles already in lattice
// coordinates; with `cell_filter` only cells with a nonzero byte take triangle evidence;
// `static_bins` adds the evidence of triangles kept outside the build.
std::expected<WallNormals, VoxelError> build_wall_normals(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box,
    std::uint64_t strip_request, std::optional<std::span<const Triangle>> placed = std::nullopt,
    std::optional<std::span<const std::uint8_t>> cell_filter = std::nullopt,
    const StaticBinNormals& static_bins = {});

// With two strips per processor and no extras.
std::expected<WallNormals, VoxelError> build_wall_normals_default(
    const TriangleMesh& mesh, const std::array<std::uint32_t, 3>& dims,
    const GridPlacement& placement, std::uint8_t symmetry, const VoxelLattice& lattice,
    const WallNormalOptions& options, const std::optional<LinkSkipBox>& skip_box);

}  // namespace kestrum
