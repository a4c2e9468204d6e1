/*
 * Checks the records that say how far along its links a boundary cell meets the model's surface.
 * The builder takes a mesh and a lattice whose mask holds 0 for fluid, 1 for solid and numbers
 * from 2 for boundary cells. It renumbers those cells in place and returns seven words per cell,
 * so records must be read with the mask as it stands after the call. Byte q belongs to the link
 * running against direction q: a fraction where it meets the surface, 128 where it ends in solid
 * without meeting it, 127 where no solid lies that way.
 */
#include "geometry/wall/surface_links.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lbm/d3q19.hpp"
#include "support/stl_bytes.hpp"
#include "support/wall_fixtures.hpp"

namespace kestrum {
namespace {

using test::cell_index;
using test::identity_placement;
using test::lattice_from_solid;
using test::quad_triangles;

// The cell must be a boundary cell, since EXPECT_GE only notes a failure and goes on. For mask
// value 3 and q = 19 the word is 7 * 1 + 4 = 11 and the byte is its top one, bits 24 to 31.
std::uint8_t link_byte(const SurfaceLinks& links, const VoxelLattice& lattice, GridSize grid, int x,
                       int y, int z, int q) {
    const std::uint32_t m = lattice.mask[cell_index(grid, x, y, z)];
    EXPECT_GE(m, 2u);
    const std::uint32_t word = links.words[7 * (m - 2) + std::size_t(q) / 4];
    return std::uint8_t(word >> (8 * (q % 4)));
}

// A plane x = const spanning far beyond the grid in y and z.
TriangleMesh plane_x(float x) {
    // The span from -3 to 9 reaches well past the 4 cells of the test grids, so no link slips by
    // the plane's rim.
    return make_triangle_mesh(quad_triangles({x, -3, -3}, {x, 9, -3}, {x, 9, 9}, {x, -3, 9}));
}

// One face per octant, wound counterclockwise as seen from outside. Each edge belongs to exactly
// two faces, so the mesh is closed.
TriangleMesh octahedron(float cx, float cy, float cz, float r) {
    const Vertex px{cx + r, cy, cz}, nx{cx - r, cy, cz}, py{cx, cy + r, cz}, ny{cx, cy - r, cz},
        pz{cx, cy, cz + r}, nz{cx, cy, cz - r};
    return make_triangle_mesh({{{px, py, pz}},
                               {{py, nx, pz}},
                               {{nx, ny, pz}},
                               {{ny, px, pz}},
                               {{py, px, nz}},
                               {{nx, py, nz}},
                               {{ny, nx, nz}},
                               {{px, ny, nz}}});
}

constexpr GridSize slab_grid{16, 4, 4};

// Layers x = 0 to 9 are solid, which makes the 16 cells of layer x = 10 the boundary cells.
VoxelLattice half_space_lattice() {
    return lattice_from_solid(slab_grid, false, [](int x, int, int) { return x <= 9; });
}

TEST(D3q27Directions, ExtendTheD3q19OrderWithOppositePairs) {
    for (std::size_t q = 0; q < 19; ++q) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(D3q27Directions[q][a], D3q19Directions::vectors[q][a]) << q;
        }
    }
    // The pairs (1, 2) to (25, 26) cover every direction but 0, so the opposite of an odd q is q +
    // 1 and that of an even one q - 1.
    for (std::size_t k = 1; k <= 13; ++k) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(D3q27Directions[2 * k - 1][a], -D3q27Directions[2 * k][a]) << k;
        }
    }
}

TEST(LinkFractionByte, FollowsTheQuarterOfAByteRule) {
    // The byte is t * 256 held at 255: 0.25 gives 64, 0.001 gives 0.256 and so 0, and 1.0 would
    // give 256, one more than a byte can hold.
    const std::pair<double, int> cases[] = {{0.0, 0},   {0.001, 0},   {0.25, 64},
                                            {0.5, 128}, {0.999, 255}, {1.0, 255}};
    for (const auto& [t, byte] : cases) EXPECT_EQ(link_fraction_byte(t), byte) << t;
}

TEST(SurfaceLinks, RecordBytesPackLittleEndFirst) {
    std::array<std::uint8_t, 27> bytes{};
    for (int q = 0; q < 27; ++q) bytes[std::size_t(q)] = std::uint8_t(q + 1);
    std::array<std::uint32_t, 7> words{};
    pack_link_record(bytes, words);
    EXPECT_EQ(words[0], 0x04030201u);
    // Record bytes 24 to 26 hold 25, 26 and 27, or 0x19 to 0x1B. The 27 bytes leave one byte of
    // the seventh word over, and it stays 0.
    EXPECT_EQ(words[6], 0x001B1A19u);
}

TEST(SurfaceLinks, PlanePositionGivesTheLinkFraction) {
    // The link runs from the centre 10.5 to the solid centre 9.5, so t = 10.5 - plane: 10.25 gives
    // 0.25 and byte 64, 9.5 gives 1 and byte 255.
    const std::pair<float, int> cases[] = {{10.5f, 0}, {10.25f, 64}, {10.0f, 128}, {9.5f, 255}};
    for (const auto& [plane, byte] : cases) {
        // Built anew for each plane, because the call below renumbers the mask.
        VoxelLattice lattice = half_space_lattice();
        const TriangleMesh mesh = plane_x(plane);
        auto links =
            build_surface_links(mesh, slab_grid, identity_placement(mesh), false, lattice, {});
        ASSERT_TRUE(links.has_value()) << message(links.error());
        // At plane 10.0 the fraction's byte 128 equals the byte of a missed link; this count tells
        // the two apart.
        EXPECT_EQ(links->missed_links, 0u) << plane;
        EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 1), byte) << plane;
        // The diagonal (1, 1, 0) crosses the plane at the same fraction.
        EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 7), byte) << plane;
        // Direction 0 has no length, and the link against direction 2 leads to the fluid cell at x
        // = 11.
        EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 0), 127) << plane;
        EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 2), 127) << plane;
    }
}

TEST(SurfaceLinks, LinksWithoutSurfaceAreCountedAsMissed) {
    VoxelLattice lattice = half_space_lattice();
    // At x = 14 to 15 the triangle is out of reach of the links, which run between x = 10.5 and
    // 9.5.
    const TriangleMesh mesh =
        make_triangle_mesh({Triangle{{Vertex{14, 1, 1}, Vertex{15, 1, 1}, Vertex{14, 2, 1}}}});
    auto links = build_surface_links(mesh, slab_grid, identity_placement(mesh), false, lattice, {});
    ASSERT_TRUE(links.has_value());
    // Boundary cells x = 10 over 4 x 4 (y, z): 2 + 3 + 3 + 2 solid rows per axis.
    EXPECT_EQ(links->missed_links, 100u);
    EXPECT_EQ(links->boundary_count, 16u);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 0, 0, 1), 128);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 19), 128);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 0, 0, 8), 127);  // no solid that way
}

TEST(SurfaceLinks, LinksPassingBesideATriangleMissIt) {
    VoxelLattice lattice = half_space_lattice();
    // Covers y, z >= 1 with y + z <= 4 of the plane x = 10.25: the centre line of cell
    // (10, 1, 1) crosses it, that of (10, 2, 2) passes beside its long edge.
    const TriangleMesh mesh = make_triangle_mesh(
        {Triangle{{Vertex{10.25f, 1, 1}, Vertex{10.25f, 3, 1}, Vertex{10.25f, 1, 3}}}});
    auto links = build_surface_links(mesh, slab_grid, identity_placement(mesh), false, lattice, {});
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 1), 64);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 19), 64);  // at (10.25, 1.25, 1.25)
    // The centre line has y + z = 5, beyond the edge at 4. The link still ends in solid, so it
    // gets the byte of a missed link and not 127.
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 2, 2, 1), 128);
    EXPECT_GT(links->missed_links, 0u);
}

TEST(SurfaceLinks, SymmetryLinksTheMirroredSolid) {
    const GridSize grid{8, 4, 4};
    // The boundary cells at x = 3 have their centre at 3.5, so the plane is a quarter of the way
    // to the solid centre 4.5: byte 64.
    const TriangleMesh mesh = plane_x(3.75f);
    for (const bool symmetry : {false, true}) {
        VoxelLattice lattice =
            lattice_from_solid(grid, symmetry, [](int x, int, int) { return x >= 4; });
        auto links =
            build_surface_links(mesh, grid, identity_placement(mesh), symmetry, lattice, {});
        ASSERT_TRUE(links.has_value());
        // Direction 14 = (-1, 0, 1): its solid end (4, 1, -1) exists only as a mirror image.
        EXPECT_EQ(link_byte(*links, lattice, grid, 3, 1, 0, 14), symmetry ? 64 : 127);
        // From z = 1 the same direction ends at (4, 1, 0), inside the grid, so symmetry makes no
        // difference.
        EXPECT_EQ(link_byte(*links, lattice, grid, 3, 1, 1, 14), 64);
    }
}

TEST(SurfaceLinks, CellsInsideTheSkipBoxGetMissedBytesWithoutCounting) {
    VoxelLattice lattice = half_space_lattice();
    const TriangleMesh mesh = plane_x(10.25f);
    // The box is compared with cell indices, and a cell on its face is not inside. Of the 16
    // boundary cells only the four with y and z in {1, 2} skip the search; their nine links into
    // solid get 128 but stay out of missed_links.
    const LinkSkipBox box{true, {9, 0, 0}, {11, 3, 3}};
    auto links =
        build_surface_links(mesh, slab_grid, identity_placement(mesh), false, lattice, box);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->missed_links, 0u);
    EXPECT_EQ(links->boundary_count, 16u);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 1), 128);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 2, 2, 19), 128);
    // A skipped cell still tells links into solid from those into fluid.
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 2), 127);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 0, 1, 1), 64);  // on the box's face
}

TEST(SurfaceLinks, SearchCellsNearTheSkipBoxFaceKeepTheirTriangles) {
    // The surface lies in the solid layer x = 9, strictly inside the skip box, while the
    // boundary cells at x = 10 sit on its face and search: the triangle must be listed
    // in the cells within two of the box's faces.
    VoxelLattice lattice = half_space_lattice();
    const TriangleMesh mesh = plane_x(9.75f);
    const LinkSkipBox box{true, {2, -1, -1}, {10, 4, 4}};
    auto links = build_surface_links(mesh, slab_grid, identity_placement(mesh), false, lattice, box);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->missed_links, 0u);
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 1, 1, 1), 192);  // t = 0.75
    EXPECT_EQ(link_byte(*links, lattice, slab_grid, 10, 2, 2, 11), 192);
}

TEST(SurfaceLinks, RecordsFollowTheScanOfTheSolidCellsAndTheDirectionOrder) {
    // One solid cell S: its neighbour S + e_q is met by the scan at direction q, so it
    // gets record q - 1, with the directions numbered as below (corners 19 to 26).
    const std::array<std::array<int, 3>, 27> directions{{
        {0, 0, 0},  {1, 0, 0},   {-1, 0, 0},  {0, 1, 0},   {0, -1, 0}, {0, 0, 1},   {0, 0, -1},
        {1, 1, 0},  {-1, -1, 0}, {1, -1, 0},  {-1, 1, 0},  {1, 0, 1},  {-1, 0, -1}, {1, 0, -1},
        {-1, 0, 1}, {0, 1, 1},   {0, -1, -1}, {0, 1, -1},  {0, -1, 1}, {1, 1, 1},   {-1, -1, -1},
        {1, 1, -1}, {-1, -1, 1}, {1, -1, 1},  {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1},
    }};
    const GridSize grid{7, 7, 7};
    VoxelLattice lattice =
        lattice_from_solid(grid, false, [](int x, int y, int z) { return x == 3 && y == 3 && z == 3; });
    // The box holds the centre of S and no other cell centre. Its faces lie 0.2 to 0.4 away from
    // the neighbouring centres, so a link from a neighbour to S meets it at t = 0.4 at the latest,
    // which is byte 102.
    const TriangleMesh mesh = make_triangle_mesh(test::box_triangles({2.9f, 2.8f, 2.7f}, {4.2f, 4.3f, 4.1f}));
    auto links = build_surface_links_on(1, mesh, grid, identity_placement(mesh), false, lattice, {});
    ASSERT_TRUE(links.has_value());
    ASSERT_EQ(links->boundary_count, 26u);
    EXPECT_EQ(links->missed_links, 0u);
    for (int q = 1; q < 27; ++q) {
        const auto& e = directions[std::size_t(q)];
        const int x = 3 + e[0], y = 3 + e[1], z = 3 + e[2];
        EXPECT_EQ(lattice.mask[cell_index(grid, x, y, z)], std::uint32_t(q + 1)) << "direction " << q;
        for (int r = 1; r < 27; ++r) {
            const std::uint8_t byte = link_byte(*links, lattice, grid, x, y, z, r);
            if (r == q) {
                EXPECT_LT(byte, 127) << "cell S + e_" << q << " towards S";
            } else {
                // S is the only solid cell, so in the other directions the link ends in fluid.
                EXPECT_EQ(byte, 127) << "cell S + e_" << q << " direction " << r;
            }
        }
    }
}

TEST(SurfaceLinks, ResultDoesNotDependOnTheProcessorCount) {
    const GridSize grid{16, 16, 16};
    for (const bool symmetry : {false, true}) {
        // With symmetry the centre sits at z = 0.4, so the mirror plane cuts through the body.
        const TriangleMesh mesh = octahedron(8.1f, 7.9f, symmetry ? 0.4f : 8.05f, 6.3f);
        auto base = voxelize_into_lattice(mesh, grid, identity_placement(mesh), symmetry, {},
                                          kFillAutomatic);
        ASSERT_TRUE(base.has_value()) << message(base.error());
        // Each build renumbers the lattice it is given, so the two runs need copies of their own.
        VoxelLattice one = *base;
        VoxelLattice many = *base;
        auto a = build_surface_links_on(1, mesh, grid, identity_placement(mesh), symmetry, one, {});
        auto b =
            build_surface_links_on(16, mesh, grid, identity_placement(mesh), symmetry, many, {});
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(a->words, b->words);
        EXPECT_EQ(a->missed_links, b->missed_links);
        EXPECT_EQ(one.mask, many.mask);
        EXPECT_EQ(a->boundary_count, base->boundary_count);
        EXPECT_EQ(one.boundary_count, base->boundary_count);
        // Renumbering keeps the set of boundary cells and numbers each once.
        std::set<std::uint32_t> values;
        for (std::size_t i = 0; i < one.mask.size(); ++i) {
            EXPECT_EQ(one.mask[i] >= 2, base->mask[i] >= 2);
            if (one.mask[i] >= 2) values.insert(one.mask[i]);
        }
        EXPECT_EQ(values.size(), one.boundary_count);
        // With n distinct values, none below 2 and the largest n + 1, the numbers must be 2 to n +
        // 1 without a gap.
        EXPECT_EQ(*values.rbegin(), one.boundary_count + 1);
    }
}

TEST(SurfaceLinks, BadGridsAndMasksFailBeforePlacement) {
    const TriangleMesh mesh = plane_x(10.25f);
    GridPlacement broken = identity_placement(mesh);
    // A resolution of 0 spoils the placement in all three calls, so the kind of error that comes
    // back shows which check runs first.
    broken.resolution = 0.0;
    VoxelLattice lattice = half_space_lattice();
    lattice.mask.pop_back();
    auto short_mask = build_surface_links(mesh, slab_grid, broken, false, lattice, {});
    ASSERT_FALSE(short_mask.has_value());
    EXPECT_EQ(short_mask.error().kind, VoxelErrorKind::InvalidMask);
    EXPECT_EQ(message(short_mask.error()), "model mask must match the voxel grid");

    // The lattice is still one cell short here, so this also puts the grid check ahead of the mask
    // check.
    auto zero = build_surface_links(mesh, GridSize{0, 4, 4}, broken, false, lattice, {});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind, VoxelErrorKind::InvalidGrid);

    // With a full mask and a good grid, only the placement is left to fail.
    VoxelLattice whole = half_space_lattice();
    auto placement = build_surface_links(mesh, slab_grid, broken, false, whole, {});
    ASSERT_FALSE(placement.has_value());
    EXPECT_EQ(placement.error().kind, VoxelErrorKind::InvalidPlacement);
    EXPECT_EQ(whole.mask, half_space_lattice().mask);  // not renumbered on failure
}

}  // namespace
}  // namespace kestrum
