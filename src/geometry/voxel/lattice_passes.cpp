/*
 * Floods the open cells of a box from its faces, in three stages over one shared array of state
 * bytes. The open face cells are marked first, then a few rounds sweep all slab ranges in
 * parallel, each range forwards and then backwards, and a single-threaded queue finishes what the
 * sweeps left. A cell only ever changes from open to reached, so the stages can hand over at any
 * point and a range that misses a neighbour's fresh mark loses nothing for good. A round that
 * changes nothing ends the flood early.
 */
#include "geometry/voxel/lattice_passes.hpp"

#include <atomic>
#include <deque>

namespace kestrum {

namespace {

// Sweep rounds before the rest of the flood is left to a queue; most air is reached in
// the first round, and the queue bounds the cost of winding passages.
constexpr int kSweepRounds = 3;

// Keeps a reference to the box, so the box must outlive it. With `all26` false only the six cells
// that share a face count as neighbours.
struct Neighbourhood {
    const GridDims& box;
    bool all26;

    // Calls f(neighbour index) until it returns true; returns whether it did.
    template <class F>
    bool any(std::uint64_t x, std::uint64_t y, std::uint64_t z, F&& f) const {
        const std::uint64_t sy = box.nx, sz = box.slab_cells();
        const std::uint64_t i = (z * box.ny + y) * box.nx + x;
        if (!all26) {
            return (x > 0 && f(i - 1)) || (y > 0 && f(i - sy)) || (z > 0 && f(i - sz)) ||
                   (x + 1 < box.nx && f(i + 1)) || (y + 1 < box.ny && f(i + sy)) || (z + 1 < box.nz && f(i + sz));
        }
        // The three face neighbours already passed in a forward sweep are tried first, as they are
        // the likeliest to be reached. The loops below offer them to f again, so f must bear being
        // called twice for one cell.
        if ((x > 0 && f(i - 1)) || (y > 0 && f(i - sy)) || (z > 0 && f(i - sz))) return true;
        for (int dz = -1; dz <= 1; ++dz) {
            if ((dz < 0 && z == 0) || (dz > 0 && z + 1 == box.nz)) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                if ((dy < 0 && y == 0) || (dy > 0 && y + 1 == box.ny)) continue;
                for (int dx = -1; dx <= 1; ++dx) {
                    if ((dx < 0 && x == 0) || (dx > 0 && x + 1 == box.nx)) continue;
                    if (dx == 0 && dy == 0 && dz == 0) continue;
                    // A step of -1 wraps in unsigned arithmetic, and adding it to i wraps back to
                    // the right index; the border checks above keep the target inside the box.
                    if (f(i + dz * sz + dy * sy + dx)) return true;
                }
            }
        }
        return false;
    }
};

// Atomic because a sweep reads the border slabs of ranges that other threads are writing. Relaxed
// order is enough: a mark seen late is picked up in a later round or by the queue.
std::uint8_t load(std::span<std::uint8_t> s, std::uint64_t i) {
    return std::atomic_ref<std::uint8_t>(s[i]).load(std::memory_order_relaxed);
}

void store_reached(std::span<std::uint8_t> s, std::uint64_t i) {
    std::atomic_ref<std::uint8_t>(s[i]).store(kFloodReached, std::memory_order_relaxed);
}

bool is_face(const GridDims& b, std::uint64_t x, std::uint64_t y, std::uint64_t z, bool mirror_z0) {
    return x == 0 || x + 1 == b.nx || y == 0 || y + 1 == b.ny || z + 1 == b.nz || (z == 0 && !mirror_z0);
}

// One pass over the slabs [z0, z1), forwards or backwards; true when it reached a cell.
bool sweep(std::span<std::uint8_t> state, const Neighbourhood& nb, std::uint64_t z0, std::uint64_t z1,
           bool forward) {
    const GridDims& b = nb.box;
    bool changed = false;
    const auto reached = [&](std::uint64_t j) { return load(state, j) == kFloodReached; };
    const auto visit = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        const std::uint64_t i = (z * b.ny + y) * b.nx + x;
        // The cell's own state is tested first, so blocked and reached cells cost no neighbour
        // scan.
        if (load(state, i) != kFloodOpen || !nb.any(x, y, z, reached)) return;
        store_reached(state, i);
        changed = true;
    };
    if (forward) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < b.ny; ++y)
                for (std::uint64_t x = 0; x < b.nx; ++x) visit(x, y, z);
    } else {
        // Testing before the decrement lets the unsigned counter run down to z0 itself, even when
        // z0 is 0: for [0, 3) it visits 2, 1, 0.
        for (std::uint64_t z = z1; z-- > z0;)
            for (std::uint64_t y = b.ny; y-- > 0;)
                for (std::uint64_t x = b.nx; x-- > 0;) visit(x, y, z);
    }
    return changed;
}

// Finishes the flood from every reached cell that still has an open neighbour.
void flood_rest_by_queue(std::span<std::uint8_t> state, const Neighbourhood& nb) {
    const GridDims& b = nb.box;
    std::deque<std::uint64_t> queue;
    // Plain reads and writes do here, since the worker threads have ended before the queue stage
    // starts.
    const auto open = [&](std::uint64_t j) { return state[j] == kFloodOpen; };
    for (std::uint64_t z = 0; z < b.nz; ++z)
        for (std::uint64_t y = 0; y < b.ny; ++y)
            for (std::uint64_t x = 0; x < b.nx; ++x) {
                const std::uint64_t i = (z * b.ny + y) * b.nx + x;
                if (state[i] == kFloodReached && nb.any(x, y, z, open)) queue.push_back(i);
            }
    // Marks a cell before queueing it, so no cell is queued twice by this step, and returns false
    // so that `any` goes on to the remaining neighbours.
    const auto reach = [&](std::uint64_t j) {
        if (state[j] == kFloodOpen) {
            state[j] = kFloodReached;
            queue.push_back(j);
        }
        return false;
    };
    while (!queue.empty()) {
        const std::uint64_t i = queue.front();
        queue.pop_front();
        // Takes the index apart again: with nx = 4 and ny = 3, index 17 gives x = 1, y = 4 % 3 = 1
        // and z = 17 / 12 = 1.
        nb.any(i % b.nx, (i / b.nx) % b.ny, i / b.slab_cells(), reach);
    }
}

}  // namespace

void flood_from_faces(std::span<std::uint8_t> state, const GridDims& box, bool mirror_z0,
                      FloodNeighbours neighbours) {
    if (box.cells() == 0) return;
    const Neighbourhood nb{box, neighbours == FloodNeighbours::All26};
    const std::uint64_t ranges = slab_range_count(box.nz, box.slab_cells());
    for_slab_ranges(box.nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < box.ny; ++y)
                for (std::uint64_t x = 0; x < box.nx; ++x) {
                    const std::uint64_t i = (z * box.ny + y) * box.nx + x;
                    if (state[i] == kFloodOpen && is_face(box, x, y, z, mirror_z0)) state[i] = kFloodReached;
                }
    });
    for (int round = 0; round < kSweepRounds; ++round) {
        std::atomic<bool> changed{false};
        for_slab_ranges(box.nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
            // Both results are taken before they are combined; joining the calls with || would
            // skip the backward sweep whenever the forward one reached a cell.
            const bool f = sweep(state, nb, z0, z1, true);
            const bool b = sweep(state, nb, z0, z1, false);
            if (f || b) changed.store(true, std::memory_order_relaxed);
        });
        // With no store in the whole round, every open cell was checked against a state that stood
        // still, so the flood is complete.
        if (!changed.load()) return;
    }
    flood_rest_by_queue(state, nb);
}

}  // namespace kestrum
