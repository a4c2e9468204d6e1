#pragma once
// Slab binning and the surface raster: the grid is cut along z into slabs, each
// bucket of slabs lists the triangles that reach it, and the raster then marks the
// touched cells bucket by bucket, every bucket written by one thread only.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

// Which slabs each bucket covers. With `slabs_per_bucket` nonzero, bucket t covers
// [t v, min((t + 1) v, nz)); otherwise the z range is split evenly into `buckets`.
struct SlabLayout {
    std::uint64_t nz = 0;
    std::uint64_t buckets = 0;
    std::uint64_t slabs_per_bucket = 0;
    bool cut_to_i32 = false;  // the surface links keep their bucket bounds as signed 32-bit
};

std::int64_t slab_start(const SlabLayout& layout, std::uint64_t t);
std::int64_t slab_end(const SlabLayout& layout, std::uint64_t t);

// Layout of the surface raster: about two buckets per worker, W = min(nz, processors).
SlabLayout raster_slab_layout(std::uint64_t nz, std::uint64_t processors);
// Layout of the surface links: min(2 processors, nz) even buckets.
SlabLayout link_slab_layout(std::uint64_t nz, std::uint64_t processors);
// Layout of the wall normals: the caller's strip count, even buckets.
SlabLayout strip_slab_layout(std::uint64_t nz, std::uint64_t strips);

using SlabBuckets = std::vector<std::vector<std::uint32_t>>;

// Lists, per bucket, the indices in [first, last) of the triangles whose z extent,
// widened by `margin`, reaches the bucket (and one slab more on either side).
SlabBuckets bin_triangles_into_slabs(std::span<const Triangle> triangles, std::size_t first,
                                     std::size_t last, const SlabLayout& layout, double margin);

// Bins all triangles in parallel; every bucket lists its triangles in ascending order.
std::expected<SlabBuckets, VoxelError> bin_triangles_parallel(std::span<const Triangle> triangles,
                                                              const SlabLayout& layout, double margin);

// One byte per cell, 1 where a placed triangle touches the cell.
std::expected<std::vector<std::uint8_t>, VoxelError> raster_triangles_parallel(
    std::span<const Triangle> triangles, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
    std::uint64_t cell_count);

// The same raster computed as with the given processor count (at least 1).
std::expected<std::vector<std::uint8_t>, VoxelError> raster_triangles_with_processors(
    std::span<const Triangle> triangles, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
    std::uint64_t cell_count, std::uint64_t processors);

struct RasterContext {
    std::span<const Triangle> triangles;
    const SlabBuckets* buckets = nullptr;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::uint64_t slabs_per_bucket = 1;
};

// Marks the cells of one piece of the raster, which starts at slab `first_slab`.
void raster_triangle_rows(const RasterContext& context, std::uint64_t first_slab,
                          std::span<std::uint8_t> piece);

}  // namespace kestrum
