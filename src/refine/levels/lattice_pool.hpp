#pragma once
// Reusable buffers for triangle lists placed in lattice coordinates, and the band of cells
// near such a list. Placing a fine level's triangles needs a buffer as large as the model;
// building many positions of an animation one after another would otherwise allocate and
// free that much memory each time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {

// Most buffers the pool keeps, and most triangles of capacity over all of them (512 MiB of
// 36-byte triangles).
inline constexpr std::size_t kLatticePoolMaxEntries = 8;
inline constexpr std::size_t kLatticePoolMaxTriangles = 14'913'080;

// A placed triangle list that goes back to the lattice pool when dropped, provided the pool
// was switched on when it was taken.
class PooledTriangles {
public:
    PooledTriangles() = default;
    PooledTriangles(std::vector<Triangle> triangles, bool pooled)
        : triangles_(std::move(triangles)), pooled_(pooled) {}
    ~PooledTriangles();
    PooledTriangles(PooledTriangles&& other) noexcept;
    PooledTriangles& operator=(PooledTriangles&& other) noexcept;
    PooledTriangles(const PooledTriangles&) = delete;
    PooledTriangles& operator=(const PooledTriangles&) = delete;

    std::vector<Triangle>& triangles() { return triangles_; }
    std::span<const Triangle> triangles() const { return triangles_; }
    std::size_t capacity() const { return triangles_.capacity(); }
    bool pooled() const { return pooled_; }

private:
    friend void lattice_pool_give_back(PooledTriangles& buffer);
    std::vector<Triangle> triangles_;
    bool pooled_ = false;
};

// Places every triangle of the mesh into a buffer from the pool (best fit by capacity) when
// KESTRUM_LATTICE_POOL is set, else into a new one.
std::expected<PooledTriangles, VoxelError> lattice_pool_take(const TriangleMesh& mesh,
                                                             const GridPlacement& placement);

// Offers the buffer to the pool; the caller's buffer is left empty when the pool took it.
void lattice_pool_give_back(PooledTriangles& buffer);

struct LatticePoolEntry {
    std::size_t capacity = 0;
    std::size_t length = 0;
    const Triangle* data = nullptr;
};

// The pooled buffers in pool order; empty when the pool's lock is poisoned.
std::vector<LatticePoolEntry> lattice_pool_entries();

// Frees every pooled buffer.
void release_lattice_pool();

// One byte per cell of an nx x ny x nz grid (index (ny z + y) nx + x): 1 for the cells
// within two cells, per axis, of the cell box of some triangle, 0 for the rest.
std::expected<std::vector<std::uint8_t>, VoxelError> triangle_band_mask(std::span<const Triangle> triangles,
                                                                        std::uint32_t nx, std::uint32_t ny,
                                                                        std::uint32_t nz);

}  // namespace kestrum
