/*
 * These tests check which boundary cells are marked as lying near a sharp edge of the triangle
 * mesh, and which edge direction each one receives. CubeFixture compares a voxel cube with the
 * distances to its true edges, while SingleCell isolates one record so that edges can be put at
 * known distances from its centre. Triangles are given in cell units, and the results are indexed
 * by record, which is the mask value minus 2.
 */
#include "geometry/mesh/sharp_mesh_edges.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "geometry/wall/wall_normals.hpp"
#include "support/stl_bytes.hpp"
#include "support/wall_fixtures.hpp"

namespace kestrum {
namespace {

using test::cell_index;

// The closing 0 leaves the edge weights off, so the radius alone decides how far from an edge, in
// cells, a mark reaches.
WallNormalOptions plain(double edge_cosine, double radius) {
    return WallNormalOptions{0.0, edge_cosine, radius, 0};
}

// Distance from point c to the nearest of the twelve edges of the box lo..hi.
double distance_to_box_edges(const Vec3& c, double lo, double hi) {
    // For each axis, the two choices of a and of b pick the four edges parallel to it, twelve in
    // total. The term along is zero beside an edge and measures the overshoot past its end, so the
    // point (12.5, 12.5, 12.5) lies sqrt(0.75) = 0.866 from a corner of 4..12.
    double best = 1e9;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (const double a : {lo, hi}) {
            for (const double b : {lo, hi}) {
                const double along = std::clamp(c[axis], lo, hi) - c[axis];
                best = std::min(best, std::sqrt(along * along + (c[u] - a) * (c[u] - a) +
                                                (c[v] - b) * (c[v] - b)));
            }
        }
    }
    return best;
}

// Solid cells 4 to 11 fill exactly the space from 4 to 12 that the triangles enclose. The grid
// must stay declared before the lattice, whose initialiser reads it.
struct CubeFixture {
    GridSize grid{16, 16, 16};
    std::array<std::uint32_t, 3> dims{16, 16, 16};
    VoxelLattice lattice = test::lattice_from_solid(grid, false, [](int x, int y, int z) {
        return x >= 4 && x < 12 && y >= 4 && y < 12 && z >= 4 && z < 12;
    });
    std::vector<Triangle> triangles = test::box_triangles({4, 4, 4}, {12, 12, 12});
};

// Perpendicular faces have a normal product of 0, below the limit of 0.5, and are sharp. The two
// triangles of one face have a product of 1, so their shared diagonal is not.
TEST(SharpMeshEdges, CubeMarksItsTwelveEdgesAndNoFaceDiagonal) {
    CubeFixture f;
    // A cell beside an edge has its centre sqrt(0.5) = 0.707 away and is marked, while a corner
    // cell at 0.866 is still out of reach.
    const double reach = 0.75;
    auto marks = mark_sharp_edge_cells(f.dims, f.lattice.mask, f.lattice.boundary_count,
                                       plain(0.5, reach), std::nullopt, f.triangles);
    ASSERT_TRUE(marks.has_value());
    int marked = 0;
    for (int z = 0; z < 16; ++z)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const std::uint32_t v = f.lattice.mask[cell_index(f.grid, x, y, z)];
                // Values 0 and 1 carry no boundary record, and subtracting 2 from them would wrap
                // around.
                if (v < 2) continue;
                const double d = distance_to_box_edges({x + 0.5, y + 0.5, z + 0.5}, 4.0, 12.0);
                EXPECT_EQ(marks->mark[v - 2] != 0, d <= reach) << x << " " << y << " " << z;
                marked += marks->mark[v - 2] != 0;
            }
    // Keeps the comparison above from passing on a cube where nothing was marked.
    EXPECT_GT(marked, 0);
    // A cell on the middle of the +x face, right on its diagonal, stays unmarked.
    EXPECT_EQ(marks->mark[f.lattice.mask[cell_index(f.grid, 12, 8, 8)] - 2], 0);
    // A cell beside the edge x = y = 12 takes the edge's direction.
    const std::size_t k = f.lattice.mask[cell_index(f.grid, 12, 12, 8)] - 2;
    EXPECT_EQ(marks->mark[k], 1);
    // The sign depends on which way the edge was walked, so only the size is compared.
    EXPECT_EQ(std::fabs(marks->edge_direction[k].v[2]), 1.0);
}

// With the radius raised to 1, three perpendicular edges reach the corner cell. No single
// direction fits them, so the mark becomes 2 and the direction is zeroed.
TEST(SharpMeshEdges, CornerCellsReachedByCrossingEdgesLoseTheirDirection) {
    CubeFixture f;
    auto marks = mark_sharp_edge_cells(f.dims, f.lattice.mask, f.lattice.boundary_count,
                                       plain(0.5, 1.0), std::nullopt, f.triangles);
    ASSERT_TRUE(marks.has_value());
    // The corner cell's centre lies 0.866 from all three edges of the corner.
    const std::size_t corner = f.lattice.mask[cell_index(f.grid, 12, 12, 12)] - 2;
    EXPECT_EQ(marks->mark[corner], 2);
    EXPECT_EQ(marks->edge_direction[corner].v, (Vec3{0, 0, 0}));
}

// The product of two unit normals cannot fall below -1, so no pair of faces counts as sharp. The
// wide radius of 2 shows that the limit, not the distance, keeps the cells unmarked.
TEST(SharpMeshEdges, CosineMinusOneMarksNothing) {
    CubeFixture f;
    auto marks = mark_sharp_edge_cells(f.dims, f.lattice.mask, f.lattice.boundary_count,
                                       plain(-1.0, 2.0), std::nullopt, f.triangles);
    ASSERT_TRUE(marks.has_value());
    for (const auto m : marks->mark) EXPECT_EQ(m, 0);
}

// One boundary record at cell (2, 2, 2), centre (2.5, 2.5, 2.5).
struct SingleCell {
    std::array<std::uint32_t, 3> dims{6, 6, 6};
    std::vector<std::uint32_t> mask = [] {
        std::vector<std::uint32_t> m(216, 0);
        m[(2 * 6 + 2) * 6 + 2] = 2;
        return m;
    }();
};

// Two perpendicular triangles meeting along p0 -> p1: a sharp edge.
void add_sharp_edge(std::vector<Triangle>& out, const Vertex& p0, const Vertex& p1, const Vertex& u,
                    const Vertex& w) {
    // The two triangles run along the edge in opposite directions, as neighbours in a consistently
    // wound shell do.
    out.push_back({{p0, p1, {p0[0] + u[0], p0[1] + u[1], p0[2] + u[2]}}});
    out.push_back({{p1, p0, {p0[0] + w[0], p0[1] + w[1], p0[2] + w[2]}}});
}

// The nearer edge has to supply the distance and direction whichever is listed first, and the
// crossing one further off has to set the corner flag. Both orders are run because a plain
// overwrite would pass in one of them.
TEST(SharpMeshEdges, EdgeWeightsKeepTheNearestEdgeAndFlagCorners) {
    SingleCell c;
    for (const bool near_first : {true, false}) {
        std::vector<Triangle> near, far;
        add_sharp_edge(near, {2.8f, 2.5f, 0}, {2.8f, 2.5f, 5}, {1, 0, 0},
                       {0, 1, 0});  // 0.3 away, along z
        add_sharp_edge(far, {0, 2.5f, 3.1f}, {5, 2.5f, 3.1f}, {0, 1, 0},
                       {0, 0, 1});  // 0.6 away, along x
        std::vector<Triangle> all = near_first ? near : far;
        const auto& rest = near_first ? far : near;
        all.insert(all.end(), rest.begin(), rest.end());
        // The closing 1 turns the edge weights on. The cell is then marked although both edges lie
        // beyond the radius of 0.1.
        auto marks = mark_sharp_edge_cells(c.dims, c.mask, 1, WallNormalOptions{0.0, 0.5, 0.1, 1},
                                           std::nullopt, all);
        ASSERT_TRUE(marks.has_value());
        EXPECT_EQ(marks->mark[0], 1);
        EXPECT_EQ(marks->corner[0], 1) << near_first;
        EXPECT_NEAR(marks->nearest_distance[0], 0.3f, 1e-6);
        EXPECT_EQ(marks->edge_direction[0].v, (Vec3{0, 0, 1}));
    }
}

// The pieces meet at z = 2.5, level with the cell centre, so both are 0.3 away. Their directions
// agree, and the second must not be taken for a crossing edge.
TEST(SharpMeshEdges, CollinearPiecesOfOneEdgeKeepASingleMark) {
    SingleCell c;
    std::vector<Triangle> t;
    add_sharp_edge(t, {2.8f, 2.5f, 0}, {2.8f, 2.5f, 2.5f}, {1, 0, 0}, {0, 1, 0});
    add_sharp_edge(t, {2.8f, 2.5f, 2.5f}, {2.8f, 2.5f, 5}, {1, 0, 0}, {0, 1, 0});
    auto marks = mark_sharp_edge_cells(c.dims, c.mask, 1, plain(0.5, 1.0), std::nullopt, t);
    ASSERT_TRUE(marks.has_value());
    EXPECT_EQ(marks->mark[0], 1);
    EXPECT_EQ(marks->edge_direction[0].v, (Vec3{0, 0, 1}));
}

// An offset of 0.00001 is within the tolerance and the two copies join into one sharp edge. At
// 0.001 they stay apart, each with one triangle, and an open edge gives no mark.
TEST(SharpMeshEdges, CornersMatchToATenThousandthOfACell) {
    SingleCell c;
    // The second triangle's copy of the edge is displaced by `offset`.
    const std::pair<float, int> cases[] = {{0.00001f, 1}, {0.001f, 0}};
    for (const auto& [offset, mark] : cases) {
        std::vector<Triangle> t;
        t.push_back({{Vertex{2.8f, 2.5f, 0}, Vertex{2.8f, 2.5f, 5}, Vertex{3.8f, 2.5f, 0}}});
        t.push_back({{Vertex{2.8f + offset, 2.5f, 5}, Vertex{2.8f + offset, 2.5f, 0},
                      Vertex{2.8f, 3.5f, 0}}});
        auto marks = mark_sharp_edge_cells(c.dims, c.mask, 1, plain(0.5, 1.0), std::nullopt, t);
        ASSERT_TRUE(marks.has_value());
        EXPECT_EQ(marks->mark[0], mark) << offset;
    }
}

// A triangle with collinear corners has no normal to compare. It is left out, so its neighbour's
// side counts as open and is not sharp.
TEST(SharpMeshEdges, DegenerateTrianglesLeaveTheirNeighboursOpen) {
    SingleCell c;
    std::vector<Triangle> t;
    t.push_back({{Vertex{2.8f, 2.5f, 0}, Vertex{2.8f, 2.5f, 5}, Vertex{3.8f, 2.5f, 0}}});
    t.push_back(
        {{Vertex{2.8f, 2.5f, 5}, Vertex{2.8f, 2.5f, 0}, Vertex{2.8f, 2.5f, 2}}});  // collinear
    auto marks = mark_sharp_edge_cells(c.dims, c.mask, 1, plain(0.5, 1.0), std::nullopt, t);
    ASSERT_TRUE(marks.has_value());
    EXPECT_EQ(marks->mark[0], 0);
}

TEST(SharpMeshEdges, SkipBoxKeepsItsInteriorUnmarked) {
    SingleCell c;
    std::vector<Triangle> t;
    add_sharp_edge(t, {2.8f, 2.5f, 0}, {2.8f, 2.5f, 5}, {1, 0, 0}, {0, 1, 0});
    // The cell centre (2.5, 2.5, 2.5) is inside the box. The edge 0.3 away is well within the
    // radius of 1, so the box alone prevents the mark.
    const LinkSkipBox box{true, {1, 1, 1}, {3, 3, 3}};
    auto marks = mark_sharp_edge_cells(c.dims, c.mask, 1, plain(0.5, 1.0), box, t);
    ASSERT_TRUE(marks.has_value());
    EXPECT_EQ(marks->mark[0], 0);
}

}  // namespace
}  // namespace kestrum
