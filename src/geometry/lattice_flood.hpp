#pragma once
// Parallel passes over the z slabs of a cell box, and the flood that finds the cells
// reachable from the open faces of a box. Both give the same result for any number of
// workers: passes write only their own slabs, and the flood computes the one closure
// of its seeds however its sweeps interleave.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/par.hpp"

namespace kestrum {

// Cell states of a flood, one byte per box cell.
inline constexpr std::uint8_t kFloodOpen = 0;     // passable, not reached yet
inline constexpr std::uint8_t kFloodBlocked = 1;  // never passed
inline constexpr std::uint8_t kFloodReached = 2;

struct FloodBox {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    std::uint64_t cells() const { return nx * ny * nz; }
};

enum class FloodNeighbours { Faces6, All26 };

// Marks kFloodReached every open cell joined to an open cell on a face of the box by a
// path of open cells. With `mirror_z0` the face z = 0 is a mirror plane and seeds nothing.
void flood_from_faces(std::span<std::uint8_t> state, const FloodBox& box, bool mirror_z0,
                      FloodNeighbours neighbours);

// Number of slab ranges the passes over nz slabs use: one per worker, at most one per slab.
inline std::uint64_t slab_range_count(std::uint64_t nz) {
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(par_worker_limit(), nz));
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

}  // namespace kestrum
