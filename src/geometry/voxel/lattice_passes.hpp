#pragma once
// Parallel passes over the z slabs of a grid or box, and the flood that finds the cells
// reachable from the open faces of a box. Both give the same result for any number of
// workers: passes write only their own slabs, and the flood computes the one closure
// of its seeds however its sweeps interleave.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/counting_allocator.hpp"
#include "core/grid_dims.hpp"
#include "core/par.hpp"

namespace kestrum {

// Resizes to n items of `value`, reserving fallibly: false (vector unchanged) when the
// memory cannot be obtained.
template <class T>
bool try_resize(std::vector<T>& items, std::size_t n, const T& value = T{}) {
    if (!try_reserve(items, n)) return false;
    items.assign(n, value);
    return true;
}

// Cell states of a flood, one byte per box cell.
inline constexpr std::uint8_t kFloodOpen = 0;     // passable, not reached yet
inline constexpr std::uint8_t kFloodBlocked = 1;  // never passed
inline constexpr std::uint8_t kFloodReached = 2;

enum class FloodNeighbours { Faces6, All26 };

// Marks kFloodReached every open cell joined to an open cell on a face of the box by a
// path of open cells. With `mirror_z0` the face z = 0 is a mirror plane and seeds nothing.
void flood_from_faces(std::span<std::uint8_t> state, const GridDims& box, bool mirror_z0,
                      FloodNeighbours neighbours);

// Cells below which a slab range is not worth a thread of its own.
inline constexpr std::uint64_t kCellsPerSlabRange = 16384;

// Number of slab ranges the passes over nz slabs of `slab_cells` cells use: one per
// worker, at most one per slab and none smaller than kCellsPerSlabRange cells.
inline std::uint64_t slab_range_count(std::uint64_t nz, std::uint64_t slab_cells) {
    const std::uint64_t by_size = nz * slab_cells / kCellsPerSlabRange;
    return std::max<std::uint64_t>(1, std::min({par_worker_limit(), nz, by_size}));
}

// Runs work(z_begin, z_end, k) over `ranges` consecutive slab ranges of 0..nz on scoped
// threads (on the calling thread when there is one range).
template <class Work>
void for_slab_ranges(std::uint64_t nz, std::uint64_t ranges, Work&& work) {
    const auto range = [&](std::size_t k) { work(nz * k / ranges, nz * (k + 1) / ranges, k); };
    if (ranges <= 1) {
        range(0);
        return;
    }
    par_run_scoped(ranges, range, par_scope_failed);
}

struct MatchingCells {
    CellBox box;
    std::uint64_t count;
};

// The box and number of the grid cells whose value satisfies `pred`, or none.
template <class T, class Pred>
std::optional<MatchingCells> cells_matching(std::span<const T> cells, std::uint64_t nx, std::uint64_t ny,
                                            std::uint64_t nz, Pred pred) {
    const CellBox empty{{std::int64_t(nx), std::int64_t(ny), std::int64_t(nz)}, {0, 0, 0}};
    const std::uint64_t ranges = slab_range_count(nz, nx * ny);
    std::vector<MatchingCells> parts(ranges, MatchingCells{empty, 0});
    for_slab_ranges(nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        MatchingCells& part = parts[k];
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < ny; ++y) {
                const T* row = cells.data() + (z * ny + y) * nx;
                for (std::uint64_t x = 0; x < nx; ++x) {
                    if (!pred(row[x])) continue;
                    ++part.count;
                    const std::int64_t p[3] = {std::int64_t(x), std::int64_t(y), std::int64_t(z)};
                    for (int a = 0; a < 3; ++a) {
                        part.box.lo[a] = std::min(part.box.lo[a], p[a]);
                        part.box.hi[a] = std::max(part.box.hi[a], p[a]);
                    }
                }
            }
    });
    MatchingCells all{empty, 0};
    for (const MatchingCells& part : parts) {
        all.count += part.count;
        for (int a = 0; a < 3; ++a) {
            all.box.lo[a] = std::min(all.box.lo[a], part.box.lo[a]);
            all.box.hi[a] = std::max(all.box.hi[a], part.box.hi[a]);
        }
    }
    if (all.count == 0) return std::nullopt;
    return all;
}

// Calls rows(z, y) for every row of the box, slabs in parallel; z and y are box-relative.
template <class Rows>
void for_box_rows(const CellBox& box, Rows&& rows) {
    const std::uint64_t by = box.size(1), bz = box.size(2);
    for_slab_ranges(bz, slab_range_count(bz, box.size(0) * by), [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < by; ++y) rows(z, y);
    });
}

// Cuts the box out of a grid into a dense array (x fastest).
template <class T>
void copy_out_of_box(std::span<const T> grid, std::uint64_t nx, std::uint64_t ny, const CellBox& box,
                     std::span<T> dense) {
    const std::uint64_t bx = box.size(0), by = box.size(1);
    for_box_rows(box, [&](std::uint64_t z, std::uint64_t y) {
        std::copy_n(grid.data() + ((z + box.lo[2]) * ny + y + box.lo[1]) * nx + box.lo[0], bx,
                    dense.data() + (z * by + y) * bx);
    });
}

// Puts a dense array back at the box's place in the grid.
template <class T>
void copy_into_box(std::span<const T> dense, std::span<T> grid, std::uint64_t nx, std::uint64_t ny,
                   const CellBox& box) {
    const std::uint64_t bx = box.size(0), by = box.size(1);
    for_box_rows(box, [&](std::uint64_t z, std::uint64_t y) {
        std::copy_n(dense.data() + (z * by + y) * bx, bx,
                    grid.data() + ((z + box.lo[2]) * ny + y + box.lo[1]) * nx + box.lo[0]);
    });
}

}  // namespace kestrum
