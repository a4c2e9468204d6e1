/*
 * Checks the packed words that build_wall_normals produces for the boundary cells of a voxel
 * lattice: a vector in the three low bytes and a code in the top byte. The fixtures pair a
 * triangle mesh with a lattice of the same solid, Fixture::build runs the builder on the pair, and
 * record turns a cell position into the index of its entry. The tests cover flat walls, creases,
 * corners, edge weights and sharp mode, then the errors for bad input, and that strip and worker
 * counts leave the words unchanged. In the two-word forms the entry r occupies words 2 * r and 2 *
 * r + 1.
 */
#include "geometry/wall/wall_normals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/par.hpp"
#include "support/stl_bytes.hpp"
#include "support/wall_fixtures.hpp"

namespace kestrum {
namespace {

using test::cell_index;
using test::identity_placement;
using test::lattice_from_solid;
using test::quad_triangles;

// The cast to int8_t restores the sign before widening: byte 0x81 becomes -127, not 129. Unit
// vectors are scaled by 127, so a component of 0.7071 is stored as 90.
std::array<int, 3> vector_bytes(std::uint32_t word) {
    return {int(std::int8_t(word & 0xff)), int(std::int8_t((word >> 8) & 0xff)),
            int(std::int8_t((word >> 16) & 0xff))};
}
std::uint32_t code_of(std::uint32_t word) { return word >> 24; }

std::array<std::uint32_t, 3> dims_of(GridSize g) {
    return {std::uint32_t(g.nx), std::uint32_t(g.ny), std::uint32_t(g.nz)};
}

// Resets the worker cap around each test.
class WallNormals : public ::testing::Test {
protected:
    // Runs even when a fatal assertion ends a test early, so a cap set in one test can't slow or
    // alter the next one.
    void TearDown() override { set_par_worker_cap(0); }
};

// Keeps the edge options at the values the plain crease tests use (0.0, 1.0, 0), so that only the
// crease cosine and the sharp settings differ between calls.
WallNormalOptions with_sharp(double crease_cosine, bool sharp_mode, const SharpSettings& sharp) {
    WallNormalOptions options{crease_cosine, 0.0, 1.0, 0};
    options.sharp_mode = sharp_mode;
    options.sharp = sharp;
    return options;
}

struct Fixture {
    GridSize grid;
    TriangleMesh mesh;
    VoxelLattice lattice;

    // The strip count only divides the work, so the default of 4 is arbitrary;
    // StripAndWorkerCountsDoNotChangeTheWords holds the builder to that.
    std::expected<kestrum::WallNormals, VoxelError> build(const WallNormalOptions& options,
                                                          std::uint64_t strips = 4) const {
        return build_wall_normals(mesh, dims_of(grid), identity_placement(mesh), 0, lattice,
                                  options, std::nullopt, strips);
    }
    // Mask values from 2 upward number the boundary cells, so 2 maps to entry 0. Ask only for
    // boundary cells: a mask value of 0 or 1 would wrap round to a huge index.
    std::uint32_t record(int x, int y, int z) const {
        return lattice.mask[cell_index(grid, x, y, z)] - 2;
    }
};

// The solid ends at the plane x = 10, which leaves the 4 x 4 layer of cells at x = 10 as the
// boundary. The quad spans -3 to 9 in y and z, well past the grid, so its rim stays away from the
// tested cells.
Fixture flat_wall() {
    const GridSize grid{16, 4, 4};
    return {grid,
            // Wound so that its normals point into the solid: the cells turn them round.
            make_triangle_mesh(quad_triangles({10, -3, -3}, {10, -3, 9}, {10, 9, 9}, {10, 9, -3})),
            lattice_from_solid(grid, false, [](int x, int, int) { return x <= 9; })};
}

// A solid block x <= 9, y <= 5 whose 90 degree edge runs along z at (10, 6).
Fixture right_angle_edge() {
    // The side quad winds towards +x and the top quad towards +y, both out of the solid. The cell
    // (10, 6, z) touches the solid only diagonally, through (9, 5), and still counts as a boundary
    // cell.
    const GridSize grid{16, 12, 4};
    auto triangles = quad_triangles({10, -3, -3}, {10, 6, -3}, {10, 6, 9}, {10, -3, 9});
    // Both faces as wide as each other, so the mean normal lies halfway between them.
    const auto top = quad_triangles({1, 6, -3}, {1, 6, 9}, {10, 6, 9}, {10, 6, -3});
    triangles.insert(triangles.end(), top.begin(), top.end());
    return {grid, make_triangle_mesh(triangles),
            lattice_from_solid(grid, false, [](int x, int y, int) { return x <= 9 && y <= 5; })};
}

// The solid fills cells 4 to 7 on each axis. Cells (3, 3, 3) and (8, 8, 8) therefore meet it at a
// single corner, which is what the corner test needs.
Fixture cube() {
    const GridSize grid{12, 12, 12};
    return {grid, make_triangle_mesh(test::box_triangles({4, 4, 4}, {8, 8, 8})),
            lattice_from_solid(grid, false, [](int x, int y, int z) {
                return x >= 4 && x < 8 && y >= 4 && y < 8 && z >= 4 && z < 8;
            })};
}

Fixture octahedron_fixture() {
    const GridSize grid{16, 16, 16};
    // The vertices lie at 8.1 - 6.3 = 1.8 and 8.1 + 6.3 = 14.4, so the whole surface fits inside
    // the 16 cells of each axis. The off-integer centre keeps the vertices off the cell borders.
    const float c = 8.1f, r = 6.3f;
    const Vertex px{c + r, c, c}, nx{c - r, c, c}, py{c, c + r, c}, ny{c, c - r, c},
        pz{c, c, c + r}, nz{c, c, c - r};
    // The lower four faces list their two equatorial vertices in the opposite order to the upper
    // four, which keeps all eight wound outwards.
    TriangleMesh mesh = make_triangle_mesh({{{px, py, pz}},
                                            {{py, nx, pz}},
                                            {{nx, ny, pz}},
                                            {{ny, px, pz}},
                                            {{py, px, nz}},
                                            {{nx, py, nz}},
                                            {{ny, nx, nz}},
                                            {{px, ny, nz}}});
    // The slanted faces have no simple cell predicate here, so the lattice comes from the
    // voxelizer, with the same placement that build later passes on.
    auto lattice =
        voxelize_into_lattice(mesh, grid, identity_placement(mesh), false, {}, kFillAutomatic);
    return {grid, mesh, *lattice};
}

TEST_F(WallNormals, FlatWallGivesTheWallNormalWithCodeZero) {
    const Fixture f = flat_wall();
    auto normals = f.build({});
    ASSERT_TRUE(normals.has_value()) << message(normals.error());
    EXPECT_EQ(normals->words_per_cell, 1u);
    EXPECT_EQ(normals->boundary_count, 16u);
    ASSERT_EQ(normals->words.size(), 16u);
    // 0x7F is the vector (127, 0, 0) with code 0. The quad itself is wound towards -x, so this
    // also proves that the normal was turned to point out of the solid.
    for (const std::uint32_t w : normals->words) EXPECT_EQ(w, 0x7Fu);
}

TEST_F(WallNormals, RightAngleEdgeCarriesTheEdgeDirection) {
    const Fixture f = right_angle_edge();
    // The two face normals are perpendicular, so their dot product is 0. That is below 0.766 and
    // equal to 0.0, and both limits must yield a crease.
    for (const double crease : {0.766, 0.0}) {
        auto normals = f.build({crease, 0.0, 1.0, 0});
        ASSERT_TRUE(normals.has_value());
        const std::uint32_t w = normals->words[f.record(10, 6, 1)];
        EXPECT_EQ(code_of(w), 127u);
        const auto v = vector_bytes(w);
        EXPECT_EQ(v[0], 0);
        EXPECT_EQ(v[1], 0);
        // Only the axis matters: an edge along z may be stored as +z or -z, so the sign is left
        // open.
        EXPECT_EQ(std::abs(v[2]), 127);
    }
    // A crease cosine of -1 never makes a crease: the cell keeps its mean normal.
    auto smooth = f.build({-1.0, 0.0, 1.0, 0});
    ASSERT_TRUE(smooth.has_value());
    const std::uint32_t w = smooth->words[f.record(10, 6, 1)];
    EXPECT_EQ(code_of(w), 0u);
    // The mean of +x and +y is (0.7071, 0.7071, 0), and 0.7071 * 127 = 89.8 rounds to 90.
    EXPECT_EQ(vector_bytes(w), (std::array<int, 3>{90, 90, 0}));
}

// Three edges meet at a corner, so there is no single edge direction to store. The cell is still
// marked as a crease by code 127, with a zero vector beside it.
TEST_F(WallNormals, CubeCornerGivesTheZeroVectorWithCode127) {
    const Fixture f = cube();
    auto normals = f.build({});
    ASSERT_TRUE(normals.has_value());
    EXPECT_EQ(normals->words[f.record(8, 8, 8)], 127u << 24);
    EXPECT_EQ(normals->words[f.record(3, 3, 3)], 127u << 24);
}

TEST_F(WallNormals, StripAndWorkerCountsDoNotChangeTheWords) {
    const Fixture f = octahedron_fixture();
    // The three option sets cover plain creases, edge marks with one word and edge weights with
    // two words, since each takes its own route to the words.
    for (const auto& options : {WallNormalOptions{}, WallNormalOptions{0.0, 0.5, 1.5, 0},
                                WallNormalOptions{0.0, 0.5, 1.0, 1}}) {
        auto one_strip = f.build(options, 1);
        auto many_strips = f.build(options, 64);
        // The cap holds for the next build only; the one after it runs with the default number of
        // workers again. Both use 8 strips, so the worker count is the only difference between
        // them.
        set_par_worker_cap(1);
        auto one_worker = f.build(options, 8);
        set_par_worker_cap(0);
        auto many_workers = f.build(options, 8);
        ASSERT_TRUE(one_strip && many_strips && one_worker && many_workers);
        EXPECT_EQ(one_strip->words, many_strips->words);
        EXPECT_EQ(one_worker->words, many_workers->words);
        // Links the two pairs above, so all four results must be identical.
        EXPECT_EQ(one_strip->words, many_workers->words);
    }
}

TEST_F(WallNormals, BadOptionsAreRefused) {
    const Fixture f = flat_wall();
    const double inf = std::numeric_limits<double>::infinity();
    // The values are the crease cosine, the edge cosine, the edge radius and the edge weight
    // switch. Each row breaks one of the first three; the last row shows that an infinite radius
    // is refused too, although it is positive.
    const WallNormalOptions cases[] = {{1.5, 0.0, 1.0, 0},          {0.0, inf, 1.0, 0},
                                       {0.0, 0.0, 0.0, 0},          {0.0, 0.0, -1.0, 0},
                                       {std::nan(""), 0.0, 1.0, 0}, {0.0, 0.0, inf, 0}};
    for (const auto& options : cases) {
        auto normals = f.build(options);
        ASSERT_FALSE(normals.has_value());
        EXPECT_EQ(normals.error().kind, VoxelErrorKind::InvalidNormalOptions);
        EXPECT_EQ(message(normals.error()),
                  "normal cosines must be finite in [-1,1] and edge radius must be positive");
    }
}

TEST_F(WallNormals, BadGridsAndNumberingsAreRefused) {
    const Fixture f = flat_wall();
    const auto placement = identity_placement(f.mesh);
    // Turns success into an empty optional, so a call that wrongly succeeds fails the comparison
    // with the expected error.
    auto run = [&](std::array<std::uint32_t, 3> dims, const VoxelLattice& lattice) {
        auto result = build_wall_normals(f.mesh, dims, placement, 0, lattice, {}, std::nullopt, 4);
        return result ? std::optional<VoxelError>{} : std::optional<VoxelError>{result.error()};
    };
    // The mask holds 16 * 4 * 4 = 256 entries. The three calls give a zero dimension, a huge
    // dimension that doesn't match the mask, and a mask one entry short.
    EXPECT_EQ(run({0, 4, 4}, f.lattice), VoxelError(VoxelErrorKind::InvalidMask));
    EXPECT_EQ(run({2147483646u, 1, 1}, f.lattice), VoxelError(VoxelErrorKind::InvalidMask));
    VoxelLattice short_mask = f.lattice;
    short_mask.mask.pop_back();
    EXPECT_EQ(run(dims_of(f.grid), short_mask), VoxelError(VoxelErrorKind::InvalidMask));

    // The 16 boundary cells must use the numbers 2 to 17 exactly once. The three copies break this
    // in turn: a number used twice, the number 18 just past the end, and a number that no cell
    // carries.
    const std::size_t a = cell_index(f.grid, 10, 1, 1), b = cell_index(f.grid, 10, 2, 1);
    VoxelLattice twice = f.lattice;
    twice.mask[a] = twice.mask[b];
    VoxelLattice above = f.lattice;
    above.mask[a] = above.boundary_count + 2;
    VoxelLattice missing = f.lattice;
    missing.mask[a] = 0;
    for (const VoxelLattice* bad : {&twice, &above, &missing}) {
        EXPECT_EQ(run(dims_of(f.grid), *bad), VoxelError(VoxelErrorKind::InvalidPrefix));
    }
}

TEST_F(WallNormals, NoBoundaryCellsGiveOneZeroWord) {
    const Fixture f = flat_wall();
    VoxelLattice empty;
    empty.mask.assign(f.lattice.mask.size(), 0);
    auto normals = build_wall_normals(f.mesh, dims_of(f.grid), identity_placement(f.mesh), 0, empty,
                                      {}, std::nullopt, 4);
    ASSERT_TRUE(normals.has_value());
    // The word list holds one zero word rather than being empty, so take the number of cells from
    // boundary_count and not from the size of the list.
    EXPECT_EQ(normals->words, std::vector<std::uint32_t>{0u});
    EXPECT_EQ(normals->boundary_count, 0u);
}

TEST_F(WallNormals, NonFiniteTriangleSumsAreReportedAsSuch) {
    const Fixture f = flat_wall();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Triangle> placed =
        quad_triangles({10, -3, -3}, {10, 9, -3}, {10, 9, 9}, {10, -3, 9});
    // Only the separately passed triangles hold the NaN. The mesh itself stays finite, so the
    // error shows that the builder sums the passed triangles.
    placed[0].v[2][0] = nan;
    auto normals = build_wall_normals(f.mesh, dims_of(f.grid), identity_placement(f.mesh), 0,
                                      f.lattice, {}, std::nullopt, 4, placed);
    ASSERT_FALSE(normals.has_value());
    EXPECT_EQ(normals.error().kind, VoxelErrorKind::NonFiniteNormal);
    EXPECT_NE(message(normals.error()), message(VoxelError(VoxelErrorKind::InvalidPlacement)));
}

TEST_F(WallNormals, EdgeWeightWordsCarryDistanceWeightAndEdgeDirection) {
    const Fixture f = right_angle_edge();
    auto normals = f.build({0.0, 0.5, 1.0, 1});
    ASSERT_TRUE(normals.has_value());
    ASSERT_EQ(normals->words_per_cell, 2u);
    // Entry r starts at word 2 * r: first the mean normal with the weight as its code, then the
    // edge direction.
    const std::size_t r = f.record(10, 6, 1);
    // Centre (10.5, 6.5) lies 0.7071 from the edge: weight (2 - 0.7071) / 1.5 * 127 = 109.5.
    EXPECT_EQ(code_of(normals->words[2 * r]), 109u);
    EXPECT_EQ(vector_bytes(normals->words[2 * r]), (std::array<int, 3>{90, 90, 0}));
    EXPECT_EQ(vector_bytes(normals->words[2 * r + 1]), (std::array<int, 3>{0, 0, 127}));
    // A cell beyond the fixed reach of 2 cells has weight 0 and no direction.
    const std::size_t far = f.record(10, 1, 1);
    EXPECT_EQ(normals->words[2 * far], 0x7Fu);
    EXPECT_EQ(normals->words[2 * far + 1], 0u);
}

TEST_F(WallNormals, PlainEdgeMarksDecideWhichCellsAreSharp) {
    const Fixture f = right_angle_edge();
    const std::size_t r = f.record(10, 6, 1);  // 0.7071 from the edge
    // The two builds differ only in the edge radius: 1.0 reaches past the distance of 0.7071,
    // while 0.5 falls short of it.
    auto reached = f.build({0.0, 0.5, 1.0, 0});
    ASSERT_TRUE(reached.has_value());
    ASSERT_EQ(reached->words_per_cell, 1u);
    EXPECT_EQ(code_of(reached->words[r]), 127u);
    EXPECT_EQ(vector_bytes(reached->words[r]), (std::array<int, 3>{0, 0, 127}));
    // Out of the edge's reach the crease found by the nearby triangles no longer counts.
    auto unreached = f.build({0.0, 0.5, 0.5, 0});
    ASSERT_TRUE(unreached.has_value());
    EXPECT_EQ(code_of(unreached->words[r]), 0u);
    EXPECT_EQ(vector_bytes(unreached->words[r]), (std::array<int, 3>{90, 90, 0}));
}

TEST_F(WallNormals, SharpModeForms) {
    const Fixture f = right_angle_edge();
    const double sharp = 0.8;
    // The settings add up through the test: each form below keeps the switches set before it. The
    // order of the blocks therefore matters.
    SharpSettings settings;
    const std::size_t r = f.record(10, 6, 1);

    settings.lead_deg_given = true;  // the leadDeg setting: code from the 90 degree angle
    auto lead = f.build(with_sharp(sharp, true, settings));
    ASSERT_TRUE(lead.has_value());
    EXPECT_EQ(lead->words_per_cell, 1u);
    EXPECT_EQ(code_of(lead->words[r]), 96u);  // 64 + round(90 * 63 / 180)

    settings.two_normal = true;  // two-normal form: mean normal, then edge direction
    auto two = f.build(with_sharp(sharp, true, settings));
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->words_per_cell, 2u);
    // The two-normal form marks a sharp cell with 127 even though lead_deg_given is still set; the
    // approach form below goes back to the angle code 96.
    EXPECT_EQ(code_of(two->words[2 * r]), 127u);
    EXPECT_EQ(vector_bytes(two->words[2 * r]), (std::array<int, 3>{90, 90, 0}));
    EXPECT_EQ(std::abs(vector_bytes(two->words[2 * r + 1])[2]), 127);

    settings.approach = true;  // approach form: edge direction, then approach vector
    // The capture is closed straight after the build, before an assertion can leave the test with
    // stdout still redirected.
    testing::internal::CaptureStdout();
    auto app = f.build(with_sharp(sharp, true, settings));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.has_value());
    EXPECT_NE(out.find("kestrum sharp approach: sharp cells with upstream face "),
              std::string::npos);
    EXPECT_EQ(code_of(app->words[2 * r]), 96u);
    EXPECT_EQ(std::abs(vector_bytes(app->words[2 * r])[2]), 127);
    const auto approach = vector_bytes(app->words[2 * r + 1]);
    // A sum of 127 means that one of x and y is 0 and the other is full length; a diagonal vector
    // would give 90 + 90 = 180.
    EXPECT_EQ(std::abs(approach[0]) + std::abs(approach[1]), 127);  // along one of the faces
    EXPECT_EQ(app->words[2 * f.record(10, 1, 1) + 1], 0u);          // not sharp: no approach

    // Outside sharp mode the same knobs change nothing.
    auto plain = f.build(with_sharp(0.766, false, settings));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->words_per_cell, 1u);
    EXPECT_EQ(code_of(plain->words[r]), 127u);
}

}  // namespace
}  // namespace kestrum
