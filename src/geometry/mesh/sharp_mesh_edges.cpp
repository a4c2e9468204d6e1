/*
 * Finds the model's sharp edges and marks the boundary cells near them, in coordinates where one
 * cell has size 1. collect_edges joins the triangles' sides into shared edges, edge_is_sharp
 * compares the normals on both sides, and mark_cells_of_edge visits the cells around each sharp
 * edge. There mark_plain or mark_weighted updates the cell's boundary record, depending on the
 * mode. Edges are handled in the order they first appear in the mesh, which matters because a mark
 * depends on the marks before it.
 */
#include "geometry/mesh/sharp_mesh_edges.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>

#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/lattice_math.hpp"
#include "geometry/wall/wall_normals.hpp"

namespace kestrum {

namespace {

// Corners that agree to 1e-4 of a cell are one vertex.
using PointKey = std::array<std::uint64_t, 3>;

// Rounds to whole steps of 1e-4, so 0.99996 and 1.00004 both become 10000. Keys are compared by
// bit pattern, which is why the two zeros have to be made one.
PointKey point_key(const Vec3& p) {
    PointKey key{};
    for (int a = 0; a < 3; ++a) {
        const double r = round_half_up(p[a] * 10000.0) + 0.0;  // -0 counts as 0
        key[a] = std::bit_cast<std::uint64_t>(r);
    }
    return key;
}

struct EdgeKey {
    PointKey a, b;
    bool operator==(const EdgeKey&) const = default;
};

// Each word is mixed in by xor, multiply and rotate, so the result depends on the order of the
// words. edge_key puts the two ends in a fixed order first, as equal edges must hash alike.
struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const noexcept {
        std::uint64_t h = 0x243f6a8885a308d3ull;
        for (const auto& p : {k.a, k.b}) {
            for (const std::uint64_t w : p) h = std::rotl((h ^ w) * 0x9e3779b97f4a7c15ull, 29);
        }
        return std::size_t(h);
    }
};

// Neighbouring triangles usually run along their shared edge in opposite directions, so the ends
// are sorted to give one key. The order is that of the bit patterns, not of the coordinates; it
// only has to be consistent.
EdgeKey edge_key(const Vec3& p0, const Vec3& p1) {
    PointKey a = point_key(p0), b = point_key(p1);
    if (b < a) std::swap(a, b);
    return {a, b};
}

// The end points are those of the first triangle that brought the edge in; triangles holds indices
// into the mesh in rising order.
struct MeshEdge {
    Vec3 p0, p1;
    std::vector<std::uint64_t> triangles;
};

// normals has one entry per triangle, none for a triangle without usable area.
struct EdgeTable {
    std::vector<std::optional<Vec3>> normals;
    std::vector<MeshEdge> edges;
};

EdgeTable collect_edges(std::span<const Triangle> triangles) {
    EdgeTable table;
    table.normals.resize(triangles.size());
    std::unordered_map<EdgeKey, std::size_t, EdgeKeyHash> position;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const std::array<Vec3, 3> w{widen(triangles[i].v[0]), widen(triangles[i].v[1]),
                                    widen(triangles[i].v[2])};
        const Vec3 n = cross(sub(w[1], w[0]), sub(w[2], w[0]));
        const double length = safe_norm3(n);
        // The length is twice the triangle's area. A triangle this thin has no reliable normal, so
        // it adds no edges either.
        if (length < 1e-12) continue;
        table.normals[i] = Vec3{n[0] / length, n[1] / length, n[2] / length};
        for (int c = 0; c < 3; ++c) {
            const Vec3& p0 = w[std::size_t(c)];
            const Vec3& p1 = w[std::size_t((c + 1) % 3)];
            // The map offers the index the next new edge will have, so the edge must be appended
            // right after a fresh insertion and before another lookup.
            auto [it, fresh] = position.try_emplace(edge_key(p0, p1), table.edges.size());
            if (fresh) table.edges.push_back({p0, p1, {}});
            table.edges[it->second].triangles.push_back(i);
        }
    }
    return table;
}

bool edge_is_sharp(const EdgeTable& table, const MeshEdge& edge, double edge_cosine) {
    if (edge.triangles.size() < 2) return false;
    const auto& na = table.normals[edge.triangles[0]];
    const auto& nb = table.normals[edge.triangles[1]];
    return na && nb && dot(*na, *nb) < edge_cosine;
}

// Both sides are strict, so cells on the box's limits count as outside: with lo 2 and hi 5, only 3
// and 4 are inside.
bool inside_box(const LinkSkipBox& box, const std::array<std::int64_t, 3>& c) {
    for (int a = 0; a < 3; ++a) {
        if (!(box.lo[a] < c[a] && c[a] < box.hi[a])) return false;
    }
    return true;
}

// A record goes from 0 to 1 with the first edge and to 2 when a later edge differs by more than
// about 26 degrees (cosine 0.9); 2 is final and has a zero direction. The absolute value makes
// opposite directions along the same line agree.
void mark_plain(SharpEdgeMarks& marks, std::size_t k, const Vec3& direction) {
    if (marks.mark[k] == 0) {
        marks.mark[k] = 1;
        marks.edge_direction[k] = {true, direction};
    } else if (marks.mark[k] == 1 && std::fabs(dot(marks.edge_direction[k].v, direction)) < 0.9) {
        marks.mark[k] = 2;
        marks.edge_direction[k].v = {0.0, 0.0, 0.0};
    }
}

// The corner test must come before the update, as it compares the new edge with the nearest one so
// far. With an edge along x at 0.4 on record, one along y at 0.3 sets corner and then becomes the
// nearest. At equal distance the earlier edge stays.
void mark_weighted(SharpEdgeMarks& marks, std::size_t k, const Vec3& direction, double distance) {
    if (marks.edge_direction[k].present && distance < 1.0 && marks.nearest_distance[k] < 1.0f &&
        std::fabs(dot(marks.edge_direction[k].v, direction)) < 0.9) {
        marks.corner[k] = 1;
    }
    if (distance < double(marks.nearest_distance[k])) {
        marks.nearest_distance[k] = float(distance);
        marks.edge_direction[k] = {true, direction};
    }
    marks.mark[k] = 1;
}

// Settings shared by the edges of one run. It holds references and views, so it must not outlive
// the caller's arguments.
struct EdgeReach {
    const std::array<std::uint32_t, 3>& dims;
    std::span<const std::uint32_t> mask;
    std::uint32_t boundary_count;
    const std::optional<LinkSkipBox>& skip_box;
    double reach;
    bool weights;
};

void mark_cells_of_edge(const EdgeReach& r, const MeshEdge& edge, SharpEdgeMarks& marks) {
    const Vec3 d = sub(edge.p1, edge.p0);
    const double length = safe_norm3(d);
    if (length < 1e-9) return;
    const Vec3 direction{d[0] / length, d[1] / length, d[2] / length};
    const double length2 = length * length;
    std::array<std::int64_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        const std::int64_t top = std::int64_t(r.dims[a]) - 1;
        // A cell's centre lies 0.5 above its index, hence the extra 0.5. An edge from 3 to 5 with
        // reach 1 gives cells 1 to 6, slightly too many; the distance test below drops the rest.
        // Saturating conversion keeps huge coordinates from overflowing before the clamp to the
        // grid.
        lo[a] = std::max<std::int64_t>(
            0, saturating_floor_i64(std::min(edge.p0[a], edge.p1[a]) - r.reach - 0.5));
        hi[a] =
            std::min(top, saturating_ceil_i64(std::max(edge.p0[a], edge.p1[a]) + r.reach - 0.5));
    }
    const bool boxed = r.skip_box && r.skip_box->present;
    // If both extreme corners of the range lie inside the box, so does every cell between them.
    if (boxed && inside_box(*r.skip_box, lo) && inside_box(*r.skip_box, hi)) return;
    const std::int64_t nx = r.dims[0], ny = r.dims[1];
    for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
        for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
            for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
                const std::uint32_t v = r.mask[std::size_t((z * ny + y) * nx + x)];
                // Mask values from 2 up refer to boundary record v - 2. Testing v < 2 first keeps
                // the subtraction from wrapping, and the second test keeps the index within the
                // mark arrays.
                if (v < 2 || v - 2 >= r.boundary_count) continue;
                if (boxed && inside_box(*r.skip_box, {x, y, z})) continue;
                const Vec3 c{x + 0.5, y + 0.5, z + 0.5};
                const Vec3 cp = sub(c, edge.p0);
                // Clamping keeps the nearest point on the segment, so beyond an end the distance
                // is measured to that end.
                const double s = std::clamp(dot(cp, d) / length2, 0.0, 1.0);
                const Vec3 q{cp[0] - s * d[0], cp[1] - s * d[1], cp[2] - s * d[2]};
                const double q2 = dot(q, q);
                // Written as a negation so that a NaN distance is skipped as well.
                if (!(q2 <= r.reach * r.reach)) continue;
                const std::size_t k = v - 2;
                if (r.weights) {
                    mark_weighted(marks, k, direction, std::sqrt(q2));
                } else {
                    mark_plain(marks, k, direction);
                }
            }
        }
    }
}

}  // namespace

std::expected<SharpEdgeMarks, VoxelError> mark_sharp_edge_cells(
    const std::array<std::uint32_t, 3>& dims, std::span<const std::uint32_t> mask,
    std::uint32_t boundary_count, const WallNormalOptions& options,
    const std::optional<LinkSkipBox>& skip_box, std::span<const Triangle> triangles) {
    try {
        const EdgeTable table = collect_edges(triangles);
        SharpEdgeMarks marks;
        marks.mark.assign(boundary_count, 0);
        marks.edge_direction.assign(boundary_count, EdgeDirection{});
        marks.nearest_distance.assign(boundary_count, 1e9f);
        marks.corner.assign(boundary_count, 0);
        const bool weights = options.edge_weights == 1;
        // Weighted mode uses a fixed reach of 2 cells and ignores edge_radius.
        const EdgeReach reach{
            dims, mask, boundary_count, skip_box, weights ? 2.0 : options.edge_radius, weights};
        for (const MeshEdge& edge : table.edges) {
            if (edge_is_sharp(table, edge, options.edge_cosine))
                mark_cells_of_edge(reach, edge, marks);
        }
        return marks;
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an error value, and the partly filled marks are discarded.
        return std::unexpected(VoxelErrorKind::AllocationFailed);
    }
}

}  // namespace kestrum
