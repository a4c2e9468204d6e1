/*
 * Two ways of turning triangles into a solid mask, both worked through in ranges of z slabs. The
 * parity path gathers where each x column is pierced, sorts those crossings and makes solid the
 * cells between successive pairs. The open path takes a raster of surface cells instead, floods
 * the outside from the faces of a box and makes solid whatever the flood did not reach. Failures
 * travel back as VoxelError values, from worker ranges as well.
 */
#include "geometry/solid_fill.hpp"

#include <bit>
#include <new>

#include "core/par.hpp"
#include "geometry/lattice_passes.hpp"

namespace kestrum {

namespace {

VoxelError allocation_failed() { return VoxelError(VoxelErrorKind::AllocationFailed); }

// Sort key of the IEEE total order on 32-bit floats (-0 before +0).
std::uint32_t total_order_key(float v) {
    // Negative floats are inverted so that larger magnitudes sort lower, and the rest get the top
    // bit so that they sort above them. -0 becomes 0x7FFFFFFF and +0 becomes 0x80000000.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Makes solid the cells of one column whose centres lie between successive pairs of
// crossings; returns whether a crossing was left unpaired.
bool fill_column(std::span<float> crossings, std::span<std::uint32_t> row) {
    // Comparing keys instead of floats keeps the order strict even with a NaN, which std::sort
    // needs.
    std::sort(crossings.begin(), crossings.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    // Signed, so that an empty row gives -1 and the cell loop does not run.
    const auto last = static_cast<std::int64_t>(row.size()) - 1;
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
        // Cell x has its centre at x + 0.5. The first crossing is inclusive and the second
        // exclusive, so two pairs sharing a crossing do not both claim a cell. Crossings 1.2 and
        // 3.5 give x0 = 1 and x1 = 2; the centre at 3.5 is left out.
        const std::int64_t x0 = std::max<std::int64_t>(0, saturating_ceil_i64(double{crossings[k]} - 0.5));
        const std::int64_t x1 = std::min<std::int64_t>(last, saturating_ceil_i64(double{crossings[k + 1]} - 0.5) - 1);
        for (std::int64_t x = x0; x <= x1; ++x) row[x] = 1;
    }
    return crossings.size() % 2 == 1;
}

// Count and place passes for the columns of z in [z_begin, z_end), crossings in
// triangle order within each column.
std::expected<ColumnCrossingTable, VoxelError> crossing_table_for(std::span<const Triangle> triangles,
                                                                  std::uint64_t ny, std::uint64_t z_begin,
                                                                  std::uint64_t z_end) {
    // Columns are numbered z * ny + y over the whole grid; subtracting first_column gives the
    // index within this range's table.
    const std::uint64_t first_column = z_begin * ny;
    const std::uint64_t columns = (z_end - z_begin) * ny;
    ColumnCrossingTable table;
    // Also on worker threads a failed allocation must come back as a value.
    FallibleAllocationScope fallible;
    try {
        table.offsets.assign(columns + 1, 0);
        // Counts go one place up, so the running sum below turns them into start offsets: counts
        // 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
        for (const Triangle& t : triangles)
            for_each_column_crossing(t, ny, z_begin, z_end,
                                     [&](std::uint64_t c, float) { ++table.offsets[c - first_column + 1]; });
        for (std::uint64_t c = 0; c < columns; ++c) {
            // Tested before the addition, since an unsigned sum would wrap silently and leave the
            // table too small.
            if (table.offsets[c + 1] > ~std::uint64_t{0} - table.offsets[c]) return std::unexpected(allocation_failed());
            table.offsets[c + 1] += table.offsets[c];
        }
        table.values.resize(table.offsets[columns]);
        // The write positions are a copy, because offsets must still hold the column starts when
        // the table is returned.
        std::vector<std::uint64_t> cursor(table.offsets.begin(), table.offsets.end() - 1);
        // This pass must visit the same crossings as the counting pass, or a column would run into
        // the next one's values.
        for (const Triangle& t : triangles)
            for_each_column_crossing(t, ny, z_begin, z_end, [&](std::uint64_t c, float x) {
                table.values[cursor[c - first_column]++] = x;
            });
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_failed());
    } catch (const std::length_error&) {
        // A size beyond what the vector can hold throws length_error rather than bad_alloc;
        // callers see one error kind for both.
        return std::unexpected(allocation_failed());
    }
    return table;
}

// Parity fill of the slabs z in [z_begin, z_end) into their part of the mask.
std::expected<std::uint64_t, VoxelError> parity_fill_slabs(std::span<const Triangle> triangles, std::uint64_t nx,
                                                           std::uint64_t ny, std::uint64_t z_begin,
                                                           std::uint64_t z_end, std::span<std::uint32_t> mask) {
    // The table covers this range only, while mask spans the whole grid. Ranges write different
    // rows, so they need no lock.
    auto table = crossing_table_for(triangles, ny, z_begin, z_end);
    if (!table) return std::unexpected(table.error());
    std::uint64_t odd = 0;
    const std::uint64_t columns = (z_end - z_begin) * ny;
    for (std::uint64_t c = 0; c < columns; ++c) {
        const std::uint64_t b = table->offsets[c], e = table->offsets[c + 1];
        if (b == e) continue;
        // A view into the table, so sorting a column's crossings reorders them in place without
        // another allocation.
        const std::span<float> crossings(table->values.data() + b, e - b);
        if (fill_column(crossings, mask.subspan((z_begin * ny + c) * nx, nx))) ++odd;
    }
    return odd;
}

}  // namespace

std::expected<ParityFill, VoxelError> parity_fill(std::span<const Triangle> triangles, std::uint32_t nx,
                                                  std::uint32_t ny, std::uint32_t nz) {
    ParityFill fill;
    if (!try_resize(fill.mask, std::uint64_t{nx} * ny * nz)) return std::unexpected(allocation_failed());
    // Slab ranges are independent: each column's crossings keep triangle order whatever
    // range holds them, so the mask is the same for any number of workers.
    const std::uint64_t ranges = slab_range_count(nz, std::uint64_t{nx} * ny);
    // One slot per range lets workers report without sharing a counter; the sums are made after
    // the loop.
    std::vector<std::expected<std::uint64_t, VoxelError>> results(ranges, std::uint64_t{0});
    const std::span<std::uint32_t> mask(fill.mask);
    for_slab_ranges(nz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t k) {
        results[k] = parity_fill_slabs(triangles, nx, ny, z0, z1, mask);
    });
    for (const auto& r : results) {
        if (!r) return std::unexpected(r.error());
        fill.odd_columns += *r;
    }
    return fill;
}

// Marked cells and open cells shut in by them both come out as 1, and cells the flood reached as
// 0.
std::expected<std::vector<std::uint32_t>, VoxelError> flood_outside_cells(std::span<const std::uint8_t> marked,
                                                                         std::uint64_t bx, std::uint64_t by,
                                                                         std::uint64_t bz, bool symmetry) {
    const FloodBox box{bx, by, bz};
    std::vector<std::uint8_t> state;
    std::vector<std::uint32_t> result;
    if (!try_resize(state, box.cells()) || !try_resize(result, box.cells()))
        return std::unexpected(allocation_failed());
    const std::uint64_t ranges = slab_range_count(bz, bx * by);
    const std::uint64_t slab = bx * by;
    for_slab_ranges(bz, ranges, [&](std::uint64_t z0, std::uint64_t z1, std::size_t) {
        // A nonzero byte of any value blocks the flood.
        for (std::uint64_t i = z0 * slab; i < z1 * slab; ++i) state[i] = marked[i] == 0 ? kFloodOpen : kFloodBlocked;
    });
    // Steps go through cell faces only, so a surface whose cells touch merely along edges still
    // holds the flood back.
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
    if (!try_resize(fill.mask, cell_count)) return std::unexpected(allocation_failed());
    if (!marked) return fill;
    fill.surface_cells = marked->count;

    // One extra layer around the surface, clipped to the grid, gives the flood room to pass round
    // the model inside the box.
    CellBox box = marked->box;
    const std::uint64_t n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = box.lo[a] > 0 ? box.lo[a] - 1 : 0;
        box.hi[a] = std::min(box.hi[a] + 1, n[a] - 1);
    }
    // From three quarters of the grid upwards, cutting out the box saves too little. In a 100-cell
    // cube a 95-cell box (857375 cells) floods the whole grid, and an 80-cell box (512000) is cut
    // out.
    if (4 * box.cells() >= 3 * cell_count) {
        auto flooded = flood_outside_cells(raster.first(cell_count), nx, ny, nz, symmetry);
        if (!flooded) return std::unexpected(flooded.error());
        fill.mask = std::move(*flooded);
        return fill;
    }
    std::vector<std::uint8_t> cut;
    if (!try_resize(cut, box.cells())) return std::unexpected(allocation_failed());
    copy_out_of_box(raster.first(cell_count), nx, ny, box, std::span<std::uint8_t>(cut));
    // The symmetry flag holds only if the box starts at z = 0; otherwise its first layer is not
    // the grid's first layer.
    auto flooded = flood_outside_cells(cut, box.size(0), box.size(1), box.size(2), symmetry && box.lo[2] == 0);
    if (!flooded) return std::unexpected(flooded.error());
    copy_into_box(std::span<const std::uint32_t>(*flooded), std::span<std::uint32_t>(fill.mask), nx, ny, box);
    return fill;
}

// Sparse form of the crossings, keyed by z * ny + y. Columns without a crossing have no entry, and
// values stay in triangle order, unsorted.
std::unordered_map<std::uint64_t, std::vector<float>> collect_column_crossings(std::span<const Triangle> triangles,
                                                                               std::uint32_t ny, std::uint32_t nz) {
    std::unordered_map<std::uint64_t, std::vector<float>> columns;
    for (const Triangle& t : triangles)
        for_each_column_crossing(t, ny, 0, nz, [&](std::uint64_t c, float x) { columns[c].push_back(x); });
    return columns;
}

// The whole grid is one range here, so the offsets are indexed directly by z * ny + y.
std::expected<ColumnCrossingTable, VoxelError> rasterize_triangles_grid(std::span<const Triangle> triangles,
                                                                        std::uint32_t ny, std::uint32_t nz) {
    return crossing_table_for(triangles, ny, 0, nz);
}

}  // namespace kestrum
