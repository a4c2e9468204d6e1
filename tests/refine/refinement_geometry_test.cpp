/*
 * Checks the small steps around a level's geometry one at a time: decoding link bytes, choosing
 * triangles in a box, forming the level key and build parameters, and turning voxeliser output
 * into level data. Most inputs are written by hand so that the expected indices and values can be
 * worked out on paper. The parameter tests instead take a three-level plan from floor_plan(),
 * where level 1 rests on the floor and level 2 does not. The direction tables are compared as
 * well, since writers and readers of link bytes share their order.
 */
#include "refine/levels/refinement_geometry.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "lbm/d3q19.hpp"
#include "refine/plan/local_refine.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

TEST(LinkBytes, DecodeToTheMiddleOfTheirQuantum) {
    // A byte b stands for (b + 0.5) / 256: 255 gives 255.5 / 256 = 0.998046875 and 0 gives 0.5 /
    // 256 = 0.001953125. Both are exact in float, so equality is fine.
    EXPECT_EQ(link_fraction_of_byte(255), 0.998046875f);
    EXPECT_EQ(link_fraction_of_byte(0), 0.001953125f);
    // No byte decodes to exactly one half. 127 gives about 0.49805 and 128 about 0.50195, each
    // just inside the tolerance of 0.002.
    EXPECT_NEAR(link_fraction_of_byte(127), 0.5f, 0.002f);
    EXPECT_NEAR(link_fraction_of_byte(128), 0.5f, 0.002f);
}

TEST(LinkBytes, ReadLeastSignificantByteFirst) {
    // Two records of seven words. Seven words hold 28 bytes for 27 directions, which leaves the
    // last byte of each record spare.
    std::vector<std::uint32_t> links(14, 0);
    links[7 + 0] = 0x04030201u;
    links[7 + 6] = 0xff1b1a19u;  // byte 27 is not a direction
    EXPECT_EQ(link_byte(links, 1, 0), 0x01);
    // Record 1 starts at word 7. Direction 3 is the top byte of its first word, and direction 24
    // is the lowest byte of word 24 / 4 = 6.
    EXPECT_EQ(link_byte(links, 1, 3), 0x04);
    EXPECT_EQ(link_byte(links, 1, 24), 0x19);
    EXPECT_EQ(link_byte(links, 1, 26), 0x1b);
}

TEST(CellLinkFractions, BoundaryCellsReadTheirRecordOthersGetOneHalf) {
    LevelGeometry geometry;
    // Mask values 0 and 1 have no record; a value m from 2 up points to record m - 2. The records
    // are out of cell order here, so indexing by cell would be noticed.
    geometry.mask = {0, 1, 3, 2};
    geometry.link_fractions.resize(54);
    for (std::size_t i = 0; i < 54; ++i) geometry.link_fractions[i] = static_cast<float>(i);
    for (std::size_t cell : {0u, 1u}) {
        for (float f : cell_link_fractions(geometry, cell)) EXPECT_EQ(f, 0.5f);
    }
    const auto second = cell_link_fractions(geometry, 2);
    // Cell 2 has mask 3, so it reads record 1, which covers fractions 27 to 53. Cell 3 has mask 2
    // and reads record 0.
    EXPECT_EQ(second[0], 27.0f);
    EXPECT_EQ(second[26], 53.0f);
    EXPECT_EQ(cell_link_fractions(geometry, 3)[5], 5.0f);
}

TriangleMesh mesh_of(std::vector<Triangle> triangles) { return make_triangle_mesh(std::move(triangles)); }

// The three corners span lo to hi on every axis, so the triangle's bounding box is the cube from
// lo to hi.
Triangle box_triangle(float lo, float hi) {
    return Triangle{{{{lo, lo, lo}, {hi, lo, lo}, {lo, hi, hi}}}};
}

TEST(TrianglesInBox, ClosedOverlapInIndexOrder) {
    const float nan = std::nanf("");
    const TriangleMesh mesh = mesh_of({
        box_triangle(0.0f, 1.0f),    // touches the box's lower face exactly
        box_triangle(-2.0f, 0.99f),  // just below it
        box_triangle(1.5f, 2.5f),    // inside
        Triangle{{{{nan, 1.5f, 1.5f}, {5.0f, 1.5f, 1.5f}, {5.0f, 2.0f, 2.0f}}}},  // NaN left out: x spans 5..5
        Triangle{{{{nan, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f}, {1.5f, 2.0f, 2.0f}}}},
        box_triangle(3.0f, 4.0f),    // touches the upper face
    });
    const std::array<double, 3> lo{1.0, 1.0, 1.0}, hi{3.0, 3.0, 3.0};
    // Touching a face counts as overlap, which keeps 0 and 5. A NaN corner is ignored when the
    // bounds are taken: triangle 3 spans x from 5 to 5 and is out, triangle 4 spans 1.5 to 1.5 and
    // is in.
    EXPECT_EQ(triangles_in_box(mesh, lo, hi, 0, mesh.triangles.size()),
              (std::vector<std::uint64_t>{0, 2, 4, 5}));
    // A partial range still returns indices into the whole mesh, so the answer is 2 and not an
    // offset from the start.
    EXPECT_EQ(triangles_in_box(mesh, lo, hi, 1, 3), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(triangles_in_box(mesh, lo, hi, 3, 3).empty());
}

TEST(TrianglesInBox, ParallelSelectionMatchesOneThread) {
    std::vector<Triangle> triangles;
    for (int i = 0; i < 40000; ++i) {
        const float x = static_cast<float>(i % 200);
        triangles.push_back(box_triangle(x, x + 0.5f));
    }
    const TriangleMesh mesh = mesh_of(std::move(triangles));
    const std::array<double, 3> lo{10.0, 10.0, 10.0}, hi{20.0, 20.0, 20.0};
    const auto serial = triangles_in_box(mesh, lo, hi, 0, mesh.triangles.size());
    // The starts run from 0 to 199, each used 200 times. Starts 10 to 20 overlap the box, 20 by
    // touching it, while 9 ends at 9.5; that makes 11 * 200 = 2200.
    EXPECT_EQ(serial.size(), 40000u / 200u * 11u);
    // The vectors are compared as they stand, so the parallel version must also keep index order.
    EXPECT_EQ(par_select_triangles(mesh, lo, hi), serial);
}

TEST(LevelKeyOf, CopiesThePlacementBoxAndWheels) {
    const std::vector<WheelPlinth> wheels{{1.0, 0.0, 0.4, 0.3, 0.1}};
    LevelBuildParams params;
    params.wheels = wheels;
    params.plinth = 1;
    params.placement.unit_scale = 0.001;
    params.placement.resolution = 80.0;
    // The components differ from one another, so a swapped axis in the copy would show up.
    params.placement.origin = {1.0, 2.0, 3.0};
    params.has_child_box = 1;
    params.child_lo = {3, -1, 4};
    params.child_hi = {9, 8, 7};
    params.floor = 1;
    const LevelKey key = level_key_of(params, 10, 11, 12);
    ASSERT_EQ(key.wheels.size(), 1u);
    EXPECT_EQ(key.wheels[0].radius, 0.3);
    EXPECT_EQ(key.resolution, 80.0);
    EXPECT_EQ(key.origin[2], 3.0);
    EXPECT_EQ(key.child_lo[1], -1);
    EXPECT_EQ(key.nz, 12u);
    EXPECT_EQ(key.plinth, 1);
    EXPECT_EQ(key.front_sign, params.placement.front_sign);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

RefinementPlan floor_plan() {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.floor = FloorKind::stationary;
    tunnel.clearance_m = 0.6;  // level 1 rests on the floor, level 2 does not
    RefinementOptions options;
    // value() throws if planning fails, which fails the calling test instead of handing it an
    // empty plan.
    return plan_refinement(tunnel, options, SolverMode::Mid).value();
}

TEST(LevelBuildParams, FollowThePlanLevelByLevel) {
    const RefinementPlan plan = floor_plan();
    ASSERT_EQ(plan.levels.size(), 3u);
    // The expectations below rest on these two facts, so the test stops if the planner places the
    // boxes differently.
    ASSERT_TRUE(plan.levels[1].parent_box->on_floor);
    ASSERT_FALSE(plan.levels[2].parent_box->on_floor);
    const std::vector<WheelPlinth> wheels{{1.0, 0.0, 0.4, 0.3, 0.1}};
    const ModelAxes axes{0.001, 2, 1, 1, 1};

    const LevelBuildParams coarse = make_level_build_params(plan, 0, axes, true, FloorKind::stationary, wheels, 1, false);
    EXPECT_EQ(coarse.symmetry, 1);
    EXPECT_EQ(coarse.floor, 1);
    EXPECT_EQ(coarse.wheels.size(), 1u);
    EXPECT_EQ(coarse.plinth, 1);
    EXPECT_EQ(coarse.has_child_box, 1u);
    const ParentBox& first = *plan.levels[1].parent_box;
    // The child box rests on the floor, so its lower y bound becomes -1, one below the first row.
    // The other bounds are taken over as they are.
    EXPECT_EQ(coarse.child_lo, (std::array<std::int32_t, 3>{first.lo[0], -1, first.lo[2]}));
    EXPECT_EQ(coarse.child_hi, first.hi);
    EXPECT_EQ(coarse.placement.front_axis, 2u);
    EXPECT_EQ(coarse.placement.unit_scale, 0.001);
    EXPECT_DOUBLE_EQ(coarse.placement.reference_length, 1.0);
    // The resolution doubles with each level: 25 here and 50 on level 1.
    EXPECT_EQ(coarse.placement.resolution, 25.0);  // k = 25
    EXPECT_EQ(coarse.placement.origin[1], plan.levels[0].model_position[1] + 0.5);

    const LevelBuildParams middle = make_level_build_params(plan, 1, axes, true, FloorKind::stationary, wheels, 1, false);
    EXPECT_EQ(middle.floor, 1);
    EXPECT_EQ(middle.symmetry, 0);  // finer levels take their own plane contact
    EXPECT_EQ(middle.has_child_box, 1u);
    // Level 2 is clear of the floor, so its lower bound is passed on without the change to -1.
    EXPECT_EQ(middle.child_lo, plan.levels[2].parent_box->lo);
    EXPECT_EQ(middle.placement.resolution, 50.0);

    const LevelBuildParams finest = make_level_build_params(plan, 2, axes, true, FloorKind::stationary, wheels, 1, false);
    // The tunnel has a floor, but this level's box does not touch it, so floor, wheels and plinth
    // are all left out.
    EXPECT_EQ(finest.floor, 0);
    EXPECT_TRUE(finest.wheels.empty());
    EXPECT_EQ(finest.plinth, 0);
    EXPECT_EQ(finest.has_child_box, 0u);
}

TEST(LevelBuildParams, LocalRefinementHidesTheLastLevelFromItsParent) {
    const RefinementPlan plan = floor_plan();
    const ModelAxes axes;
    // With the last argument set, level 1 no longer sees level 2 as its child, while level 0 keeps
    // level 1. The last check repeats level 1 with the argument off, so the flag alone makes the
    // difference.
    EXPECT_EQ(make_level_build_params(plan, 1, axes, false, FloorKind::stationary, {}, 0, true).has_child_box, 0u);
    EXPECT_EQ(make_level_build_params(plan, 0, axes, false, FloorKind::stationary, {}, 0, true).has_child_box, 1u);
    EXPECT_EQ(make_level_build_params(plan, 1, axes, false, FloorKind::stationary, {}, 0, false).has_child_box, 1u);
}

}  // namespace
}  // namespace kestrum


namespace kestrum {
namespace {

// The voxeliser writes link byte q for D3q27Directions[q]; the solvers read the first 19
// by the D3Q19 order. Both must agree.
TEST(LinkOrder, OneOrderForWritersAndReaders) {
    for (std::size_t q = 0; q < kLinkDirectionCount; ++q) {
        for (int a = 0; a < 3; ++a) {
            // The shorter table ends after 19 directions, so the check keeps the loop from reading
            // past it.
            if (q < D3q19Directions::count) {
                EXPECT_EQ(D3q27Directions[q][a], D3q19Directions::vectors[q][a]) << q;
            }
        }
    }
    // Directions 2k - 1 and 2k are opposites, which covers 1 to 26 and leaves out 0. For k = 10,
    // 19 is (1, 1, 1) and 20 is (-1, -1, -1).
    for (std::size_t k = 1; k <= 13; ++k) {
        for (int a = 0; a < 3; ++a) EXPECT_EQ(D3q27Directions[2 * k - 1][a], -D3q27Directions[2 * k][a]) << k;
    }
    // The pairing alone would allow the pairs after 18 to change places, so two corner directions
    // are pinned by value.
    EXPECT_EQ(D3q27Directions[19], (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(D3q27Directions[26], (std::array<int, 3>{1, -1, -1}));
}

TEST(LevelLatticeOf, TakesTheMaskFromTheLatticeAndTheRecordsFromTheLinks) {
    VoxelLattice voxels;
    voxels.mask = {0, 1, 2};
    voxels.solid_cells = 1;
    voxels.boundary_count = 1;
    voxels.fill_mode = 1;
    SurfaceLinks links;
    // Seven words make one record, matching the single mask entry of 2 and the boundary count of 1
    // in both inputs.
    links.words = {1, 2, 3, 4, 5, 6, 7};
    links.missed_links = 3;
    links.boundary_count = 1;
    const LevelLattice lattice = level_lattice_of(std::move(voxels), std::move(links));
    EXPECT_EQ(lattice.mask, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(lattice.links.size(), 7u);
    EXPECT_EQ(lattice.solid_count, 1u);
    EXPECT_EQ(lattice.missed_link_count, 3u);
    EXPECT_EQ(lattice.boundary_count, 1u);
    EXPECT_EQ(lattice.fill_mode, 1);

    WallNormals normals;
    normals.words = {9, 8};
    normals.words_per_cell = 2;
    const LevelNormals level_normals = level_normals_of(std::move(normals));
    // The words per cell become the stride, so these two values belong to one cell.
    EXPECT_EQ(level_normals.stride, 2u);
    EXPECT_EQ(level_normals.values, (std::vector<std::uint32_t>{9, 8}));

    const WallNormalOptions options = level_wall_normal_options(0.5);
    // The argument arrives as the crease cosine; the edge settings are expected at fixed values.
    EXPECT_EQ(options.crease_cosine, 0.5);
    EXPECT_EQ(options.edge_cosine, 0.0);
    EXPECT_EQ(options.edge_radius, 1.5);
    EXPECT_EQ(options.edge_weights, 0);
}

}  // namespace
}  // namespace kestrum
