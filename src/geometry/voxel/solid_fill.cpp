/*
 * Finds the solid cells of a voxel grid in two ways. The parity way collects where triangles cross
 * the lines along x, one line per pair of y and z, into a flat table and makes the cells between
 * paired crossings solid, one shell at a time. The flood way starts from a raster of the surface,
 * floods the air in from the box faces and calls everything not reached solid, working on a
 * cut-out box when that saves enough. Both spread over slab ranges whose workers write only their
 * own part of the result.
 */
#include "geometry/voxel/solid_fill.hpp"

#include <array>
#include <bit>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/par.hpp"
#include "geometry/voxel/lattice_passes.hpp"

namespace kestrum {

namespace {

VoxelError allocation_failed() { return VoxelError(VoxelErrorKind::AllocationFailed); }

// Sort key of the IEEE total order on 32-bit floats (-0 before +0).
std::uint32_t total_order_key(float v) {
    // Flipping all bits of a negative value reverses the order among negatives and puts them below
    // the positives, whose top bit gets set: -0 becomes 0x7fffffff and +0 becomes 0x80000000.
    // Unlike < on floats, the key also gives NaN a fixed place, and std::sort needs such a
    // consistent order.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Makes solid the cells of one column whose centres lie between successive pairs of
// crossings of one shell; returns whether a crossing was left unpaired.
bool fill_pairs(std::span<float> crossings, std::span<std::uint32_t> row) {
    // Sorts in place, so the caller's crossings are reordered.
    std::sort(crossings.begin(), crossings.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    const auto last = static_cast<std::int64_t>(row.size()) - 1;
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
        // A cell is solid when its centre x + 0.5 lies in the half-open span from one crossing to
        // the next. Crossings 1.2 and 3.5 give x0 = ceil(0.7) = 1 and x1 = ceil(3.0) - 1 = 2, so
        // cells 1 and 2 are filled. Leaving out the far end means that two spans meeting at a
        // centre do not both claim it.
        const std::int64_t x0 = std::max<std::int64_t>(0, saturating_ceil_i64(double{crossings[k]} - 0.5));
        const std::int64_t x1 = std::min<std::int64_t>(last, saturating_ceil_i64(double{crossings[k + 1]} - 0.5) - 1);
        for (std::int64_t x = x0; x <= x1; ++x) row[x] = 1;
    }
    // An odd crossing out is the last in sort order and fills nothing.
    return crossings.size() % 2 == 1;
}

// Fills one column from its crossings, each tagged with the shell of its triangle:
// every shell's crossings pair up on their own and the column is solid wherever any
// shell is, so shells that cut into each other do not cancel. Returns whether some
// shell left a crossing unpaired.
bool fill_column(std::span<float> crossings, std::span<const std::uint32_t> shells,
                 std::span<std::uint32_t> row) {
    // An empty tag list means there is just one shell. Columns met by one shell only also take
    // this short way and need no scratch list.
    if (shells.empty() || std::all_of(shells.begin(), shells.end(),
                                      [&](std::uint32_t s) { return s == shells.front(); }))
        return fill_pairs(crossings, row);
    // Pairing by shell matters when shells overlap. If one crosses at 1 and 5 and another at 3 and
    // 8, pairing all four together would leave 3 to 5 empty, while pairing each on its own fills 1
    // to 8.
    std::vector<std::pair<std::uint32_t, float>> tagged;
    tagged.reserve(crossings.size());
    for (std::size_t k = 0; k < crossings.size(); ++k) tagged.emplace_back(shells[k], crossings[k]);
    std::stable_sort(tagged.begin(), tagged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<float> one_shell;
    bool odd = false;
    for (std::size_t a = 0; a < tagged.size();) {
        std::size_t b = a;
        one_shell.clear();
        while (b < tagged.size() && tagged[b].first == tagged[a].first) one_shell.push_back(tagged[b++].second);
        // The call stands before the || so that it runs for every shell; the other way round, one
        // odd shell would stop the later ones from being filled.
        odd = fill_pairs(one_shell, row) || odd;
        a = b;
    }
    return odd;
}

// Count and place passes for the columns of z in [z_begin, z_end), crossings in
// triangle order within each column.
std::expected<ColumnCrossingTable, VoxelError> crossing_table_for(std::span<const Triangle> triangles,
                                                                  std::span<const std::uint32_t> shell_of,
                                                                  std::uint64_t ny, std::uint64_t z_begin,
                                                                  std::uint64_t z_end) {
    // Columns are numbered z * ny + y over the whole grid, and the table covers only this range,
    // so the first column's number is taken off each index.
    const std::uint64_t first_column = z_begin * ny;
    const std::uint64_t columns = (z_end - z_begin) * ny;
    ColumnCrossingTable table;
    // Also on worker threads a failed allocation must come back as a value.
    FallibleAllocationScope fallible;
    try {
        // Counts go one place further on, so that the running sum turns them into start offsets:
        // counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5. Column c then owns the
        // values from offsets[c] up to offsets[c + 1].
        table.offsets.assign(columns + 1, 0);
        for (const Triangle& t : triangles)
            for_each_column_crossing(t, ny, z_begin, z_end,
                                     [&](std::uint64_t c, float) { ++table.offsets[c - first_column + 1]; });
        for (std::uint64_t c = 0; c < columns; ++c) {
            // A total beyond 64 bits would wrap into offsets that are too small, so it is reported
            // as a failed allocation.
            if (table.offsets[c + 1] > ~std::uint64_t{0} - table.offsets[c]) return std::unexpected(allocation_failed());
            table.offsets[c + 1] += table.offsets[c];
        }
        table.values.resize(table.offsets[columns]);
        if (!shell_of.empty()) table.shells.resize(table.offsets[columns]);
        // Each column's cursor starts at its offset and moves on with each value placed. The
        // second pass must visit exactly the crossings that the first one counted, or values would
        // spill into the next column.
        std::vector<std::uint64_t> cursor(table.offsets.begin(), table.offsets.end() - 1);
        for (std::size_t k = 0; k < triangles.size(); ++k)
            for_each_column_crossing(triangles[k], ny, z_begin, z_end, [&](std::uint64_t c, float x) {
                const std::uint64_t at = cursor[c - first_column]++;
                table.values[at] = x;
                if (!shell_of.empty()) table.shells[at] = shell_of[k];
            });
    } catch (const std::bad_alloc&) {
        // A size beyond what a vector can ever hold throws length_error instead of bad_alloc, so
        // both are caught.
        return std::unexpected(allocation_failed());
    } catch (const std::length_error&) {
        return std::unexpected(allocation_failed());
    }
    return table;
}

// Parity fill of the slabs z in [z_begin, z_end) into their part of the mask.
std::expected<std::uint64_t, VoxelError> parity_fill_slabs(std::span<const Triangle> triangles,
                                                           std::span<const std::uint32_t> shell_of, std::uint64_t nx,
                                                           std::uint64_t ny, std::uint64_t z_begin,
                                                           std::uint64_t z_end, std::span<std::uint32_t> mask) {
    // Each range walks all the triangles and keeps only the crossings in its own slabs, so the
    // ranges share no table.
    auto table = crossing_table_for(triangles, shell_of, ny, z_begin, z_end);
    if (!table) return std::unexpected(table.error());
    std::uint64_t odd = 0;
    const std::uint64_t columns = (z_end - z_begin) * ny;
    FallibleAllocationScope fallible;  // columns of several shells sort in a scratch list
    for (std::uint64_t c = 0; c < columns; ++c) {
        const std::uint64_t b = table->offsets[c], e = table->offsets[c + 1];
        // A column without crossings stays as it was, which is empty in a fresh mask.
        if (b == e) continue;
        const std::span<float> crossings(table->values.data() + b, e - b);
        const auto shells = table->shells.empty() ? std::span<const std::uint32_t>()
                                                  : std::span<const std::uint32_t>(table->shells).subspan(b, e - b);
        try {
            // The mask is that of the whole grid, so the row is found from the global column
            // number; ranges cover different columns and never write the same row.
            if (fill_column(crossings, shells, mask.subspan((z_begin * ny + c) * nx, nx))) ++odd;
        } catch (const std::bad_alloc&) {
            return std::unexpected(allocation_failed());
        }
    }
    return odd;
}

// Union-find root with path halving.
std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Both zeros are one corner.
std::array<std::uint32_t, 3> corner_key(const Vertex& v) {
    // Corners match only when their coordinates are equal bit for bit. Since +0 and -0 are equal
    // but differ in bits, both are stored as 0; otherwise triangles meeting on a zero plane could
    // fall into separate shells.
    std::array<std::uint32_t, 3> key{};
    for (int a = 0; a < 3; ++a) key[a] = v[a] == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v[a]);
    return key;
}

// Open-addressing table that keeps the first value stored under each key; key and
// value share one slot so that a probe touches one cache line.
template <class Key>
class FirstValueTable {
public:
    explicit FirstValueTable(std::size_t items) {
        // The capacity is a power of two so that the mask can cut a hash down to a slot: 1000
        // items give 2048 slots and the mask 2047.
        std::size_t capacity = 16;
        while (capacity < 2 * items) capacity *= 2;
        slots_.assign(capacity, Slot{Key{}, kEmpty});
        mask_ = capacity - 1;
    }

    // The value first stored under `key`, or `value` (now stored) when the key is new.
    std::uint32_t first_or_insert(const Key& key, std::uint32_t value) {
        // Linear probing, wrapping round at the end of the table. Nothing is ever removed, so the
        // first empty slot proves that the key is new.
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.value == kEmpty) {
                slot = Slot{key, value};
                return value;
            }
            if (slot.key == key) return slot.value;
        }
    }

private:
    // This value marks a free slot and must never be stored as a real one. Triangle numbers stay
    // below it because parity_fill refuses lists longer than 32 bits can count.
    static constexpr std::uint32_t kEmpty = ~0u;

    struct Slot {
        Key key;
        std::uint32_t value;
    };

    static std::size_t hash(std::uint64_t k) {
        // The multiplication carries differences towards the high bits, while the mask keeps only
        // the low ones, so the last shift folds the high bits back down.
        k ^= k >> 31;
        k *= 0x9e3779b97f4a7c15ull;
        return std::size_t(k ^ (k >> 29));
    }
    static std::size_t hash(const std::array<std::uint32_t, 3>& k) {
        return hash((std::uint64_t{k[0]} << 32 | k[1]) * 0xff51afd7ed558ccdull ^ k[2]);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

}  // namespace

// Groups triangles that are joined through shared edges, using union-find; touching at a single
// corner does not join them. Whether a group really is closed is not tested. Returns a shell
// number for each triangle and sets the number of shells.
std::vector<std::uint32_t> closed_shells(std::span<const Triangle> triangles, std::uint32_t& shell_count) {
    std::vector<std::uint32_t> parent(triangles.size());
    for (std::uint32_t t = 0; t < parent.size(); ++t) parent[t] = t;
    {
        // Both tables live in this block only, so their memory is free again before the result
        // arrays are allocated.
        FirstValueTable<std::array<std::uint32_t, 3>> corner_ids(triangles.size());
        // n triangles have at most 3n different edges, and this size gives at least 3n + 1 slots,
        // so a probe always finds a free one.
        FirstValueTable<std::uint64_t> first_owner(3 * triangles.size() / 2 + 1);
        std::uint32_t next_id = 0;
        for (std::uint32_t t = 0; t < triangles.size(); ++t) {
            std::array<std::uint32_t, 3> ids{};
            for (int k = 0; k < 3; ++k) {
                ids[k] = corner_ids.first_or_insert(corner_key(triangles[t].v[k]), next_id);
                // Earlier corners have ids below next_id, so getting next_id back means that the
                // corner was new.
                if (ids[k] == next_id) ++next_id;
            }
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = ids[k], b = ids[(k + 1) % 3];
                // Two equal corners make an edge of no length, which joins nothing.
                if (a == b) continue;
                // The smaller id goes into the high half, so an edge has the same key whichever
                // way a triangle runs along it. The first triangle on an edge becomes its owner,
                // and each later one is joined to that owner's group.
                const std::uint32_t owner = first_owner.first_or_insert((std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), t);
                if (owner != t) parent[root_of(parent, t)] = root_of(parent, owner);
            }
        }
    }
    // Shells numbered in the order of their first triangle.
    std::vector<std::uint32_t> shell(triangles.size());
    std::vector<std::uint32_t> number(triangles.size(), ~0u);
    shell_count = 0;
    for (std::uint32_t t = 0; t < triangles.size(); ++t) {
        // Root numbers depend on the order of the joins, so they are renumbered by first
        // appearance: roots 2, 1, 2, 1 become shells 0, 1, 0, 1.
        std::uint32_t& n = number[root_of(parent, t)];
        if (n == ~0u) n = shell_count++;
        shell[t] = n;
    }
    return shell;
}

std::expected<ParityFill, VoxelError> parity_fill(std::span<const Triangle> triangles, std::uint32_t nx,
                                                  std::uint32_t ny, std::uint32_t nz) {
    ParityFill fill;
    if (!try_resize(fill.mask, std::uint64_t{nx} * ny * nz)) return std::unexpected(allocation_failed());
    // Slab ranges are independent: each column's crossings keep triangle order whatever
    // range holds them, so the mask is the same for any number of workers.
    const std::uint64_t ranges = slab_range_count(nz, std::uint64_t{nx} * ny);
    // One slot per range lets each worker leave its count or its error without locking; they are
    // read after all ranges are done.
    std::vector<std::expected<std::uint64_t, VoxelError>> results(ranges, std::uint64_t{0});
    // Triangle numbers are 32-bit in closed_shells, so this check has to come before the call.
    if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(allocation_failed());
    std::vector<std::uint32_t> shell_of;
    try {
        FallibleAllocationScope fallible;
        std::uint32_t shells = 0;
        shell_of = closed_shells(triangles, shells);
        // One shell needs no tags: its crossings pair up as they are.
        if (shells <= 1) std::vector<std::uint32_t>().swap(shell_of);
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_failed());
    }
    const std::span<std::uint32_t> mask(fill.mask);
    for_slab_ranges(nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        results[k] = parity_fill_slabs(triangles, shell_of, nx, ny, z0, z1, mask);
    });
    for (const auto& r : results) {
        // Any failed range fails the whole fill, so a partly filled mask is never returned.
        if (!r) return std::unexpected(r.error());
        fill.odd_columns += *r;
    }
    return fill;
}

// Returns 0 for the cells that air reaches from a face and 1 for the rest, which are the marked
// cells and the hollows they enclose. With `symmetry` the face z = 0 lets no air in, so a shape
// open only towards that plane is filled as if closed.
std::expected<std::vector<std::uint32_t>, VoxelError> flood_outside_cells(std::span<const std::uint8_t> marked,
                                                                         std::uint64_t bx, std::uint64_t by,
                                                                         std::uint64_t bz, bool symmetry) {
    const GridDims box{static_cast<std::uint32_t>(bx), static_cast<std::uint32_t>(by), static_cast<std::uint32_t>(bz)};
    std::vector<std::uint8_t> state;
    std::vector<std::uint32_t> result;
    if (!try_resize(state, box.cells()) || !try_resize(result, box.cells()))
        return std::unexpected(allocation_failed());
    const std::uint64_t ranges = slab_range_count(bz, bx * by);
    const std::uint64_t slab = bx * by;
    for_slab_ranges(bz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        for (std::uint64_t i = z0 * slab; i < z1 * slab; ++i) state[i] = marked[i] == 0 ? kFloodOpen : kFloodBlocked;
    });
    flood_from_faces(state, box, symmetry, FloodNeighbours::Faces6);
    for_slab_ranges(bz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        for (std::uint64_t i = z0 * slab; i < z1 * slab; ++i) result[i] = state[i] == kFloodReached ? 0 : 1;
    });
    return result;
}

std::expected<OpenFill, VoxelError> voxel_fill_solid(std::span<const std::uint8_t> raster, std::uint32_t nx,
                                                     std::uint32_t ny, std::uint32_t nz, std::uint64_t cell_count,
                                                     bool symmetry) {
    OpenFill fill;
    // A raster shorter than the grid would be read past its end.
    if (raster.size() < cell_count || cell_count != std::uint64_t{nx} * ny * nz)
        return std::unexpected(VoxelError(VoxelErrorKind::InvalidMask));
    const auto marked = cells_matching(raster.first(cell_count), nx, ny, nz, [](std::uint8_t b) { return b == 1; });
    // The mask is allocated before the early return, so a raster without marks still gives a
    // full-sized mask of zeros.
    if (!try_resize(fill.mask, cell_count)) return std::unexpected(allocation_failed());
    if (!marked) return fill;
    fill.surface_cells = marked->count;

    const CellBox box = widened_in_grid(marked->box, 1, {nx, ny, nz});
    // From three quarters of the grid upwards, cutting out and putting back would save too little,
    // so the whole grid is flooded. In a grid of 1,000,000 cells, a box of 800,000 takes this way
    // and one of 700,000 is cut out.
    if (4 * box.cells() >= 3 * cell_count) {
        auto flooded = flood_outside_cells(raster.first(cell_count), nx, ny, nz, symmetry);
        if (!flooded) return std::unexpected(flooded.error());
        fill.mask = std::move(*flooded);
        return fill;
    }
    std::vector<std::uint8_t> cut;
    if (!try_resize(cut, box.cells())) return std::unexpected(allocation_failed());
    copy_out_of_box(raster.first(cell_count), nx, ny, box, std::span<std::uint8_t>(cut));
    // The box's lowest slab is the mirror plane only if the box starts at z = 0; higher up it
    // borders on ordinary air and must let the flood in.
    auto flooded = flood_outside_cells(cut, box.size(0), box.size(1), box.size(2), symmetry && box.lo[2] == 0);
    if (!flooded) return std::unexpected(flooded.error());
    // Only the box is written back. The cells around it hold no marks and keep the 0 they were
    // given at allocation.
    copy_into_box(std::span<const std::uint32_t>(*flooded), std::span<std::uint32_t>(fill.mask), nx, ny, box);
    return fill;
}

std::unordered_map<std::uint64_t, std::vector<float>> collect_column_crossings(std::span<const Triangle> triangles,
                                                                               std::uint32_t ny, std::uint32_t nz) {
    // Keyed by z * ny + y, with an entry only for columns that are crossed. The values stand in
    // triangle order and are not sorted by x.
    std::unordered_map<std::uint64_t, std::vector<float>> columns;
    for (const Triangle& t : triangles)
        for_each_column_crossing(t, ny, 0, nz, [&](std::uint64_t c, float x) { columns[c].push_back(x); });
    return columns;
}

std::expected<ColumnCrossingTable, VoxelError> rasterize_triangles_grid(std::span<const Triangle> triangles,
                                                                        std::uint32_t ny, std::uint32_t nz) {
    // Without shell numbers the table's shell list stays empty. One range covers all slabs, so the
    // table's columns are numbered as in the whole grid.
    return crossing_table_for(triangles, {}, ny, 0, nz);
}

}  // namespace kestrum
