/*
 * Turns a placed triangle mesh into a numbered lattice mask: 0 for fluid, 1 for solid, and 2
 * upwards for fluid cells touching solid. voxelize_into_lattice picks a parity or open fill and
 * hands the raw 0/1 mask to finish_voxel_lattice, which edits that one vector in place. There the
 * order matters: sealing, then plinths, then floor bridging, and numbering last, because the
 * earlier passes test for the plain values 0 and 1 and may still add solid cells. Scans over the
 * volume are split into ranges of z slabs, and failures come back as VoxelError values.
 */
#include "geometry/voxel/voxel.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <numeric>
#include <queue>
#include <stdexcept>

#include "core/counting_allocator.hpp"
#include "core/grid_dims.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "geometry/voxel/lattice_passes.hpp"
#include "geometry/voxel/slab_raster.hpp"
#include "geometry/voxel/solid_fill.hpp"

namespace kestrum {

namespace {

VoxelError error_of(VoxelErrorKind kind) { return VoxelError(kind); }

using Dims = GridDims;

// Sizes below 1 are refused before the casts to unsigned, where a negative size would turn into a
// huge one. Grids whose cell count checked_cell_count refuses give nullopt too, so later code can
// use cells() without checking again.
std::optional<Dims> checked_dims(GridSize g) {
    if (g.nx < 1 || g.ny < 1 || g.nz < 1) return std::nullopt;
    const Dims dims{static_cast<std::uint32_t>(g.nx), static_cast<std::uint32_t>(g.ny),
                    static_cast<std::uint32_t>(g.nz)};
    if (!checked_cell_count(dims)) return std::nullopt;
    return dims;
}

template <class Pred>
std::optional<MatchingCells> cells_matching(const std::vector<std::uint32_t>& mask, const Dims& d, Pred pred) {
    // The qualified name is needed because, inside this unnamed namespace, the wrapper's own name
    // hides the span version.
    return kestrum::cells_matching(std::span<const std::uint32_t>(mask), d.nx, d.ny, d.nz, pred);
}

CellBox widened(CellBox box, std::int64_t by, const Dims& d) { return widened_in_grid(box, by, {d.nx, d.ny, d.nz}); }

// A box of the mask, worked on in place: cells outside it do not exist for the sealing.
struct BoxView {
    // Borrowed from the mask vector, so the view is valid only while that vector is neither
    // resized nor moved.
    std::uint32_t* base;  // the box's first cell
    Dims box;
    // The box's rows are not contiguous in memory: stepping one y or z must skip the cells of the
    // grid that lie outside the box.
    std::uint64_t sy, sz;  // strides of the whole grid
    // Coordinates count from the box corner and are not range checked. This offset uses the grid
    // strides, unlike box.index, which numbers the box's cells densely for scratch arrays and
    // queues.
    std::uint32_t& at(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return base[z * sz + y * sy + x]; }
};

BoxView view_of(std::vector<std::uint32_t>& mask, const Dims& d, const CellBox& box) {
    const Dims size{static_cast<std::uint32_t>(box.size(0)), static_cast<std::uint32_t>(box.size(1)),
                    static_cast<std::uint32_t>(box.size(2))};
    // The base pointer already includes the offset of the low corner, so view coordinate (0, 0, 0)
    // is the grid cell box.lo.
    return {mask.data() + d.index(box.lo[0], box.lo[1], box.lo[2]), size, d.nx, d.slab_cells()};
}

// A fluid cell between two solid cells along any axis, inside the box.
bool in_gap(const BoxView& v, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    const Dims& b = v.box;
    // A solid cell is never a gap. The sweep relies on this to drop cells that were queued twice.
    if (v.at(x, y, z) != 0) return false;
    // A cell on a box face lacks a neighbour on one side, so it cannot be in a gap along that
    // axis, though it can along the other two.
    return (x > 0 && x + 1 < b.nx && v.at(x - 1, y, z) == 1 && v.at(x + 1, y, z) == 1) ||
           (y > 0 && y + 1 < b.ny && v.at(x, y - 1, z) == 1 && v.at(x, y + 1, z) == 1) ||
           (z > 0 && z + 1 < b.nz && v.at(x, y, z - 1) == 1 && v.at(x, y, z + 1) == 1);
}

// One gap-closing sweep in linear order, where a change is seen at once by the cells
// visited after it. Only the cells in a gap at the start of the sweep and the cells
// after a changed one can change, so those are visited in index order from a heap.
std::uint64_t close_gaps_once(const BoxView& v) {
    const Dims& b = v.box;
    const std::uint64_t ranges = slab_range_count(b.nz, b.slab_cells());
    // One list per range lets the workers collect without sharing a vector. This scan only reads
    // the mask; the writes wait for the serial loop below.
    std::vector<std::vector<std::uint64_t>> found(ranges);
    for_slab_ranges(b.nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < b.ny; ++y)
                for (std::uint64_t x = 0; x < b.nx; ++x)
                    if (in_gap(v, x, y, z)) found[k].push_back(b.index(x, y, z));
    });
    // std::greater makes the smallest index come out first. Cells pushed later have a larger index
    // than the one being handled, so the visiting order stays ascending as in a plain linear
    // sweep.
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> next;
    for (const auto& part : found)
        for (const std::uint64_t i : part) next.push(i);
    std::uint64_t changed = 0;
    while (!next.empty()) {
        const std::uint64_t i = next.top();
        next.pop();
        // Undoes the dense box index. With nx = 10 and ny = 5, i = 123 gives x = 3, y = 12 % 5 = 2
        // and z = 123 / 50 = 2.
        const std::uint64_t x = i % b.nx, y = (i / b.nx) % b.ny, z = i / b.slab_cells();
        // Tested again on popping, because a cell may have been queued by several neighbours and
        // filled already, or may have been queued as a mere candidate.
        if (!in_gap(v, x, y, z)) continue;
        v.at(x, y, z) = 1;
        ++changed;
        // Only the three neighbours with a higher index are queued. A linear sweep has already
        // passed the lower ones, so a gap that opens there is left to the next sweep.
        if (x + 1 < b.nx) next.push(i + 1);
        if (y + 1 < b.ny) next.push(i + b.nx);
        if (z + 1 < b.nz) next.push(i + b.slab_cells());
    }
    return changed;
}

// Makes solid every fluid cell that no 26-connected path of fluid cells joins to a
// face of the box.
std::uint64_t fill_voids(const BoxView& v) {
    const Dims& b = v.box;
    // A scratch copy with one byte per box cell, so the flood can mark cells without disturbing
    // the mask.
    std::vector<std::uint8_t> state(b.cells());
    const std::uint64_t ranges = slab_range_count(b.nz, b.slab_cells());
    for_slab_ranges(b.nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < b.ny; ++y)
                for (std::uint64_t x = 0; x < b.nx; ++x)
                    state[b.index(x, y, z)] = v.at(x, y, z) == 0 ? kFloodOpen : kFloodBlocked;
    });
    flood_from_faces(state, b, false, FloodNeighbours::All26);
    // Cells still marked open after the flood were not reached from a face, so they are enclosed.
    // Each range has its own counter and writes only its own slabs.
    std::vector<std::uint64_t> filled(ranges, 0);
    for_slab_ranges(b.nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < b.ny; ++y)
                for (std::uint64_t x = 0; x < b.nx; ++x)
                    if (state[b.index(x, y, z)] == kFloodOpen) {
                        v.at(x, y, z) = 1;
                        ++filled[k];
                    }
    });
    return std::accumulate(filled.begin(), filled.end(), std::uint64_t{0});
}

// Gaps are closed before voids are filled, since closing a gap can cut a cavity off from the
// outside. The two counts never overlap, because a cell closed by a sweep is solid by the time
// fill_voids looks at it.
std::uint64_t seal_cells(const BoxView& v) {
    std::uint64_t sealed = 0;
    // At most three sweeps run, so a chain of gaps that keeps opening towards lower indices may be
    // left partly open. A sweep without changes ends the loop early, as another would find nothing
    // either.
    for (int sweep = 0; sweep < 3; ++sweep) {
        const std::uint64_t changed = close_gaps_once(v);
        sealed += changed;
        if (changed == 0) break;
    }
    return sealed + fill_voids(v);
}

// Seals the box around the model, widened by 4 cells, or the whole grid when that box
// is not much smaller.
std::uint64_t seal_mask(std::vector<std::uint32_t>& mask, const Dims& d) {
    auto nonzero = cells_matching(mask, d, [](std::uint32_t v) { return v != 0; });
    // An all-fluid mask has no box to seal. This is not an error here; finish_voxel_lattice
    // reports the empty model later.
    if (!nonzero) return 0;
    CellBox box = widened(nonzero->box, 4, d);
    // The whole grid is taken once the box holds at least three quarters of it. In a grid of 100 x
    // 100 x 100, a box of 90 cubed (729,000 cells) is kept, while one of 91 cubed (753,571) is
    // replaced.
    if (4 * box.cells() >= 3 * d.cells()) box = cell_box_before({0, 0, 0}, {std::int64_t(d.nx), std::int64_t(d.ny), std::int64_t(d.nz)});
    return seal_cells(view_of(mask, d, box));
}

// False for NaN and infinity as well as for zero and negative values.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Tests the values both as given and in cells, since scaling by s can overflow or shrink to zero.
// A non-finite s, as from a zero reference length, is caught through r and w. The square of r is
// tested because plant_plinth computes it.
bool plinth_valid(const WheelPlinth& p, double s, double ox, double oz) {
    const double r = p.radius * s, w = p.half_width * s;
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && finite_positive(p.radius) &&
           finite_positive(p.half_width) && finite_positive(r) && std::isfinite(r * r) && finite_positive(w) &&
           std::isfinite(p.x * s + ox) && std::isfinite(p.z * s + oz);
}

// Closes the gap between the floor and model cells at height 1 or 2 inside the contact rectangle,
// and returns how many cells it set. Columns with nothing solid that low stay untouched, so no
// free-standing cells appear.
std::uint64_t plant_plinth(std::vector<std::uint32_t>& m, const Dims& d, const WheelPlinth& p, double s,
                           double ox, double oz) {
    const double cx = p.x * s + ox, cz = p.z * s + oz, r = p.radius * s, w = p.half_width * s;
    // The footprint is the chord of the wheel circle 2.5 cells above its lowest point. For r = 10,
    // rise = 7.5 and half = sqrt(100 - 56.25), about 6.6 cells each way. For r up to 2.5, rise is
    // 0 and half equals r.
    const double rise = r - std::min(r, 2.5);
    const double half = std::sqrt(std::max(0.0, r * r - rise * rise));
    // A single layer has nothing above the floor to connect to, and reading y = 1 below would
    // leave the grid.
    if (d.ny == 1) return 0;
    std::uint64_t set = 0;
    // These bounds are deliberately wide and clipped to the grid; the tests on cell centres in the
    // loops decide. With cz = 5 and w = 1.2 the loop covers z = 3 to 7, but only the centres 4.5
    // and 5.5 pass.
    const std::int64_t z0 = std::max<std::int64_t>(0, saturating_floor_i64(cz - w));
    const std::int64_t z1 = std::min<std::int64_t>(static_cast<std::int64_t>(d.nz) - 1, saturating_ceil_i64(cz + w));
    const std::int64_t x0 = std::max<std::int64_t>(0, saturating_floor_i64(cx - half));
    const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(d.nx) - 1, saturating_ceil_i64(cx + half));
    for (std::int64_t z = z0; z <= z1; ++z) {
        if (std::abs(static_cast<double>(z) + 0.5 - cz) > w) continue;
        for (std::int64_t x = x0; x <= x1; ++x) {
            if (std::abs(static_cast<double>(x) + 0.5 - cx) > half) continue;
            const auto ux = static_cast<std::uint64_t>(x), uz = static_cast<std::uint64_t>(z);
            std::uint32_t& floor_cell = m[d.index(ux, 0, uz)];
            // The column already stands on the floor, perhaps through an earlier plinth, so
            // overlapping plinths do not count a cell twice.
            if (floor_cell != 0) continue;
            if (m[d.index(ux, 1, uz)] != 0) {
                floor_cell = 1;
                set += 1;
            } else if (d.ny >= 3 && m[d.index(ux, 2, uz)] != 0) {
                floor_cell = 1;
                // The cell at height 1 is known to be fluid in this branch, so both cells are new
                // and the count rises by two.
                m[d.index(ux, 1, uz)] = 1;
                set += 2;
            }
        }
    }
    return set;
}

// Fills the floor gaps (1 or 2 cells high) of columns within 8 steps of a column that
// touches the floor.
std::uint64_t bridge_floor_gaps(std::vector<std::uint32_t>& m, const Dims& d) {
    // Marks a column not reached yet. It lies far above the largest distance, 8, so the two cannot
    // be confused.
    constexpr std::uint8_t kNone = 0xFF;
    const std::uint64_t columns = std::uint64_t{d.nx} * d.nz;
    // Both arrays hold one entry per (x, z) column. A gap of 0 means there is nothing to fill: the
    // column touches the floor, or its lowest solid cell is higher than y = 2, or it has none.
    std::vector<std::uint8_t> gap(columns, 0), distance(columns, kNone);
    std::deque<std::uint64_t> queue;
    for (std::uint64_t z = 0; z < d.nz; ++z)
        for (std::uint64_t x = 0; x < d.nx; ++x) {
            const std::uint64_t c = z * d.nx + x;
            if (m[d.index(x, 0, z)] != 0) {
                // Every floor-touching column is a starting point at distance 0, including those
                // plant_plinth has just created.
                distance[c] = 0;
                queue.push_back(c);
            } else if (d.ny >= 2 && m[d.index(x, 1, z)] != 0) {
                gap[c] = 1;
            } else if (d.ny >= 3 && m[d.index(x, 1, z)] == 0 && m[d.index(x, 2, z)] != 0) {
                gap[c] = 2;
            }
        }
    while (!queue.empty()) {
        const std::uint64_t c = queue.front();
        queue.pop_front();
        // A column 8 steps away is still filled but passes nothing on. The queue is first in,
        // first out, so each column gets its shortest distance.
        if (distance[c] >= 8) continue;
        const std::uint64_t x = c % d.nx, z = c / d.nx;
        const auto reach = [&](bool inside, std::uint64_t n) {
            // The search moves only through columns that have a gap themselves, so a column
            // without one blocks the path. The inside test must come first: at a grid edge n may
            // have wrapped around or belong to another row.
            if (inside && distance[n] == kNone && gap[n] != 0) {
                distance[n] = static_cast<std::uint8_t>(distance[c] + 1);
                queue.push_back(n);
            }
        };
        reach(x + 1 < d.nx, c + 1);
        reach(x > 0, c - 1);
        reach(z + 1 < d.nz, c + d.nx);
        reach(z > 0, c - d.nx);
    }
    std::uint64_t set = 0;
    for (std::uint64_t c = 0; c < columns; ++c) {
        // Distance 0 columns touch the floor already, and unreached ones keep their gap.
        if (distance[c] == kNone || distance[c] == 0) continue;
        const std::uint64_t x = c % d.nx, z = c / d.nx;
        for (std::uint64_t y = 0; y < gap[c]; ++y) {
            m[d.index(x, y, z)] = 1;
            ++set;
        }
    }
    return set;
}

// For one slab of the box, whether each cell has a solid cell among its x and y
// neighbours (itself included) in that slab.
void solid_near_in_slab(const std::vector<std::uint32_t>& m, const Dims& d, const CellBox& box, std::uint64_t z,
                        std::vector<std::uint8_t>& row_near, std::vector<std::uint8_t>& out) {
    const std::uint64_t bx = box.size(0), by = box.size(1);
    for (std::uint64_t y = 0; y < by; ++y) {
        // Points into the full grid, while the output arrays are packed to the box, bx cells per
        // row.
        const std::uint32_t* row = m.data() + d.index(box.lo[0], box.lo[1] + y, z);
        std::uint8_t* near = row_near.data() + y * bx;
        for (std::uint64_t x = 0; x < bx; ++x)
            near[x] = static_cast<std::uint8_t>((row[x] == 1) | (x > 0 && row[x - 1] == 1) |
                                                (x + 1 < bx && row[x + 1] == 1));
    }
    // Combining the row results along y covers the 3 x 3 square at the cost of two short passes.
    // The caller joins three such slabs to get the 3 x 3 x 3 block.
    for (std::uint64_t y = 0; y < by; ++y)
        for (std::uint64_t x = 0; x < bx; ++x) {
            const std::uint64_t i = y * bx + x;
            out[i] = static_cast<std::uint8_t>(row_near[i] | (y > 0 && row_near[i - bx]) |
                                               (y + 1 < by && row_near[i + bx]));
        }
}

// Marks the fluid cells of the slabs [z0, z1) of the box that have a solid cell among
// their 26 neighbours; returns how many. The box holds every solid cell with a margin
// of one, so no solid neighbour lies outside it.
std::uint64_t mark_boundary_cells(const std::vector<std::uint32_t>& m, const Dims& d, const CellBox& box,
                                  bool symmetry, std::uint64_t z0, std::uint64_t z1, std::vector<std::uint8_t>& flags) {
    const std::uint64_t bx = box.size(0), by = box.size(1), bz = box.size(2), plane = bx * by;
    std::vector<std::uint8_t> row_near(plane), below(plane, 0), here(plane), above(plane, 0);
    const auto slab_near = [&](std::uint64_t z, std::vector<std::uint8_t>& out) {
        solid_near_in_slab(m, d, box, box.lo[2] + z, row_near, out);
    };
    // Each range works out the slab before its first one itself, so it does not depend on the
    // range that owns that slab.
    if (z0 > 0) slab_near(z0 - 1, below);
    slab_near(z0, here);
    // The mirror plane at z = 0 reflects the first layer onto the layer below it.
    if (z0 == 0 && symmetry && box.lo[2] == 0) below = here;
    std::uint64_t count = 0;
    for (std::uint64_t z = z0; z < z1; ++z) {
        if (z + 1 < bz) slab_near(z + 1, above);
        else std::fill(above.begin(), above.end(), 0);
        for (std::uint64_t y = 0; y < by; ++y) {
            const std::uint32_t* row = m.data() + d.index(box.lo[0], box.lo[1] + y, box.lo[2] + z);
            std::uint8_t* flag = flags.data() + (z * by + y) * bx;
            for (std::uint64_t x = 0; x < bx; ++x) {
                const std::uint64_t i = y * bx + x;
                // The near arrays include the cell itself, so the test for fluid is what keeps
                // solid cells from being flagged.
                flag[x] = static_cast<std::uint8_t>(row[x] == 0 && (below[i] | here[i] | above[i]));
                count += flag[x];
            }
        }
        // The two swaps move the window up one slab without copying. The old below buffer ends up
        // in above, where the next turn overwrites it, so each slab is computed once per range.
        std::swap(below, here);
        std::swap(here, above);
    }
    return count;
}

// Numbers the fluid cells next to the solid in ascending index order. Each slab range
// first marks and counts its boundary cells, so that all ranges can number at once.
std::expected<std::uint32_t, VoxelError> number_boundary_cells(std::vector<std::uint32_t>& m, const Dims& d,
                                                               const CellBox& solid, bool symmetry) {
    // The margin of one takes in every fluid neighbour of the solid, and is what
    // mark_boundary_cells requires of its box.
    const CellBox box = widened(solid, 1, d);
    const std::uint64_t bx = box.size(0), by = box.size(1), slabs = box.size(2);
    std::vector<std::uint8_t> flags(box.cells());
    const std::uint64_t ranges = slab_range_count(slabs, bx * by);
    std::vector<std::uint64_t> first(ranges + 1, 0);
    for_slab_ranges(slabs, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        // All marking ends before any number is written. The neighbour test looks for the value 1
        // and the fluid test for 0, so numbering during this pass would change the results.
        first[k + 1] = mark_boundary_cells(m, d, box, symmetry, z0, z1, flags);
    });
    // Turns the counts into starting offsets. Counts of 5, 3 and 4 become 0, 5, 8 and 12, so the
    // ranges start numbering at 2, 7 and 10, and the last entry is the total.
    for (std::uint64_t k = 0; k < ranges; ++k) first[k + 1] += first[k];
    // Numbers start at 2, so the highest one is the count plus 1. With this limit it is
    // 4,294,967,295, the largest value a 32-bit cell can hold.
    if (first[ranges] > 4'294'967'294ull) return std::unexpected(error_of(VoxelErrorKind::TooManyBoundaries));
    for_slab_ranges(slabs, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        std::uint64_t next = 2 + first[k];
        for (std::uint64_t z = z0; z < z1; ++z)
            for (std::uint64_t y = 0; y < by; ++y) {
                std::uint32_t* row = m.data() + d.index(box.lo[0], box.lo[1] + y, box.lo[2] + z);
                const std::uint8_t* flag = flags.data() + (z * by + y) * bx;
                for (std::uint64_t x = 0; x < bx; ++x)
                    if (flag[x]) row[x] = static_cast<std::uint32_t>(next++);
            }
    });
    return static_cast<std::uint32_t>(first[ranges]);
}

std::expected<VoxelLattice, VoxelError> voxelize_placed(const TriangleMesh& mesh, GridSize grid,
                                                        const GridPlacement& placement, bool symmetry,
                                                        const WheelPlinths& plinths, std::uint8_t fill_mode);

}  // namespace

// Takes over a raw 0/1 mask and returns the finished lattice. The odd-column and surface counts
// are only passed through as statistics. The caller's vector is moved from at once, so its
// contents are gone even when an error is returned.
std::expected<VoxelLattice, VoxelError> finish_voxel_lattice(std::vector<std::uint32_t>&& raw_mask,
                                                             std::uint64_t odd_columns, std::uint64_t surface_cells,
                                                             GridSize grid, const GridPlacement& placement,
                                                             bool symmetry, const WheelPlinths& plinths,
                                                             std::uint8_t fill_mode) {
    std::vector<std::uint32_t> mask = std::move(raw_mask);
    const auto dims = checked_dims(grid);
    if (!dims) return std::unexpected(error_of(VoxelErrorKind::InvalidGrid));
    // A mask of another size would be indexed past its end.
    if (mask.size() != dims->cells()) return std::unexpected(error_of(VoxelErrorKind::InvalidMask));
    VoxelLattice lattice;
    lattice.odd_columns = odd_columns;
    lattice.surface_cells = surface_cells;
    lattice.fill_mode = fill_mode;
    FallibleAllocationScope fallible;
    try {
        lattice.sealed_cells = seal_mask(mask, *dims);
        const double s = placement.resolution / placement.reference_length;
        const double ox = placement.origin[0], oz = placement.origin[2];
        // All plinths are checked before the first one is planted, because plant_plinth relies on
        // finite, positive sizes.
        for (const WheelPlinth& p : plinths.plinths)
            if (!plinth_valid(p, s, ox, oz)) return std::unexpected(error_of(VoxelErrorKind::InvalidContact));
        for (const WheelPlinth& p : plinths.plinths) lattice.plinth_cells += plant_plinth(mask, *dims, p, s, ox, oz);
        // Runs after the plinths so that the columns they brought down to the floor can serve as
        // starting points.
        if (plinths.bridge_floor_gaps) lattice.plinth_cells += bridge_floor_gaps(mask, *dims);
        // Counted again here because sealing, plinths and bridging may have added cells. The
        // numbering needs a box that holds all of them.
        const auto solid = cells_matching(mask, *dims, [](std::uint32_t v) { return v == 1; });
        if (!solid) return std::unexpected(error_of(VoxelErrorKind::EmptyModel));
        lattice.solid_cells = solid->count;
        auto count = number_boundary_cells(mask, *dims, solid->box, symmetry);
        if (!count) return std::unexpected(count.error());
        lattice.boundary_count = *count;
    } catch (const std::bad_alloc&) {
        return std::unexpected(error_of(VoxelErrorKind::AllocationFailed));
    }
    lattice.mask = std::move(mask);
    return lattice;
}

std::expected<VoxelLattice, VoxelError> voxelize_into_lattice(const TriangleMesh& mesh, GridSize grid,
                                                              const GridPlacement& placement, bool symmetry,
                                                              const WheelPlinths& plinths, std::uint8_t fill_mode) {
    // Every pass below, and the worker threads it starts, reports memory that cannot
    // be obtained as AllocationFailed.
    FallibleAllocationScope fallible;
    try {
        return voxelize_placed(mesh, grid, placement, symmetry, plinths, fill_mode);
    } catch (const std::bad_alloc&) {
        return std::unexpected(error_of(VoxelErrorKind::AllocationFailed));
    } catch (const std::length_error&) {
        // Standard containers throw length_error when asked for more elements than they can ever
        // hold, which is treated here as memory that cannot be obtained.
        return std::unexpected(error_of(VoxelErrorKind::AllocationFailed));
    }
}

namespace {

std::expected<VoxelLattice, VoxelError> voxelize_placed(const TriangleMesh& mesh, GridSize grid,
                                                        const GridPlacement& placement, bool symmetry,
                                                        const WheelPlinths& plinths, std::uint8_t fill_mode) {
    const auto dims = checked_dims(grid);
    if (!dims) return std::unexpected(error_of(VoxelErrorKind::InvalidGrid));
    // Any value other than parity starts out as open, and automatic is settled just below. The
    // lattice therefore records the mode that was really used, never automatic.
    std::uint8_t mode = fill_mode == kFillParity ? kFillParity : kFillOpen;
    if (fill_mode == kFillAutomatic) {
        auto edges = analyze_mesh_edges_cached(mesh);
        if (!edges) return std::unexpected(edges.error());
        // A mesh without edges gets the open fill even if it is reported as closed. Parity asked
        // for explicitly skips this check, so it also runs on a mesh that is not closed.
        mode = edges->edges > 0 && edges->closed ? kFillParity : kFillOpen;
    }
    auto triangles = placed_triangles(mesh, placement);
    if (!triangles) return std::unexpected(triangles.error());
    const auto nx = static_cast<std::uint32_t>(dims->nx), ny = static_cast<std::uint32_t>(dims->ny),
               nz = static_cast<std::uint32_t>(dims->nz);
    if (mode == kFillParity) {
        auto fill = parity_fill(*triangles, nx, ny, nz);
        if (!fill) return std::unexpected(fill.error());
        // Swapping with an empty vector gives the memory back now, whereas clear() would keep the
        // capacity. The triangles are no longer needed, and the passes that follow allocate their
        // own arrays.
        std::vector<Triangle>().swap(*triangles);
        return finish_voxel_lattice(std::move(fill->mask), fill->odd_columns, 0, grid, placement, symmetry, plinths,
                                    mode);
    }
    // The open fill goes through a byte raster of the surface, which is released in turn once the
    // flooded mask exists. Its odd-column count is passed as 0, just as the parity path passes 0
    // surface cells.
    auto raster = raster_triangles_parallel(*triangles, nx, ny, nz, dims->cells());
    if (!raster) return std::unexpected(raster.error());
    std::vector<Triangle>().swap(*triangles);
    auto fill = voxel_fill_solid(*raster, nx, ny, nz, dims->cells(), symmetry);
    if (!fill) return std::unexpected(fill.error());
    std::vector<std::uint8_t>().swap(*raster);
    return finish_voxel_lattice(std::move(fill->mask), 0, fill->surface_cells, grid, placement, symmetry, plinths,
                                mode);
}

}  // namespace

}  // namespace kestrum
