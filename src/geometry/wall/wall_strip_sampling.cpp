/*
 * Gathers, for the boundary cells of one strip of z layers, a direction away from solid cells and
 * the normals of nearby triangles. Workers claim strips from a shared counter. Each strip computes
 * its stencil directions first, because the triangle pass turns every normal by them, and then
 * runs the optional static-bin callback over the results. The context is only read, and each strip
 * fills its own StripSamples. A failed allocation becomes that strip's error value.
 */
#include "geometry/wall/wall_strip_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/counting_allocator.hpp"
#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/lattice_math.hpp"

namespace kestrum {

namespace {

struct Offset {
    int dx, dy, dz;
    double inverse_length2;
};

// The 92 stencil offsets: components -2..2 with 1 <= |d|^2 <= 8, dz outermost.
std::vector<Offset> make_stencil() {
    std::vector<Offset> offsets;
    for (int dz = -2; dz <= 2; ++dz) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const int d2 = dx * dx + dy * dy + dz * dz;
                // The upper bound drops the 8 corners like (2,2,2) and the 24 offsets like
                // (2,2,1), whose |d|^2 is 9, so 125 - 1 - 8 - 24 = 92 remain.
                if (d2 >= 1 && d2 <= 8) offsets.push_back({dx, dy, dz, 1.0 / d2});
            }
        }
    }
    return offsets;
}

const std::vector<Offset>& stencil_offsets() {
    // Built on first use; the language guards this initialisation against concurrent workers.
    static const std::vector<Offset> offsets = make_stencil();
    return offsets;
}

bool range_strictly_inside(const LinkSkipBox& box, const CellRange& range) {
    for (int a = 0; a < 3; ++a) {
        if (!(box.lo[a] < range.lo[a] && range.hi[a] < box.hi[a])) return false;
    }
    return true;
}

struct StripTriangle {
    Double3 w0, w1, w2;
    Double3 normal;  // (w1 - w0) x (w2 - w0), twice the area long
    double area2;
};

void add_triangle_evidence(const WallStripContext& ctx, const StripTriangle& tri,
                           std::int64_t z_first, std::int64_t z_last, StripSamples& out) {
    Double3 mn{}, mx{};
    for (int a = 0; a < 3; ++a) {
        mn[a] = std::fmin(std::fmin(tri.w0[a], tri.w1[a]), tri.w2[a]);
        mx[a] = std::fmax(std::fmax(tri.w0[a], tri.w1[a]), tri.w2[a]);
    }
    CellRange range = triangle_cell_range(ctx.dims, mn, mx);
    if (ctx.skip_box && ctx.skip_box->present && range_strictly_inside(*ctx.skip_box, range))
        return;
    // The entries of out belong to this strip's cells, so layers of other strips must not be
    // visited.
    range.lo[2] = std::max(range.lo[2], z_first);
    range.hi[2] = std::min(range.hi[2], z_last);
    const std::int64_t nx = ctx.dims[0], ny = ctx.dims[1];
    for (std::int64_t z = range.lo[2]; z <= range.hi[2]; ++z) {
        for (std::int64_t y = range.lo[1]; y <= range.hi[1]; ++y) {
            for (std::int64_t x = range.lo[0]; x <= range.hi[0]; ++x) {
                const std::size_t index = std::size_t((z * ny + y) * nx + x);
                const std::uint32_t v = ctx.mask[index];
                // Values from 2 up number the boundary cells: 5 reads local_index[3]. Below 2, v -
                // 2 would wrap.
                if (v < 2) continue;
                if (ctx.cell_filter && (*ctx.cell_filter)[index] == 0) continue;
                const Double3 c{x + 0.5, y + 0.5, z + 0.5};
                // The distance to the plane never exceeds the distance to the triangle, so this
                // cheap test drops far cells early; the small excess over 1.5 leaves borderline
                // cells to the exact test below.
                if (std::fabs(dot(sub(c, tri.w0), tri.normal) / tri.area2) > 1.500000001) continue;
                if (ctx.skip_box && strictly_inside(*ctx.skip_box, x, y, z)) continue;
                if (point_triangle_distance(c, tri.w0, tri.w1, tri.w2) > 1.5) continue;
                const std::uint32_t k = ctx.local_index[v - 2];
                // A zero stencil direction gives a dot product of 0 and keeps the triangle's own
                // winding.
                const double s =
                    dot(widen(out.stencil_directions[k]), tri.normal) < 0.0 ? -1.0 : 1.0;
                Float3& sum = out.triangle_sums[k];
                // The normal is twice the area long, so this sum is weighted by area, while the
                // list below holds unit normals.
                for (int a = 0; a < 3; ++a) sum[a] = float(double(sum[a]) + s * tri.normal[a]);
                out.triangle_normals[k].push_back({s * tri.normal[0] / tri.area2,
                                                   s * tri.normal[1] / tri.area2,
                                                   s * tri.normal[2] / tri.area2});
            }
        }
    }
}

void add_strip_triangles(const WallStripContext& ctx, std::uint64_t strip, StripSamples& out) {
    const std::uint64_t nz = ctx.layer_count;
    // Multiplying before dividing spreads the remainder: 10 layers in 3 strips give 0-2, 3-5 and
    // 6-9, without gap or overlap.
    const std::int64_t z_first = std::int64_t(strip * nz / ctx.strip_count);
    const std::int64_t z_last = std::int64_t((strip + 1) * nz / ctx.strip_count) - 1;
    for (const std::uint32_t t : (*ctx.strip_triangles)[strip]) {
        const Triangle& triangle = ctx.triangles[t];
        StripTriangle tri{widen(triangle.v[0]), widen(triangle.v[1]), widen(triangle.v[2]), {}, 0.0};
        tri.normal = cross(sub(tri.w1, tri.w0), sub(tri.w2, tri.w0));
        tri.area2 = safe_norm3(tri.normal);
        // Slivers stop here because area2 is a divisor in the plane test and in the unit normals.
        if (tri.area2 < 1e-12) continue;
        add_triangle_evidence(ctx, tri, z_first, z_last, out);
    }
}

}  // namespace

CellRange triangle_cell_range(const std::array<std::uint32_t, 3>& dims, const Double3& box_min,
                              const Double3& box_max) {
    CellRange range;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t n = dims[a];
        // A centre at x + 0.5 can be within 1.5 of the box when min - 2 <= x <= max + 1; a box
        // from 5.2 to 6.1 gives cells 3 to 8 after rounding outwards.
        const double lo = box_min[a] - 2.0;
        const double hi = box_max[a] + 1.0;
        // A NaN bound opens the axis to the grid's edge. A box far outside the grid gives lo > hi,
        // so loops over the range do nothing.
        range.lo[a] = std::isnan(lo) ? 0 : std::max<std::int64_t>(0, saturating_floor_i64(lo));
        range.hi[a] =
            std::isnan(hi) ? n - 1 : std::min<std::int64_t>(n - 1, saturating_ceil_i64(hi));
    }
    return range;
}

Float3 stencil_direction(const WallStripContext& ctx, std::uint64_t cell) {
    const std::int64_t nx = ctx.dims[0], ny = ctx.dims[1], nz = ctx.dims[2];
    // x runs fastest: with nx = 4 and ny = 3, cell 17 is x = 1, y = 1, z = 1.
    const std::int64_t x = std::int64_t(cell % std::uint64_t(nx));
    const std::int64_t y = std::int64_t(cell / std::uint64_t(nx) % std::uint64_t(ny));
    const std::int64_t z = std::int64_t(cell / (std::uint64_t(nx) * std::uint64_t(ny)));
    Double3 g{0.0, 0.0, 0.0};
    for (const Offset& o : stencil_offsets()) {
        const std::int64_t bx = x + o.dx, by = y + o.dy;
        if (bx < 0 || by < 0 || bx >= nx || by >= ny) continue;
        std::int64_t bz = z + o.dz;
        if (bz < 0) {
            if (ctx.symmetry != 1) continue;
            bz = -bz - 1;  // mirror image across the plane z = 0
        }
        if (bz >= nz) continue;
        if (ctx.mask[std::size_t((bz * ny + by) * nx + bx)] != 1) continue;
        // Each solid cell pushes away with weight 1/distance: (1,0,0) counts 1, (2,0,0) counts 2 /
        // 4 = 0.5.
        g[0] -= o.dx * o.inverse_length2;
        g[1] -= o.dy * o.inverse_length2;
        g[2] -= o.dz * o.inverse_length2;
    }
    const double length = safe_norm3(g);
    // Reached when no solid cell is near or their pushes cancel; dividing would give NaN.
    if (length == 0.0) return {0.0f, 0.0f, 0.0f};
    return {float(g[0] / length), float(g[1] / length), float(g[2] / length)};
}

std::expected<StripSamples, VoxelError> sample_wall_strip(const WallStripContext& ctx,
                                                          std::uint64_t strip) {
    FallibleAllocationScope fallible;
    try {
        const auto& cells = ctx.strip_cells[strip];
        StripSamples out;
        out.stencil_directions.reserve(cells.size());
        for (const std::uint64_t cell : cells)
            out.stencil_directions.push_back(stencil_direction(ctx, cell));
        out.triangle_sums.assign(cells.size(), Float3{0.0f, 0.0f, 0.0f});
        out.triangle_normals.resize(cells.size());
        if (cells.empty()) return out;
        if (ctx.strip_triangles) add_strip_triangles(ctx, strip, out);
        if (ctx.static_bins) {
            for (std::size_t k = 0; k < cells.size(); ++k)
                ctx.static_bins(cells[k], out.stencil_directions[k], out.triangle_sums[k], out.triangle_normals[k]);
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
}

std::vector<std::pair<std::uint64_t, std::expected<StripSamples, VoxelError>>>
wall_strip_worker_loop(const WallStripContext& context, std::atomic<std::uint64_t>& counter) {
    std::vector<std::pair<std::uint64_t, std::expected<StripSamples, VoxelError>>> done;
    for (;;) {
        // fetch_add hands each strip to one worker, and results carry their index because the
        // order of claims varies. Each worker's last claim overshoots strip_count, so a new run
        // needs a fresh counter.
        const std::uint64_t s = counter.fetch_add(1);
        if (s >= context.strip_count) break;
        done.emplace_back(s, sample_wall_strip(context, s));
    }
    return done;
}

}  // namespace kestrum
