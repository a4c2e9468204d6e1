/*
 * Turns mesh triangles from model units into lattice coordinates in two stages. A placement is
 * first checked and resolved into one transform, which is then applied vertex by vertex. The
 * whole-mesh path resolves the transform itself and fills the output in parallel chunks, while the
 * window path takes a resolved transform and an index range, so callers can split the work and
 * share the transform read-only. Both paths fail as a whole if a triangle they place gets a
 * non-finite coordinate.
 */
#include "geometry/voxel/grid_placement.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/counting_allocator.hpp"
#include "core/par.hpp"
#include "geometry/mesh/placement.hpp"
#include "geometry/voxel/lattice_math.hpp"

namespace kestrum {

namespace {

// An index beyond z stays beyond z, so that the placement rejects it.
SignedAxis signed_axis(std::uint64_t index, std::int8_t sign) {
    // The clamp comes before the narrowing: 256 cast straight to eight bits would become 0 and
    // pass as the x axis.
    return {static_cast<std::uint8_t>(std::min<std::uint64_t>(index, 3)), sign};
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

bool reaches_window(const Triangle& t, const TriangleWindow& w) {
    const float ymin = min3f(t.v[0][1], t.v[1][1], t.v[2][1]);
    const float ymax = max3f(t.v[0][1], t.v[1][1], t.v[2][1]);
    const float zmin = min3f(t.v[0][2], t.v[1][2], t.v[2][2]);
    const float zmax = max3f(t.v[0][2], t.v[1][2], t.v[2][2]);
    // Both intervals are closed, so a triangle that only touches the window's edge is kept. This
    // tests the bounding box, so a kept triangle may still miss the window.
    return w.y_min <= ymax && ymin <= w.y_max && w.z_min <= zmax && zmin <= w.z_max;
}

// The ranges may be unsorted or overlap, as each is tested in turn; one with start equal to end
// excludes nothing.
bool is_excluded(std::span<const IndexRange> excluded, std::uint64_t i) {
    return std::any_of(excluded.begin(), excluded.end(),
                       [i](const IndexRange& r) { return r.start <= i && i < r.end; });
}

}  // namespace

std::expected<PlacementTransform, VoxelError> placement_transform(const TriangleMesh& mesh,
                                                                  const GridPlacement& gp) {
    auto placed = place_model(mesh.min, mesh.max, gp.unit_scale, signed_axis(gp.up_axis, gp.up_sign),
                              signed_axis(gp.front_axis, gp.front_sign));
    if (!placed) return std::unexpected(VoxelError::from_mesh(placed.error()));
    const bool origin_finite = std::all_of(gp.origin.begin(), gp.origin.end(),
                                           [](double v) { return std::isfinite(v); });
    if (!finite_positive(gp.reference_length) || !finite_positive(gp.resolution) || !origin_finite)
        return std::unexpected(VoxelError(VoxelErrorKind::InvalidPlacement));
    PlacementTransform t;
    // Widening before the sum keeps two large float bounds from overflowing.
    for (int a = 0; a < 3; ++a)
        t.centre[a] = (static_cast<double>(mesh.min[a]) + static_cast<double>(mesh.max[a])) * 0.5;
    t.unit_scale = gp.unit_scale;
    t.cells_per_metre = gp.resolution / gp.reference_length;
    t.origin = gp.origin;
    t.axes = placed->axes;
    return t;
}

bool place_triangle(const PlacementTransform& tf, const Triangle& in, Triangle& out) {
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
        double d[3];
        // With centre 1 and unit scale 0.5, coordinate 3 becomes 1 metre; an axis entry of -1, 50
        // cells per metre and origin 100 then put it at 50.
        for (int a = 0; a < 3; ++a) d[a] = (static_cast<double>(in.v[k][a]) - tf.centre[a]) * tf.unit_scale;
        for (int r = 0; r < 3; ++r) {
            double p = 0.0;
            for (int a = 0; a < 3; ++a) p += static_cast<double>(tf.axes[r][a]) * d[a];
            const float o = static_cast<float>(p * tf.cells_per_metre + tf.origin[r]);
            out.v[k][r] = o;
            // Tested after narrowing, since a finite double can still lie beyond float range.
            finite = finite && std::isfinite(o);
        }
    }
    return finite;
}

std::expected<void, VoxelError> place_triangles_in_grid(const TriangleMesh& mesh,
                                                        const GridPlacement& placement,
                                                        std::vector<Triangle>& out) {
    auto tf = placement_transform(mesh, placement);
    if (!tf) return std::unexpected(tf.error());
    const std::size_t n = mesh.triangles.size();
    if (!try_reserve(out, n)) return std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed));
    out.resize(n);
    std::atomic<bool> failed{false};
    const PlacementTransform transform = *tf;
    const std::span<const Triangle> in(mesh.triangles);
    par_fill(std::span<Triangle>(out), [&](std::span<Triangle> chunk, std::size_t first) {
        for (std::size_t k = 0; k < chunk.size(); ++k) {
            // The chunk's offset pairs each output slot with the mesh triangle of the same index.
            if (!place_triangle(transform, in[first + k], chunk[k])) {
                failed.store(true, std::memory_order_relaxed);
                // Ends this chunk only, so on failure the output holds a mix of placed and
                // unplaced triangles.
                return;
            }
        }
    });
    if (failed.load()) return std::unexpected(VoxelError(VoxelErrorKind::InvalidPlacement));
    return {};
}

std::expected<std::vector<Triangle>, VoxelError> placed_triangles(const TriangleMesh& mesh,
                                                                  const GridPlacement& placement) {
    std::vector<Triangle> out;
    auto ok = place_triangles_in_grid(mesh, placement, out);
    if (!ok) return std::unexpected(ok.error());
    return out;
}

std::expected<std::vector<Triangle>, VoxelError> place_window_triangles(
    std::span<const IndexRange> excluded, std::span<const Triangle> triangles,
    const TriangleWindow& window, std::uint64_t first, std::uint64_t count, std::uint64_t limit,
    const PlacementTransform& transform) {
    // Comparing with the room left avoids wrapping first + count. With first 90, count 20 and
    // limit 100, 20 exceeds 10 and the end is 100; a first beyond the limit gives an empty range.
    std::uint64_t end = (count > limit - std::min(first, limit)) ? limit : first + count;
    // An index past the triangle list would read foreign memory; such indices are skipped.
    end = std::min<std::uint64_t>(end, triangles.size());
    std::vector<Triangle> kept;
    for (std::uint64_t i = first; i < end; ++i) {
        // Skipped before placing, so an excluded triangle cannot fail the call, whereas a
        // non-finite one outside the window does.
        if (is_excluded(excluded, i)) continue;
        Triangle placed;
        if (!place_triangle(transform, triangles[i], placed))
            return std::unexpected(VoxelError(VoxelErrorKind::InvalidPlacement));
        if (reaches_window(placed, window)) kept.push_back(placed);
    }
    return kept;
}

}  // namespace kestrum
