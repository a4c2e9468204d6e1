/*
 * Measures, for each non-solid cell that touches a solid one, how far along each connecting link
 * the triangle surface lies, and packs the result as one byte per direction. The entry points
 * check the grid and mask, then link_all_slabs places the triangles, sorts them into z slabs and
 * lets workers run compute_surface_links on each slab. Workers only read the shared mask and write
 * their own result. The slabs are then merged in order into records, and the mask is renumbered
 * last, so a returned error leaves the lattice as it was.
 */
#include "geometry/wall/surface_links.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "core/grid_dims.hpp"
#include "core/par.hpp"
#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/voxel/slab_raster.hpp"

namespace kestrum {

namespace {

// Record k is stored in the mask as k + 2, so the last allowed k, 4294967293, becomes 4294967295,
// the largest 32-bit value.
constexpr std::uint64_t max_records = 4'294'967'294ull;

struct Cell {
    std::int32_t x, y, z;
    bool operator==(const Cell&) const = default;
};

// Coordinates go through uint32 because z can be -1 under symmetry. The final shift folds high
// bits into the low ones, which a hash table may rely on for its buckets.
struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
        std::uint64_t h = std::uint32_t(c.x);
        h = h * 0x9e3779b97f4a7c15ull ^ std::uint32_t(c.y);
        h = h * 0x9e3779b97f4a7c15ull ^ std::uint32_t(c.z);
        return std::size_t(h ^ (h >> 29));
    }
};

// Triangles (slab-local positions) listed per candidate cell.
using CandidateMap = std::unordered_map<Cell, std::vector<std::uint32_t>, CellHash>;

// The planes a slab works on. Solid cells are scanned from scan_first, while the candidate range
// also covers the neighbouring planes their links can reach.
struct SlabFrame {
    std::int64_t nx, ny, nz;
    std::int32_t scan_first;       // first plane scanned for solid cells
    std::int32_t candidate_first;  // lowest plane of the candidate map
    std::int32_t candidate_last;   // highest plane of the candidate map
};

// Tells which cells need no candidate list, because no searched link can enter them. With lo = 10
// and hi = 20, cells 11 to 19 are strictly inside and not searched from; a link from cell 10
// reaches 11 at most, and only 13 to 17 are dropped here. The sums are 64-bit, so they cannot
// overflow.
bool inside_shrunk_skip_box(const LinkSkipBox& box, std::int64_t x, std::int64_t y,
                            std::int64_t z) {
    if (!box.present) return false;
    const std::array<std::int64_t, 3> c{x, y, z};
    for (int a = 0; a < 3; ++a) {
        if (!(std::int64_t(box.lo[a]) + 2 < c[a] && c[a] < std::int64_t(box.hi[a]) - 2)) {
            return false;
        }
    }
    return true;
}

// Files the triangle under each cell it overlaps. The number stored is its position in the slab's
// list, not in the whole mesh, because LinkSearch sizes its stamps by that list.
void list_candidates_of_triangle(const Triangle& t, std::uint32_t local, const SlabFrame& f,
                                 const LinkSkipBox& skip_box, CandidateMap& map) {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    for (int a = 0; a < 3; ++a) {
        const double mn = min3f(t.v[0][a], t.v[1][a], t.v[2][a]);
        const double mx = max3f(t.v[0][a], t.v[1][a], t.v[2][a]);
        // Cell k spans k to k + 1. The range is deliberately wide, and the overlap test below
        // decides: an extent of 3.2 to 3.4 gives cells 2 to 3.
        lo[a] = saturating_floor_i64(mn - 0.5001);
        hi[a] = saturating_floor_i64(mx + 0.5001);
    }
    lo[0] = std::max<std::int64_t>(0, lo[0]);
    hi[0] = std::min(f.nx - 1, hi[0]);
    lo[1] = std::max<std::int64_t>(0, lo[1]);
    hi[1] = std::min(f.ny - 1, hi[1]);
    // z is cut to the candidate planes rather than the grid, since plane -1 counts under symmetry.
    // A triangle wholly outside ends with lo above hi and lists nothing.
    lo[2] = std::max<std::int64_t>(f.candidate_first, lo[2]);
    hi[2] = std::min<std::int64_t>(f.candidate_last, hi[2]);
    for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
        for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
            for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
                if (inside_shrunk_skip_box(skip_box, x, y, z)) continue;
                if (!triangle_box_overlap(t, {x + 0.5, y + 0.5, z + 0.5})) continue;
                map[Cell{std::int32_t(x), std::int32_t(y), std::int32_t(z)}].push_back(local);
            }
        }
    }
}

// Nearest surface along one link, tested over the block of cells the link crosses.
class LinkSearch {
public:
    LinkSearch(std::span<const Triangle> triangles, std::span<const std::uint32_t> slab_triangles,
               const CandidateMap& map)
        : triangles_(triangles),
          slab_triangles_(slab_triangles),
          map_(map),
          stamp_(slab_triangles.size(), 0) {}

    // Smallest fraction t of a hit, or a negative value without one.
    double nearest(const Cell& n, int q) {
        // A new number for each link makes all older stamps stale without clearing them. It is
        // raised before use, so the initial stamp 0 never matches.
        ++link_;
        const auto& e = D3q27Directions[q];
        const Vec3 origin{n.x + 0.5, n.y + 0.5, n.z + 0.5};
        double best = -1.0;
        // Every cell n minus a subset of e's nonzero components: the block the link spans.
        for (int subset = 0; subset < 8; ++subset) {
            Cell c = n;
            bool valid = true;
            for (int a = 0; a < 3; ++a) {
                if (!(subset & (1 << a))) continue;
                // Stepping along a zero component would visit the same cell again. An axis link
                // therefore looks at 2 cells, one diagonal in a plane at 4 and one across all
                // three axes at 8.
                if (e[a] == 0) {
                    valid = false;
                    break;
                }
            }
            if (!valid) continue;
            // Subtracts because n is the non-solid end and the link runs back against e to the
            // solid cell.
            if (subset & 1) c.x -= e[0];
            if (subset & 2) c.y -= e[1];
            if (subset & 4) c.z -= e[2];
            const auto it = map_.find(c);
            if (it == map_.end()) continue;
            for (const std::uint32_t local : it->second) {
                // A triangle is often listed under several cells of the block; the stamp has it
                // tested once per link.
                if (stamp_[local] == link_) continue;
                stamp_[local] = link_;
                const double t = link_triangle_hit(triangles_[slab_triangles_[local]], origin, e);
                if (t >= 0.0 && (best < 0.0 || t < best)) best = t;
            }
        }
        return best;
    }

private:
    std::span<const Triangle> triangles_;
    std::span<const std::uint32_t> slab_triangles_;
    const CandidateMap& map_;
    std::vector<std::uint64_t> stamp_;
    std::uint64_t link_ = 0;
};

SlabFrame slab_frame(GridSize grid, bool symmetry, std::int32_t first_z, std::int32_t end_z) {
    SlabFrame f{grid.nx, grid.ny, grid.nz, first_z, 0, 0};
    // Under symmetry the first slab also scans plane -1, so that solid cells mirrored there give
    // links into plane 0.
    if (first_z == 0 && symmetry) f.scan_first = -1;
    // A slab over planes 10 to 19 needs candidates from 9 to 20, since links reach one plane past
    // either end. Plane -1 is allowed only with symmetry.
    f.candidate_first = std::max(f.scan_first - 1, symmetry ? -1 : 0);
    f.candidate_last = std::min(end_z, grid.nz - 1);
    return f;
}

// Goes from each solid cell to its neighbours instead of the other way round. A link is fixed by
// its solid cell and direction, so it is written once and by one slab only.
void write_slab_links(const SlabFrame& f, std::span<const std::uint32_t> mask, std::int32_t end_z,
                      const LinkSkipBox& skip_box, LinkSearch& search, SlabLinks& out) {
    std::unordered_map<std::uint64_t, std::uint32_t> record_of;
    const std::int64_t plane = f.nx * f.ny;
    for (std::int64_t z = f.scan_first; z < end_z; ++z) {
        const std::int64_t read_z = z < 0 ? 0 : z;  // plane -1 mirrors plane 0
        for (std::int64_t y = 0; y < f.ny; ++y) {
            for (std::int64_t x = 0; x < f.nx; ++x) {
                // Only the value 1 is solid; boundary numbers left by an earlier pass count as
                // non-solid here and below.
                if (mask[std::size_t(read_z * plane + y * f.nx + x)] != 1) continue;
                for (int q = 1; q < 27; ++q) {
                    const auto& e = D3q27Directions[q];
                    const std::int64_t bx = x + e[0], by = y + e[1], bz = z + e[2];
                    // Links that leave the grid are dropped. From the mirrored plane -1 only
                    // directions with a z component of +1 arrive inside.
                    if (bx < 0 || by < 0 || bz < 0 || bx >= f.nx || by >= f.ny || bz >= f.nz) {
                        continue;
                    }
                    const std::uint64_t index = std::uint64_t(bz * plane + by * f.nx + bx);
                    if (mask[index] == 1) continue;
                    // The value offered is the position the next record would take; it is used
                    // only if the cell is new to this slab.
                    auto [it, fresh] =
                        record_of.try_emplace(index, std::uint32_t(out.cells.size()));
                    if (fresh) {
                        out.cells.push_back(index);
                        std::array<std::uint8_t, 27> none;
                        none.fill(link_byte_none);
                        out.bytes.push_back(none);
                        out.directions.push_back(0);
                    }
                    // Links of cells strictly inside the skip box keep this value without being
                    // searched and are not added to the missed count.
                    std::uint8_t byte = link_byte_missed;
                    if (!strictly_inside(skip_box, bx, by, bz)) {
                        const double t = search.nearest(
                            Cell{std::int32_t(bx), std::int32_t(by), std::int32_t(bz)}, q);
                        if (t >= 0.0) {
                            byte = link_fraction_byte(t);
                        } else {
                            ++out.missed;
                        }
                    }
                    out.bytes[it->second][std::size_t(q)] = byte;
                    // Marks the byte as written by this slab, which merge_slab needs to tell it
                    // from an untouched one.
                    out.directions[it->second] |= 1u << q;
                }
            }
        }
    }
}

using SlabResult = std::optional<std::expected<SlabLinks, VoxelError>>;

struct MergedLinks {
    std::vector<std::uint64_t> cells;
    std::vector<std::array<std::uint8_t, 27>> bytes;
    std::uint64_t missed = 0;
};

// A cell beside a slab border can have records in two slabs, one for the solid cells of each. Both
// are joined into one record, which keeps the number from its first appearance.
std::expected<void, VoxelError> merge_slab(
    const SlabLinks& slab, MergedLinks& merged,
    std::unordered_map<std::uint64_t, std::uint32_t>& record_of) {
    for (std::size_t i = 0; i < slab.cells.size(); ++i) {
        auto it = record_of.find(slab.cells[i]);
        if (it == record_of.end()) {
            // Checked only for a cell that is new, so at the limit existing records can still be
            // completed.
            if (merged.cells.size() >= max_records)
                return std::unexpected(VoxelErrorKind::TooManyBoundaries);
            it = record_of.emplace(slab.cells[i], std::uint32_t(merged.cells.size())).first;
            merged.cells.push_back(slab.cells[i]);
            std::array<std::uint8_t, 27> none;
            none.fill(link_byte_none);
            merged.bytes.push_back(none);
        }
        auto& bytes = merged.bytes[it->second];
        for (int q = 1; q < 27; ++q) {
            // Copying all bytes would overwrite directions found by the other slab with
            // link_byte_none.
            if (slab.directions[i] & (1u << q))
                bytes[std::size_t(q)] = slab.bytes[i][std::size_t(q)];
        }
    }
    merged.missed += slab.missed;
    return {};
}

SurfaceLinks pack_links(const MergedLinks& merged) {
    SurfaceLinks links;
    links.boundary_count = merged.cells.size();
    links.missed_links = merged.missed;
    // With no boundary cells the buffer still holds four zero words, so it is never empty.
    links.words.assign(std::max<std::size_t>(link_words_per_record * merged.cells.size(), 4), 0);
    for (std::size_t r = 0; r < merged.bytes.size(); ++r) {
        pack_link_record(merged.bytes[r], std::span<std::uint32_t, 7>(
                                              links.words.data() + r * link_words_per_record, 7));
    }
    return links;
}

// Old numbers are cleared first, so a former boundary cell without a link becomes fluid. The other
// order would wipe out the new numbers.
void renumber_lattice(const MergedLinks& merged, VoxelLattice& lattice) {
    for (auto& v : lattice.mask) {
        if (v >= 2) v = 0;
    }
    for (std::size_t k = 0; k < merged.cells.size(); ++k) {
        lattice.mask[merged.cells[k]] = std::uint32_t(k + 2);
    }
    lattice.boundary_count = std::uint32_t(merged.cells.size());
}

std::optional<std::uint64_t> cell_count_of(GridSize grid) {
    // Tested before the casts, where a negative size would turn into a huge unsigned one.
    if (grid.nx < 1 || grid.ny < 1 || grid.nz < 1) return std::nullopt;
    return checked_cell_count(std::uint64_t(grid.nx), std::uint64_t(grid.ny), std::uint64_t(grid.nz));
}

std::expected<SurfaceLinks, VoxelError> link_all_slabs(std::size_t processors,
                                                       const TriangleMesh& mesh, GridSize grid,
                                                       const GridPlacement& placement, bool symmetry,
                                                       VoxelLattice& lattice,
                                                       const LinkSkipBox& skip_box);

}  // namespace

// Cells on the box's faces do not count as inside: lo = 10 and hi = 20 leave 11 to 19.
bool strictly_inside(const LinkSkipBox& box, std::int64_t x, std::int64_t y, std::int64_t z) {
    if (!box.present) return false;
    const std::array<std::int64_t, 3> c{x, y, z};
    for (int a = 0; a < 3; ++a) {
        if (!(box.lo[a] < c[a] && c[a] < box.hi[a])) return false;
    }
    return true;
}

std::uint8_t link_fraction_byte(double t) {
    const double clamped = std::min(1.0, std::max(0.002, t));
    // Stores t in steps of 1/256: 0.25 gives 64 and 0.5 gives 128, while 1 gives 256 and is capped
    // at 255 to fit the byte.
    return std::uint8_t(std::min(255.0, std::floor(256.0 * clamped)));
}

// Intersects the triangle with the segment from origin to origin - d, hence the reversed signs
// against the usual ray formula. The result is a fraction of the link, also for diagonals: origin
// x = 3.5, d = (1,0,0) and a triangle in the plane x = 3.25 give 0.25. Both windings count as
// hits.
double link_triangle_hit(const Triangle& triangle, const std::array<double, 3>& origin,
                         const std::array<int, 3>& d) {
    const Vec3 a = widen(triangle.v[0]);
    const Vec3 e1 = sub(widen(triangle.v[1]), a);
    const Vec3 e2 = sub(widen(triangle.v[2]), a);
    const Vec3 dir{double(d[0]), double(d[1]), double(d[2])};
    const Vec3 p = cross(e2, dir);
    const double det = dot(e1, p);
    // A determinant near zero means the link runs parallel to the triangle, or the triangle has no
    // area.
    if (std::fabs(det) < 1e-12) return -1.0;
    const Vec3 r = sub(origin, a);
    const double u = dot(r, p) / det;
    // The negated range tests here and below also reject NaN, which would slip through plain
    // comparisons.
    if (!(u >= 0.0 && u <= 1.0)) return -1.0;
    const Vec3 q = cross(r, e1);
    const double v = -dot(dir, q) / det;
    if (!(v >= 0.0 && u + v <= 1.0)) return -1.0;
    const double t = dot(e2, q) / det;
    if (!(t >= 0.0 && t <= 1.0)) return -1.0;
    return t;
}

void pack_link_record(const std::array<std::uint8_t, 27>& bytes, std::span<std::uint32_t, 7> out) {
    // The bytes are merged in with OR, so the words have to start at zero.
    std::fill(out.begin(), out.end(), 0u);
    for (std::size_t q = 0; q < 27; ++q) {
        // Four bytes to a word, lowest first: direction 13 goes to word 3 at bit 8. The top byte
        // of the last word stays zero.
        out[q / 4] |= std::uint32_t(bytes[q]) << (8 * (q % 4));
    }
}

// Computes one slab without touching shared state. slab_triangles must include the triangles near
// planes first_z - 1 to end_z, or hits there are lost.
std::expected<SlabLinks, VoxelError> compute_surface_links(
    std::span<const Triangle> triangles, std::span<const std::uint32_t> slab_triangles,
    GridSize grid, bool symmetry, std::span<const std::uint32_t> mask, const LinkSkipBox& skip_box,
    std::int32_t first_z, std::int32_t end_z) {
    FallibleAllocationScope fallible;
    try {
        const SlabFrame frame = slab_frame(grid, symmetry, first_z, end_z);
        CandidateMap map;
        for (std::size_t i = 0; i < slab_triangles.size(); ++i) {
            list_candidates_of_triangle(triangles[slab_triangles[i]], std::uint32_t(i), frame,
                                        skip_box, map);
        }
        LinkSearch search(triangles, slab_triangles, map);
        SlabLinks out;
        write_slab_links(frame, mask, end_z, skip_box, search, out);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
}

std::expected<SurfaceLinks, VoxelError> build_surface_links(const TriangleMesh& mesh, GridSize grid,
                                                            const GridPlacement& placement,
                                                            bool symmetry, VoxelLattice& lattice,
                                                            const LinkSkipBox& skip_box) {
    return build_surface_links_on(processor_count(), mesh, grid, placement, symmetry, lattice,
                                  skip_box);
}

std::expected<SurfaceLinks, VoxelError> build_surface_links_on(
    std::size_t processors, const TriangleMesh& mesh, GridSize grid, const GridPlacement& placement,
    bool symmetry, VoxelLattice& lattice, const LinkSkipBox& skip_box) {
    const auto cells = cell_count_of(grid);
    if (!cells) return std::unexpected(VoxelErrorKind::InvalidGrid);
    // Later code indexes the mask by cell without checks, so its size must match the grid exactly.
    if (lattice.mask.size() != *cells) return std::unexpected(VoxelErrorKind::InvalidMask);

    // Every allocation below, on this thread or a worker, ends in AllocationFailed.
    FallibleAllocationScope fallible;
    try {
        return link_all_slabs(processors, mesh, grid, placement, symmetry, lattice, skip_box);
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    } catch (const std::length_error&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
}

namespace {

std::expected<SurfaceLinks, VoxelError> link_all_slabs(std::size_t processors,
                                                       const TriangleMesh& mesh, GridSize grid,
                                                       const GridPlacement& placement, bool symmetry,
                                                       VoxelLattice& lattice,
                                                       const LinkSkipBox& skip_box) {
    std::vector<Triangle> triangles;
    if (auto placed = place_triangles_in_grid(mesh, placement, triangles); !placed) {
        return std::unexpected(placed.error());
    }
    // The slab lists name triangles by 32-bit index, which could not address more than this.
    if (triangles.size() > 4'294'967'295ull)
        return std::unexpected(VoxelErrorKind::AllocationFailed);

    const std::size_t p = std::max<std::size_t>(1, processors);
    // min(2 P, nz) slabs, taken by min(slabs, P) workers.
    const SlabLayout layout = link_slab_layout(std::uint64_t(grid.nz), p);
    const std::size_t slabs = layout.buckets;
    const std::size_t workers = std::min(slabs, p);
    auto bins = bin_triangles_parallel(triangles, layout, 1.0);
    if (!bins) return std::unexpected(bins.error());

    const std::span<const std::uint32_t> mask(lattice.mask);
    auto run = [&](std::size_t s) {
        return compute_surface_links(triangles, (*bins)[s], grid, symmetry, mask, skip_box,
                                     std::int32_t(slab_start(layout, s)),
                                     std::int32_t(slab_end(layout, s)));
    };
    // One slot per slab, so workers write without a lock and the slab order survives whichever
    // finishes first.
    std::vector<SlabResult> results(slabs);
    // A worker stops at its first error.
    par_dynamic(
        slabs, workers,
        [&](std::size_t s) {
            results[s] = run(s);
            return results[s]->has_value();
        },
        "surface link worker panicked");

    MergedLinks merged;
    std::unordered_map<std::uint64_t, std::uint32_t> record_of;
    // Merging by slab position rather than completion time keeps the record numbers independent of
    // thread timing.
    for (const auto& result : results) {
        // An empty slot is a slab that was not run. It is passed over so that the loop can still
        // reach the slot holding the error.
        if (!result) continue;
        if (!result->has_value()) return std::unexpected(result->error());
        if (auto ok = merge_slab(**result, merged, record_of); !ok) {
            return std::unexpected(ok.error());
        }
    }
    SurfaceLinks links = pack_links(merged);
    // Comes after packing, which may run out of memory; from here on nothing allocates, so the
    // mask is never left half renumbered.
    renumber_lattice(merged, lattice);
    return links;
}

}  // namespace

}  // namespace kestrum
