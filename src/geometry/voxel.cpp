/*
 * Turns a triangle mesh into a lattice mask where 0 is fluid, 1 is solid and values from 2 up
 * number the fluid cells next to solid. The mesh is filled by parity or by flooding, then small
 * gaps and voids are sealed, wheel plinths and floor gaps are filled, and the boundary cells are
 * numbered. That order matters: each filling step changes which cells are solid, so numbering
 * comes last. A single mask is edited in place throughout, and errors are returned as values.
 */
#include "geometry/voxel.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>

#include "geometry/edge_analysis.hpp"
#include "geometry/slab_raster.hpp"
#include "geometry/solid_fill.hpp"

namespace kestrum {

namespace {

VoxelError error_of(VoxelErrorKind kind) { return VoxelError(kind); }

// Grid extents with x running fastest, then y, then z. With nx = 4 and ny = 3, cell (1, 2, 1) has
// index (1 * 3 + 2) * 4 + 1 = 21.
struct Dims {
    std::uint64_t nx, ny, nz;
    std::uint64_t cells() const { return nx * ny * nz; }
    std::uint64_t index(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return (z * ny + y) * nx + x; }
};

// Inclusive cell box.
struct CellBox {
    // Both corners belong to the box, so lo 2 and hi 4 span 3 cells. An empty box cannot be
    // expressed, which is why box_of returns an optional.
    std::uint64_t lo[3];
    std::uint64_t hi[3];
    std::uint64_t size(int a) const { return hi[a] - lo[a] + 1; }
    std::uint64_t cells() const { return size(0) * size(1) * size(2); }
};

// Accepts only grids with at least one cell per axis and a cell count that fits 64 bits, so the
// products in cells() and index() cannot wrap for cells inside the grid.
std::optional<Dims> checked_dims(GridSize g) {
    if (g.nx < 1 || g.ny < 1 || g.nz < 1) return std::nullopt;
    const auto nx = static_cast<std::uint64_t>(g.nx), ny = static_cast<std::uint64_t>(g.ny),
               nz = static_cast<std::uint64_t>(g.nz);
    std::uint64_t xy = 0, cells = 0;
    // The product is checked in two steps, as either multiplication may overflow by itself.
    if (__builtin_mul_overflow(nx, ny, &xy) || __builtin_mul_overflow(xy, nz, &cells)) return std::nullopt;
    return Dims{nx, ny, nz};
}

// Box of the cells matching `pred`, or none.
template <class Pred>
std::optional<CellBox> box_of(const std::vector<std::uint32_t>& mask, const Dims& d, Pred pred) {
    // The box starts inside out, low corner at the extents and high corner at 0, so the first
    // matching cell sets both corners.
    CellBox box{{d.nx, d.ny, d.nz}, {0, 0, 0}};
    bool any = false;
    for (std::uint64_t z = 0; z < d.nz; ++z)
        for (std::uint64_t y = 0; y < d.ny; ++y) {
            const std::uint32_t* row = mask.data() + d.index(0, y, z);
            for (std::uint64_t x = 0; x < d.nx; ++x) {
                if (!pred(row[x])) continue;
                any = true;
                const std::uint64_t p[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    box.lo[a] = std::min(box.lo[a], p[a]);
                    box.hi[a] = std::max(box.hi[a], p[a]);
                }
            }
        }
    // Without a match the corners are still inside out and must not reach the caller.
    if (!any) return std::nullopt;
    return box;
}

// Grows the box by the given number of cells on each side and clips it to the grid.
CellBox widened(CellBox box, std::uint64_t by, const Dims& d) {
    const std::uint64_t n[3] = {d.nx, d.ny, d.nz};
    for (int a = 0; a < 3; ++a) {
        // Comparing first keeps the unsigned subtraction from wrapping: a low corner of 3 widened
        // by 4 becomes 0.
        box.lo[a] = box.lo[a] > by ? box.lo[a] - by : 0;
        box.hi[a] = std::min(box.hi[a] + by, n[a] - 1);
    }
    return box;
}

// One gap-closing sweep in linear order; changes are seen at once by later cells.
std::uint64_t close_gaps_once(std::vector<std::uint32_t>& c, const Dims& b) {
    std::uint64_t changed = 0;
    const std::uint64_t sx = 1, sy = b.nx, sz = b.nx * b.ny;
    for (std::uint64_t z = 0; z < b.nz; ++z)
        for (std::uint64_t y = 0; y < b.ny; ++y)
            for (std::uint64_t x = 0; x < b.nx; ++x) {
                const std::uint64_t i = b.index(x, y, z);
                if (c[i] != 0) continue;
                // A gap closes only between two solid cells on opposite sides along one axis. In a
                // row 1 0 0 1 neither middle cell qualifies, but once another axis closes the
                // first, the second follows in the same sweep. A cell at the end of an axis has
                // one neighbour there and cannot close along it.
                const bool gx = x > 0 && x + 1 < b.nx && c[i - sx] == 1 && c[i + sx] == 1;
                const bool gy = y > 0 && y + 1 < b.ny && c[i - sy] == 1 && c[i + sy] == 1;
                const bool gz = z > 0 && z + 1 < b.nz && c[i - sz] == 1 && c[i + sz] == 1;
                if (gx || gy || gz) {
                    c[i] = 1;
                    ++changed;
                }
            }
    return changed;
}

// Makes solid every fluid cell that no 26-connected path of fluid cells joins to a
// face of the box.
std::uint64_t fill_voids(std::vector<std::uint32_t>& c, const Dims& b) {
    // A breadth-first flood over fluid cells. Steps across edges and corners count too, so a
    // pocket with even a diagonal opening stays fluid.
    std::vector<std::uint8_t> reached(b.cells(), 0);
    std::deque<std::uint64_t> queue;
    const auto visit = [&](std::uint64_t i) {
        if (c[i] == 0 && reached[i] == 0) {
            // Marked when queued rather than when taken out, so a cell enters the queue at most
            // once.
            reached[i] = 1;
            queue.push_back(i);
        }
    };
    // The flood is seeded from the fluid cells on the six faces of the box.
    for (std::uint64_t z = 0; z < b.nz; ++z)
        for (std::uint64_t y = 0; y < b.ny; ++y)
            for (std::uint64_t x = 0; x < b.nx; ++x)
                if (x == 0 || x + 1 == b.nx || y == 0 || y + 1 == b.ny || z == 0 || z + 1 == b.nz)
                    visit(b.index(x, y, z));
    while (!queue.empty()) {
        const std::uint64_t i = queue.front();
        queue.pop_front();
        // Undoes Dims::index to get the coordinates back from the linear index.
        const std::uint64_t x = i % b.nx, y = (i / b.nx) % b.ny, z = i / (b.nx * b.ny);
        for (int dz = -1; dz <= 1; ++dz) {
            // The edge tests come before the index is formed, since adding -1 to an unsigned 0
            // would wrap around.
            if ((dz < 0 && z == 0) || (dz > 0 && z + 1 == b.nz)) continue;
            for (int dy = -1; dy <= 1; ++dy) {
                if ((dy < 0 && y == 0) || (dy > 0 && y + 1 == b.ny)) continue;
                for (int dx = -1; dx <= 1; ++dx) {
                    if ((dx < 0 && x == 0) || (dx > 0 && x + 1 == b.nx)) continue;
                    visit(b.index(x + dx, y + dy, z + dz));
                }
            }
        }
    }
    std::uint64_t filled = 0;
    for (std::uint64_t i = 0; i < c.size(); ++i)
        if (c[i] == 0 && reached[i] == 0) {
            c[i] = 1;
            ++filled;
        }
    return filled;
}

// Gaps are closed first because that can shut off a pocket, which fill_voids then makes solid.
// Sweeping stops after three rounds, or sooner when a round changes nothing. The result counts
// cells from both steps.
std::uint64_t seal_cells(std::vector<std::uint32_t>& c, const Dims& b) {
    std::uint64_t sealed = 0;
    for (int sweep = 0; sweep < 3; ++sweep) {
        const std::uint64_t changed = close_gaps_once(c, b);
        sealed += changed;
        if (changed == 0) break;
    }
    return sealed + fill_voids(c, b);
}

// Seals within a box around the nonzero cells rather than the whole grid. Each face of that box is
// either a face of the grid or lies in the empty margin, so the void flood starts from the same
// outside and gives the same result.
std::uint64_t seal_mask(std::vector<std::uint32_t>& mask, const Dims& d) {
    auto nonzero = box_of(mask, d, [](std::uint32_t v) { return v != 0; });
    if (!nonzero) return 0;
    const CellBox box = widened(*nonzero, 4, d);
    // If the box covers three quarters of the grid or more, the copy out and back is not worth
    // making and the mask is sealed directly.
    if (4 * box.cells() >= 3 * d.cells()) return seal_cells(mask, d);
    const Dims b{box.size(0), box.size(1), box.size(2)};
    std::vector<std::uint32_t> cut(b.cells());
    for (std::uint64_t z = 0; z < b.nz; ++z)
        for (std::uint64_t y = 0; y < b.ny; ++y)
            std::copy_n(mask.data() + d.index(box.lo[0], y + box.lo[1], z + box.lo[2]), b.nx,
                        cut.data() + b.index(0, y, z));
    const std::uint64_t sealed = seal_cells(cut, b);
    for (std::uint64_t z = 0; z < b.nz; ++z)
        for (std::uint64_t y = 0; y < b.ny; ++y)
            std::copy_n(cut.data() + b.index(0, y, z), b.nx,
                        mask.data() + d.index(box.lo[0], y + box.lo[1], z + box.lo[2]));
    return sealed;
}

// NaN and infinity fail as well as zero and negative values.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Checks the values as given and after scaling to cells, since a finite radius can overflow or
// shrink to zero when multiplied. r * r must be finite because plant_plinth takes a square root
// from it.
bool plinth_valid(const WheelPlinth& p, double s, double ox, double oz) {
    const double r = p.radius * s, w = p.half_width * s;
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && finite_positive(p.radius) &&
           finite_positive(p.half_width) && finite_positive(r) && std::isfinite(r * r) && finite_positive(w) &&
           std::isfinite(p.x * s + ox) && std::isfinite(p.z * s + oz);
}

// Fills the floor below solid cells near a wheel's contact area and returns how many cells it set.
// The plinth must have passed plinth_valid.
std::uint64_t plant_plinth(std::vector<std::uint32_t>& m, const Dims& d, const WheelPlinth& p, double s,
                           double ox, double oz) {
    const double cx = p.x * s + ox, cz = p.z * s + oz, r = p.radius * s, w = p.half_width * s;
    // half is half the width of a circle of radius r, cut 2.5 cells above its lowest point. For r
    // = 10, rise is 7.5 and half is sqrt(100 - 56.25), about 6.61; for r up to 2.5, rise is 0 and
    // half is r.
    const double rise = r - std::min(r, 2.5);
    const double half = std::sqrt(std::max(0.0, r * r - rise * rise));
    // A grid one layer high has nothing above the floor to join it to.
    if (d.ny == 1) return 0;
    std::uint64_t set = 0;
    // These bounds are rounded outwards and clipped to the grid; the tests on cell centres in the
    // loops decide exactly. With cz = 10 and w = 1.5 the loop covers z = 8 to 12, and the centre
    // at 12.5 is then dropped. A plinth beyond the grid gives an empty range.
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
            if (floor_cell != 0) continue;
            // Only columns whose first solid cell is in layer 1 or 2 are filled down to the floor.
            // Higher openings stay fluid, so the plinth does not put loose cells under them.
            if (m[d.index(ux, 1, uz)] != 0) {
                floor_cell = 1;
                set += 1;
            } else if (d.ny >= 3 && m[d.index(ux, 2, uz)] != 0) {
                floor_cell = 1;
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
    // Marks a column not yet reached. Real distances stop at 8, so they cannot collide with it.
    constexpr std::uint8_t kNone = 0xFF;
    const std::uint64_t columns = d.nx * d.nz;
    std::vector<std::uint8_t> gap(columns, 0), distance(columns, kNone);
    std::deque<std::uint64_t> queue;
    for (std::uint64_t z = 0; z < d.nz; ++z)
        for (std::uint64_t x = 0; x < d.nx; ++x) {
            const std::uint64_t c = z * d.nx + x;
            // Columns already on the floor start the search at distance 0; the others record how
            // many cells separate them from it. A gap of 0 at a column off the floor means it
            // cannot be bridged.
            if (m[d.index(x, 0, z)] != 0) {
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
        // Columns at distance 8 are filled but not expanded. With contact at x = 0 and gaps from x
        // = 1 to 12 along one row, columns 1 to 8 are filled and 9 to 12 stay open.
        if (distance[c] >= 8) continue;
        const std::uint64_t x = c % d.nx, z = c / d.nx;
        const auto reach = [&](bool inside, std::uint64_t n) {
            // The search passes only through columns with a bridgeable gap, so a tall opening
            // stops it. inside is tested first because n may have wrapped or left the grid.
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
        // Skips columns that were not reached and those that touched the floor from the start.
        if (distance[c] == kNone || distance[c] == 0) continue;
        const std::uint64_t x = c % d.nx, z = c / d.nx;
        for (std::uint64_t y = 0; y < gap[c]; ++y) {
            m[d.index(x, y, z)] = 1;
            ++set;
        }
    }
    return set;
}

// Looks at the 26 cells around (x, y, z) for the value 1. Cells already numbered from 2 up do not
// count, so numbering one cell does not make its neighbours boundary cells.
bool has_solid_neighbour(const std::vector<std::uint32_t>& m, const Dims& d, std::uint64_t x, std::uint64_t y,
                         std::uint64_t z, bool symmetry) {
    for (int dz = -1; dz <= 1; ++dz) {
        // At z = 0 with dz = -1 this wraps; the next test either skips that layer or replaces the
        // value with 0.
        std::uint64_t nz = z + dz;
        if (dz < 0 && z == 0) {
            if (!symmetry) continue;
            nz = 0;  // the mirror plane reflects the first layer onto itself
        }
        if (dz > 0 && z + 1 == d.nz) continue;
        for (int dy = -1; dy <= 1; ++dy) {
            if ((dy < 0 && y == 0) || (dy > 0 && y + 1 == d.ny)) continue;
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                if ((dx < 0 && x == 0) || (dx > 0 && x + 1 == d.nx)) continue;
                if (m[d.index(x + dx, y + dy, nz)] == 1) return true;
            }
        }
    }
    return false;
}

// Gives fluid cells touching solid the values 2, 3, 4 and so on in linear order and returns how
// many there were. On failure the mask is left partly numbered.
std::expected<std::uint32_t, VoxelError> number_boundary_cells(std::vector<std::uint32_t>& m, const Dims& d,
                                                               const CellBox& solid, bool symmetry) {
    // A boundary cell is at most one step from a solid one, so widening the solid box by 1 misses
    // none.
    const CellBox box = widened(solid, 1, d);
    std::uint64_t k = 0;
    for (std::uint64_t z = box.lo[2]; z <= box.hi[2]; ++z)
        for (std::uint64_t y = box.lo[1]; y <= box.hi[1]; ++y)
            for (std::uint64_t x = box.lo[0]; x <= box.hi[0]; ++x) {
                std::uint32_t& v = m[d.index(x, y, z)];
                if (v != 0 || !has_solid_neighbour(m, d, x, y, z, symmetry)) continue;
                // The last usable k is 4294967293, whose value 2 + k is 4294967295, the largest a
                // 32-bit cell can hold.
                if (k > 4'294'967'293ull) return std::unexpected(error_of(VoxelErrorKind::TooManyBoundaries));
                v = static_cast<std::uint32_t>(2 + k);
                ++k;
            }
    return static_cast<std::uint32_t>(k);
}

}  // namespace

// Common end of both fill modes. It takes over the raw mask, and the two counts and the mode are
// passed through into the lattice unchanged.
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
    try {
        lattice.sealed_cells = seal_mask(mask, *dims);
        // Cells per unit of model length: a resolution of 100 over a reference length of 4 gives
        // 25, so a plinth at x = 2 lies 50 cells from the origin offset.
        const double s = placement.resolution / placement.reference_length;
        const double ox = placement.origin[0], oz = placement.origin[2];
        // Every plinth is checked before the first is planted, as plant_plinth relies on finite
        // values.
        for (const WheelPlinth& p : plinths.plinths)
            if (!plinth_valid(p, s, ox, oz)) return std::unexpected(error_of(VoxelErrorKind::InvalidContact));
        for (const WheelPlinth& p : plinths.plinths) lattice.plinth_cells += plant_plinth(mask, *dims, p, s, ox, oz);
        // Runs after the plinths because the columns they brought down to the floor serve as
        // starting points for the bridging.
        if (plinths.bridge_floor_gaps) lattice.plinth_cells += bridge_floor_gaps(mask, *dims);
    } catch (const std::bad_alloc&) {
        return std::unexpected(error_of(VoxelErrorKind::AllocationFailed));
    }
    lattice.solid_cells = static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1u));
    // Returning here also guarantees that the box search below finds a cell, so its result can be
    // dereferenced.
    if (lattice.solid_cells == 0) return std::unexpected(error_of(VoxelErrorKind::EmptyModel));
    const auto solid = box_of(mask, *dims, [](std::uint32_t v) { return v == 1; });
    auto count = number_boundary_cells(mask, *dims, *solid, symmetry);
    if (!count) return std::unexpected(count.error());
    lattice.boundary_count = *count;
    lattice.mask = std::move(mask);
    return lattice;
}

// Picks the fill mode, rasterises the placed triangles and hands the filled mask to
// finish_voxel_lattice.
std::expected<VoxelLattice, VoxelError> voxelize_into_lattice(const TriangleMesh& mesh, GridSize grid,
                                                              const GridPlacement& placement, bool symmetry,
                                                              const WheelPlinths& plinths, std::uint8_t fill_mode) {
    const auto dims = checked_dims(grid);
    if (!dims) return std::unexpected(error_of(VoxelErrorKind::InvalidGrid));
    // Values other than parity fall back to the open fill; for the automatic mode this is only a
    // starting value that the edge analysis replaces.
    std::uint8_t mode = fill_mode == kFillParity ? kFillParity : kFillOpen;
    if (fill_mode == kFillAutomatic) {
        auto edges = analyze_mesh_edges_cached(mesh);
        if (!edges) return std::unexpected(edges.error());
        // Parity pairs up crossings, which needs a closed surface. A mesh without edges takes the
        // open fill even if it is reported as closed.
        mode = edges->edges > 0 && edges->closed ? kFillParity : kFillOpen;
    }
    auto triangles = placed_triangles(mesh, placement);
    if (!triangles) return std::unexpected(triangles.error());
    const auto nx = static_cast<std::uint32_t>(dims->nx), ny = static_cast<std::uint32_t>(dims->ny),
               nz = static_cast<std::uint32_t>(dims->nz);
    if (mode == kFillParity) {
        auto fill = parity_fill(*triangles, nx, ny, nz);
        if (!fill) return std::unexpected(fill.error());
        // Swapping with an empty vector releases the triangles now, where clear() would keep their
        // memory through the finishing steps.
        std::vector<Triangle>().swap(*triangles);
        return finish_voxel_lattice(std::move(fill->mask), fill->odd_columns, 0, grid, placement, symmetry, plinths,
                                    mode);
    }
    auto raster = raster_triangles_parallel(*triangles, nx, ny, nz, dims->cells());
    if (!raster) return std::unexpected(raster.error());
    // The raster is all the flood needs, so the triangles are released before its arrays are
    // allocated.
    std::vector<Triangle>().swap(*triangles);
    auto fill = voxel_fill_solid(*raster, nx, ny, nz, dims->cells(), symmetry);
    if (!fill) return std::unexpected(fill.error());
    std::vector<std::uint8_t>().swap(*raster);
    return finish_voxel_lattice(std::move(fill->mask), 0, fill->surface_cells, grid, placement, symmetry, plinths,
                                mode);
}

}  // namespace kestrum
