/*
 * Checks the path from a mesh, or from a raw mask of 0 and 1, to a finished lattice of fluid,
 * solid and numbered boundary cells. Meshes go through a parity or an open fill; raw masks enter
 * at the finishing step, which closes narrow gaps and hollows, adds cells under wheels or low
 * floors, and numbers the fluid cells beside solid ones. One helper recomputes the numbering rules
 * by brute force and is run on the results of many tests. Failures are expected as error values in
 * the result.
 */
#include "geometry/voxel/voxel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/par.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// Lattice coordinates equal model coordinates, with the model's bounding-box centre
// put at `centre`.
GridPlacement lattice_placement(const std::array<double, 3>& centre) { return test::identity_axes_placement(centre); }

// Mirrors the mask layout, x fastest and then y, in unsigned arithmetic. Callers must stay inside
// the grid, and dimensions must fit 32 signed bits for size().
struct Grid {
    std::uint64_t nx, ny, nz;
    std::uint64_t at(std::uint64_t x, std::uint64_t y, std::uint64_t z) const { return (z * ny + y) * nx + x; }
    GridSize size() const { return {std::int32_t(nx), std::int32_t(ny), std::int32_t(nz)}; }
};

// Every boundary value occurs once, in ascending index order, and the boundary cells
// are exactly the fluid cells with a solid cell among their 26 neighbours.
void expect_lattice_invariants(const VoxelLattice& l, const Grid& g, bool symmetry) {
    // Numbering starts at 2 because 0 and 1 stand for fluid and solid. The scan below runs in
    // index order, so the next boundary cell it meets must carry exactly this number.
    std::uint32_t next = 2;
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t y = 0; y < g.ny; ++y)
            for (std::uint64_t x = 0; x < g.nx; ++x) {
                const std::uint32_t v = l.mask[g.at(x, y, z)];
                bool solid_near = false;
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            if (dx == 0 && dy == 0 && dz == 0) continue;
                            // Signed, because a neighbour of cell 0 has coordinate -1, which would
                            // wrap round to a huge value in unsigned arithmetic.
                            std::int64_t nx = std::int64_t(x) + dx, ny = std::int64_t(y) + dy,
                                         nz = std::int64_t(z) + dz;
                            // The layer below z = 0 is the mirror image of layer 0, so its cells
                            // are looked up there. This must come before the range test, which
                            // would drop them.
                            if (symmetry && nz == -1) nz = 0;
                            if (nx < 0 || ny < 0 || nz < 0 || nx >= std::int64_t(g.nx) || ny >= std::int64_t(g.ny) ||
                                nz >= std::int64_t(g.nz))
                                continue;
                            solid_near = solid_near || l.mask[g.at(nx, ny, nz)] == 1;
                        }
                // Solid cells take no number, even though they may touch other solid cells.
                if (v == 1) continue;
                // Holds in both directions: a numbered cell needs a solid neighbour, and a fluid
                // cell with one must not stay 0. A failed ASSERT leaves only this helper, not the
                // test that called it.
                ASSERT_EQ(v != 0, solid_near) << x << "," << y << "," << z;
                if (v != 0) {
                    ASSERT_EQ(v, next++);
                }
            }
    // The counter started at 2, so after 26 boundary cells it stands at 28.
    EXPECT_EQ(l.boundary_count, next - 2);
    EXPECT_EQ(l.solid_cells, std::uint64_t(std::count(l.mask.begin(), l.mask.end(), 1u)));
}

TEST(VoxelLattice, OneSolidCellIsNumberedByItsNeighbours) {
    const Grid g{5, 5, 5};
    std::vector<std::uint32_t> raw(125, 0);
    // The middle of a 5 x 5 x 5 grid, so all 26 neighbours exist.
    raw[g.at(2, 2, 2)] = 1;
    auto l = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({2, 2, 2}), false, {}, 0);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->solid_cells, 1u);
    EXPECT_EQ(l->boundary_count, 26u);
    std::vector<std::uint32_t> values;
    // Values are gathered in index order and compared unsorted, so 2 to 27 must come out
    // ascending.
    for (std::uint32_t v : l->mask)
        if (v >= 2) values.push_back(v);
    std::vector<std::uint32_t> expected(26);
    std::iota(expected.begin(), expected.end(), 2u);
    EXPECT_EQ(values, expected);
    expect_lattice_invariants(*l, g, false);
}

TEST(VoxelLattice, SymmetryPlaneMirrorsTheFirstLayer) {
    const Grid g{5, 5, 4};
    std::vector<std::uint32_t> raw(100, 0);
    raw[g.at(2, 2, 0)] = 1;
    // Works on a copy, since the mirrored run below takes the mask itself.
    auto plain = finish_voxel_lattice(std::vector<std::uint32_t>(raw), 0, 0, g.size(), lattice_placement({2, 2, 2}),
                                      false, {}, 0);
    auto mirrored = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({2, 2, 2}), true, {}, 0);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(mirrored.has_value());
    // A cell in layer 0 has 8 neighbours in its own layer and 9 above. Its mirror image touches
    // the same cells and adds none, so both counts are 17.
    EXPECT_EQ(plain->boundary_count, 17u);
    EXPECT_EQ(mirrored->boundary_count, 17u);
    expect_lattice_invariants(*mirrored, g, true);
}

TEST(VoxelLattice, RejectsEmptyOrOverflowingGrids) {
    const auto mesh = test::mesh_of(test::box_triangles({1, 1, 1}, {3, 3, 3}));
    // One zero, one negative and one too large: each side of the last fits 32 bits, but 3,000,000
    // cubed is 2.7e19 cells, more than 64 bits can count.
    for (const GridSize grid : {GridSize{0, 8, 8}, GridSize{8, -1, 8}, GridSize{3'000'000, 3'000'000, 3'000'000}}) {
        auto l = voxelize_into_lattice(mesh, grid, lattice_placement({4, 4, 4}), false, {}, kFillAutomatic);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(message(l.error()), "voxel grid must be nonempty and fit signed coordinates");
    }
}

TEST(VoxelLattice, ModelOutsideTheGridOrWithoutTrianglesIsEmpty) {
    const auto cube = test::mesh_of(test::box_triangles({0, 0, 0}, {2, 2, 2}));
    // The bounds are set by hand so that the mesh has a box to place; only its triangles are
    // missing.
    TriangleMesh no_triangles;
    no_triangles.min = {0, 0, 0};
    no_triangles.max = {2, 2, 2};
    // The cube is 2 wide, so centred on x = 40 it covers 39 to 41, far outside the 8 cells of the
    // grid.
    for (const auto& [mesh, centre] : {std::pair{cube, std::array<double, 3>{40, 4, 4}},
                                       std::pair{no_triangles, std::array<double, 3>{4, 4, 4}}}) {
        auto l = voxelize_into_lattice(mesh, {8, 8, 8}, lattice_placement(centre), false, {}, kFillAutomatic);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(message(l.error()), "model covers no grid cell; check units, placement and cell size");
    }
}

TEST(VoxelLattice, AutomaticModeUsesParityForClosedMeshes) {
    const Grid g{10, 10, 10};
    auto closed = voxelize_into_lattice(test::mesh_of(test::box_triangles({0, 0, 0}, {4, 4, 4})), g.size(),
                                        lattice_placement({5, 5, 5}), false, {}, kFillAutomatic);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->fill_mode, kFillParity);
    // The parity fill counts no surface cells; the open fill below does.
    EXPECT_EQ(closed->surface_cells, 0u);
    EXPECT_EQ(closed->solid_cells, 64u);  // cells 3..6 on each axis
    EXPECT_EQ(closed->mask[g.at(3, 3, 3)], 1u);
    expect_lattice_invariants(*closed, g, false);

    // Open towards +x: the flood enters through the missing face and leaves the shell.
    auto open = voxelize_into_lattice(test::mesh_of(test::open_box_triangles({0, 0, 0}, {4, 4, 4})), g.size(),
                                      lattice_placement({5.5, 5.5, 5.5}), false, {}, kFillAutomatic);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->fill_mode, kFillOpen);
    EXPECT_GT(open->surface_cells, 0u);
    EXPECT_NE(open->mask[g.at(5, 5, 5)], 1u);  // inside the open box stays fluid
    EXPECT_EQ(open->mask[g.at(3, 5, 5)], 1u);  // the shell at x = 3.5 is solid
    expect_lattice_invariants(*open, g, false);
}

TEST(VoxelLattice, GapSweepsCloseOneCellSlitsOnly) {
    // Two solid slabs along z with a slit between them, one or two cells wide.
    for (const std::uint64_t slit : {1u, 2u}) {
        // The slabs take x = 3 to 4 and x = 5 + slit to 8, so the slit starts at x = 5 in both
        // cases.
        const Grid g{12, 12, 12};
        std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
        for (std::uint64_t z = 3; z <= 8; ++z)
            for (std::uint64_t y = 3; y <= 8; ++y)
                for (std::uint64_t x = 3; x <= 8; ++x)
                    if (x < 5 || x >= 5 + slit) raw[g.at(x, y, z)] = 1;
        auto l = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({6, 6, 6}), false, {}, 0);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->mask[g.at(5, 5, 5)] == 1u, slit == 1) << slit;
        // The slit is 6 cells high and 6 deep: 36 cells when one wide, and none are filled when
        // two wide.
        EXPECT_EQ(l->sealed_cells, slit == 1 ? 36u : 0u) << slit;
        expect_lattice_invariants(*l, g, false);
    }
}

TEST(VoxelLattice, EnclosedHollowIsFilledButDiagonalOpeningIsNot) {
    const Grid g{12, 12, 12};
    // Builds a block over cells 3 to 8 with a cavity over cells 4 to 6; the wall is one cell thick
    // on the low sides and two on the high sides.
    const auto hollow = [&](bool corner_missing) {
        std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
        for (std::uint64_t z = 3; z <= 8; ++z)
            for (std::uint64_t y = 3; y <= 8; ++y)
                for (std::uint64_t x = 3; x <= 8; ++x)
                    raw[g.at(x, y, z)] = (x >= 4 && x <= 6 && y >= 4 && y <= 6 && z >= 4 && z <= 6) ? 0 : 1;
        // Without the block's corner cell the cavity touches the air across one
        // diagonal step only, which no gap sweep closes.
        if (corner_missing) raw[g.at(3, 3, 3)] = 0;
        return finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({5, 5, 5}), false, {}, 0);
    };
    auto closed = hollow(false);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->mask[g.at(5, 5, 5)], 1u);
    // The cavity's 3 x 3 x 3 cells, all filled.
    EXPECT_EQ(closed->sealed_cells, 27u);
    auto opened = hollow(true);
    ASSERT_TRUE(opened.has_value());
    // One diagonal step from (3, 3, 3) to (4, 4, 4) is enough for the cavity to count as open,
    // unlike in flood_outside_cells, whose flood passes through faces only.
    EXPECT_EQ(opened->sealed_cells, 0u);
    EXPECT_NE(opened->mask[g.at(5, 5, 5)], 1u);
    expect_lattice_invariants(*opened, g, false);
}

TEST(VoxelLattice, HollowClosedShellBecomesSolidAfterParity) {
    auto tris = test::box_triangles({0, 0, 0}, {8, 8, 8});
    const auto inner = test::box_triangles({2, 2, 2}, {6, 6, 6});
    // Both boxes end up in one mesh. They share no edges, so each edge still has two triangles and
    // the automatic mode takes the parity fill.
    tris.insert(tris.end(), inner.begin(), inner.end());
    const Grid g{12, 12, 12};
    auto l = voxelize_into_lattice(test::mesh_of(tris), g.size(), lattice_placement({6, 6, 6}), false, {},
                                   kFillAutomatic);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->fill_mode, kFillParity);
    // The inner shell's inside is part of the union of the two closed shells, so the
    // fill leaves nothing to seal.
    EXPECT_EQ(l->sealed_cells, 0u);
    // The outer box covers 8 cells per axis, 512 in all. Plain parity over the crossings of both
    // shells would leave the inner 4 x 4 x 4 = 64 cells empty.
    EXPECT_EQ(l->solid_cells, 512u);
}

// The second coordinate stays 0.0, so tests vary only the place in the floor plan and the size.
WheelPlinths one_plinth(double x, double z, double radius, double half_width) {
    WheelPlinths p;
    p.plinths.push_back({x, 0.0, z, radius, half_width});
    return p;
}

TEST(VoxelLattice, PlinthFillsFloorUnderLowWheelCells) {
    // Solid layer at y = 1 for x < 20, at y = 2 for x >= 20, at y = 3 for z >= 20.
    const Grid g{40, 6, 40};
    std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t x = 0; x < g.nx; ++x) raw[g.at(x, z >= 20 ? 3 : (x < 20 ? 1 : 2), z)] = 1;
    // Plinth centre (20.2, 10) in cells: radius 10 cells, half width 2 cells. The chord
    // 2.5 cells above the wheel's lowest point is 2 sqrt(10^2 - 7.5^2) = 2 x 6.61 long.
    GridPlacement gp = lattice_placement({0, 0, 0});
    auto l = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), gp, false, one_plinth(20.2, 10, 10, 2), 0);
    ASSERT_TRUE(l.has_value());
    // Columns with |x + 0.5 - 20.2| <= 6.61: x = 14..26 (13.5 is 6.7 away); |z + 0.5 - 10| <= 2: z = 8..11.
    std::uint64_t set = 0;
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t x = 0; x < g.nx; ++x) {
            const bool covered = x >= 14 && x <= 26 && z >= 8 && z <= 11;
            // Also fails if floor cells outside the covered rectangle were filled.
            EXPECT_EQ(l->mask[g.at(x, 0, z)] == 1, covered) << x << "," << z;
            if (covered) {
                // A column with its solid cell at y = 1 has one empty cell below, one at y = 2 has
                // two. Over the 4 rows in z that is 6 * 4 * 1 + 7 * 4 * 2 = 80 cells.
                set += x < 20 ? 1 : 2;
                if (x >= 20) {
                    EXPECT_EQ(l->mask[g.at(x, 1, z)], 1u);
                }
            }
        }
    EXPECT_EQ(l->plinth_cells, set);
}

// With the lowest solid cell at y = 3 there are three empty cells below it, too high for a plinth;
// columns with solid at y = 2 were still filled in the test above.
TEST(VoxelLattice, PlinthLeavesHighColumnsAlone) {
    const Grid g{40, 6, 40};
    std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
    for (std::uint64_t z = 0; z < g.nz; ++z)
        for (std::uint64_t x = 0; x < g.nx; ++x) raw[g.at(x, 3, z)] = 1;
    auto l = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({0, 0, 0}), false,
                                  one_plinth(20, 10, 10, 2), 0);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->plinth_cells, 0u);
}

TEST(VoxelLattice, InvalidPlinthsFailTheWholeLattice) {
    // One fault in each: zero radius, negative half width, a coordinate that is not a number, and
    // a finite x that overflows when scaled by the resolution of 10 set below, as 1e309 is beyond
    // a double.
    for (const WheelPlinth bad : {WheelPlinth{1, 0, 1, 0, 1}, WheelPlinth{1, 0, 1, 1, -1},
                                  WheelPlinth{1, NAN, 1, 1, 1}, WheelPlinth{1e308, 0, 1, 1, 1}}) {
        std::vector<std::uint32_t> raw(27, 0);
        // Cell 13 is the middle of the 3 x 3 x 3 grid. With it solid the model is not empty, so
        // the error can only come from the plinth.
        raw[13] = 1;
        WheelPlinths p;
        p.plinths = {bad};
        GridPlacement gp = lattice_placement({0, 0, 0});
        gp.resolution = 10.0;
        auto l = finish_voxel_lattice(std::move(raw), 0, 0, {3, 3, 3}, gp, false, p, 0);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error(), VoxelError(VoxelErrorKind::InvalidContact));
    }
}

TEST(VoxelLattice, FloorBridgingReachesEightColumnsFromContact) {
    // A body touching the floor at x = 0, then hovering one cell above it up to x = 19.
    const Grid g{20, 4, 3};
    std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
    for (std::uint64_t z = 0; z < g.nz; ++z) {
        // The column at x = 0 is solid down to the floor in every z row; it is the contact from
        // which the bridging is measured.
        raw[g.at(0, 0, z)] = 1;
        for (std::uint64_t x = 0; x < g.nx; ++x) raw[g.at(x, 1, z)] = 1;
    }
    WheelPlinths p;
    // No plinth is listed, so the cells counted below come from the bridging alone.
    p.bridge_floor_gaps = true;
    auto l = finish_voxel_lattice(std::move(raw), 0, 0, g.size(), lattice_placement({0, 0, 0}), false, p, 0);
    ASSERT_TRUE(l.has_value());
    // The contact column itself is solid already, so x <= 8 means eight newly filled columns, 1 to
    // 8.
    for (std::uint64_t x = 0; x < g.nx; ++x) EXPECT_EQ(l->mask[g.at(x, 0, 1)] == 1, x <= 8) << x;
    EXPECT_EQ(l->plinth_cells, 8u * 3u);
}

TEST(VoxelLattice, MaskOfTheWrongSizeIsRejected) {
    // One cell short of the 27 that a 3 x 3 x 3 grid needs.
    auto l = finish_voxel_lattice(std::vector<std::uint32_t>(26, 1), 0, 0, {3, 3, 3}, lattice_placement({0, 0, 0}),
                                  false, {}, 0);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), VoxelError(VoxelErrorKind::InvalidMask));
}

TEST(VoxelLattice, SameLatticeForOneAndManyWorkers) {
    const auto sphere = test::mesh_of(test::sphere_triangles({0, 0, 0}, 1.0, 40, 64));
    // Large enough for several slab ranges in every pass.
    GridPlacement gp = lattice_placement({30.3, 28.1, 32.7});
    // Scales the unit sphere to a radius of 20 cells, which fits the 60 x 56 x 64 grid around the
    // chosen centre.
    gp.resolution = 20.0;
    auto open_sphere = sphere;
    // Leaves a hole with edges of one triangle, so the mesh is no longer closed and the automatic
    // mode gets an open mesh to handle.
    open_sphere.triangles.resize(open_sphere.triangles.size() - 5);
    for (const auto& [mesh, mode] : {std::pair{sphere, kFillAutomatic}, std::pair{sphere, kFillOpen},
                                     std::pair{open_sphere, kFillAutomatic}}) {
        set_par_worker_cap(1);
        auto serial = voxelize_into_lattice(mesh, {60, 56, 64}, gp, false, {}, mode);
        // Set between the two runs so that the second is not held to one worker as well.
        set_par_worker_cap(0);
        auto parallel = voxelize_into_lattice(mesh, {60, 56, 64}, gp, false, {}, mode);
        ASSERT_TRUE(serial.has_value());
        ASSERT_TRUE(parallel.has_value());
        EXPECT_EQ(serial->mask, parallel->mask);
        EXPECT_EQ(serial->boundary_count, parallel->boundary_count);
        // Keeps two nearly empty masks from passing as equal; a full ball of radius 20 has a
        // volume of about 33500 cells.
        EXPECT_GT(serial->solid_cells, 20000u);
        // Checking one of the two lattices is enough, since their masks were compared above.
        expect_lattice_invariants(*parallel, {60, 56, 64}, false);
    }
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

TEST(VoxelLattice, GridBeyondMemoryFailsAsAValue) {
    const auto cube = test::mesh_of(test::box_triangles({0, 0, 0}, {2, 2, 2}));
    const std::int32_t n = 1 << 20;  // 2^60 cells: fits 64 bits, not memory
    const VoxelError failed(VoxelErrorKind::AllocationFailed);
    // Both fills must report the failed allocation through the result; an exception leaving the
    // call would fail the test. Even at one byte per cell the grid would take 2^60 bytes.
    for (const std::uint8_t mode : {kFillParity, kFillOpen}) {
        auto l = voxelize_into_lattice(cube, {n, n, n}, lattice_placement({4, 4, 4}), false, {}, mode);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error(), failed);
    }
}

}  // namespace
}  // namespace kestrum
