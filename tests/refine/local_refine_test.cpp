#include "refine/plan/local_refine.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

TEST(LrValues, ParsesTheListUpToTheFirstBadPiece) {
    struct Case {
        const char* text;
        LocalRefinementParams expected;
    };
    const Case cases[] = {
        {"abc", {}},
        {"45, 5", {45.0, 5.0, 3, 0, 0, 0}},
        {"30,x,8", {30.0, 10.0, 3, 0, 0, 0}},
        {" 20 ,7.5,  2.9 ,-4.7, 5.9, 4, 99, 100", {20.0, 7.5, 2, -4, 5, 4}},
        {"0,0,nan,1e300,-3,inf", {0.0, 0.0, 0, 9223372036854775807, 0, 9223372036854775807}},
        {"1,2,", {1.0, 2.0, 3, 0, 0, 0}},
        {"1,1,1,1,1e12", {1.0, 1.0, 1, 1, 4294967295u, 0}},
    };
    for (const auto& c : cases) {
        const LocalRefinementParams p = parse_lr_params(c.text);
        EXPECT_EQ(p.angle_deg, c.expected.angle_deg) << c.text;
        EXPECT_EQ(p.radius_cells, c.expected.radius_cells) << c.text;
        EXPECT_EQ(p.margin_cells, c.expected.margin_cells) << c.text;
        EXPECT_EQ(p.downstream_cells, c.expected.downstream_cells) << c.text;
        EXPECT_EQ(p.face_mask, c.expected.face_mask) << c.text;
        EXPECT_EQ(p.brick, c.expected.brick) << c.text;
    }
    std::string_view rest = "1, 2";
    EXPECT_EQ(next_lr_value(rest), 1.0);
    EXPECT_EQ(next_lr_value(rest), 2.0);
    EXPECT_EQ(next_lr_value(rest), std::nullopt);
}

// A coarse-only plan large enough to hold the fixtures below.
RefinementPlan coarse_plan() {
    TunnelSpec tunnel = roomy_tunnel();
    tunnel.smallest_cell_mm = 20.0;
    tunnel.levels = 0;  // k = 50: about 700 x 315 x 320 cells
    RefinementOptions options;
    return plan_refinement(tunnel, options, SolverMode::Precise).value();
}

// Twelve triangles of the cube lo..hi, wound with outward normals.
std::vector<Triangle> cube(float lo, float hi) {
    const auto p = [&](int i) {
        return Vertex{(i & 1) ? hi : lo, (i & 2) ? hi : lo, (i & 4) ? hi : lo};
    };
    const int faces[6][4] = {{4, 6, 2, 0}, {3, 7, 5, 1}, {1, 5, 4, 0}, {6, 7, 3, 2}, {2, 3, 1, 0}, {5, 7, 6, 4}};
    std::vector<Triangle> triangles;
    for (const auto& f : faces) {
        triangles.push_back(Triangle{{p(f[0]), p(f[1]), p(f[2])}});
        triangles.push_back(Triangle{{p(f[0]), p(f[2]), p(f[3])}});
    }
    return triangles;
}

struct Outcome {
    std::expected<void, LocalRefinementError> result;
    std::string out;
};

Outcome run_placed(RefinementPlan& plan, const std::vector<Triangle>& triangles,
                   const LocalRefinementParams& params) {
    testing::internal::CaptureStdout();
    auto result = plan_local_refinement_placed(plan, triangles, params);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

std::optional<LocalRefinementMask> published_mask() {
    auto guard = lock_local_refinement_mask();
    return guard.value();
}

TEST(LocalRefinement, CubeEdgesAreMarkedItsFaceDiagonalsAreNot) {
    RefinementPlan plan = coarse_plan();
    const RefinementPlan before = plan;
    const Outcome o = run_placed(plan, cube(20.0f, 30.0f), {});
    ASSERT_TRUE(o.result) << message(o.result.error());
    ASSERT_EQ(plan.levels.size(), 2u);
    const RefinementLevel& level = plan.levels[1];
    const ParentBox& box = *level.parent_box;
    EXPECT_EQ(box.lo, (std::array<std::int32_t, 3>{17, 17, 17}));
    EXPECT_EQ(box.hi, (std::array<std::int32_t, 3>{33, 33, 33}));
    EXPECT_EQ(level.nx, 36u);
    EXPECT_EQ(level.ny, 36u);
    EXPECT_EQ(level.scale, 2u);
    EXPECT_DOUBLE_EQ(level.origin[0], 17.0 - 0.5);
    EXPECT_DOUBLE_EQ(level.tau, 0.5 + 2.0 * (plan.setup.tau - 0.5));
    EXPECT_DOUBLE_EQ(level.model_position[1], (plan.setup.model_position[1] - level.origin[1]) * 2.0 - 0.5);
    EXPECT_EQ(plan.levels[0].nx, before.levels[0].nx);

    const auto mask = published_mask();
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->marked_edges, 12u);
    EXPECT_EQ(mask->flags.size(), 17u * 17u * 17u);
    std::uint64_t refined = 0;
    for (auto f : mask->flags) refined += f;
    EXPECT_EQ(refined, mask->refined_cells);
    // Cube interior far from every edge stays unrefined.
    EXPECT_EQ(mask->flags[(25 - 17) + 17 * ((25 - 17) + 17 * (25 - 17))], 0);
    EXPECT_TRUE(local_refinement_flag.load());
    EXPECT_EQ(o.out, fmt::format("LR: 12 randen gemarkeerd (graden 30, straal 10 cellen, marge 3, stroomafwaarts 0, "
                                 "vlakken 0), {} oudercellen verfijnd, doos [17, 17, 17]..[33, 33, 33], fijne laag "
                                 "[36, 36, 36], vloer false, spiegelvlak false\n",
                                 mask->refined_cells));
}

TEST(LocalRefinement, ZeroMarginRefinesExactlyTheMarkedCells) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.margin_cells = 0;
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
    // Twelve edges of eleven cells, the eight corners shared by three edges each.
    EXPECT_EQ(published_mask()->refined_cells, 12u * 11u - 8u * 2u);
}

TEST(LocalRefinement, FlatterEdgesAreMarkedOnlyWhenSharplyCurved) {
    // Two triangles meeting at 10 degrees along the x axis.
    const float s = std::sin(10.0f * 3.14159265f / 180.0f), c = std::cos(10.0f * 3.14159265f / 180.0f);
    for (float width : {1.0f, 4.0f}) {
        const std::vector<Triangle> fold{
            Triangle{{Vertex{20.0f, 20.0f, 20.0f}, Vertex{21.0f, 20.0f, 20.0f}, Vertex{20.0f, 20.0f, 20.0f + width}}},
            Triangle{{Vertex{21.0f, 20.0f, 20.0f}, Vertex{20.0f, 20.0f, 20.0f},
                      Vertex{20.0f, 20.0f + width * s, 20.0f - width * c}}},
        };
        RefinementPlan plan = coarse_plan();
        LocalRefinementParams params;
        params.angle_deg = 30.0;
        const Outcome o = run_placed(plan, fold, params);
        ASSERT_TRUE(o.result);
        // Its four open edges are always marked; the fold only when the centroids are
        // closer than 10 x 0.1745 cells.
        EXPECT_EQ(published_mask()->marked_edges, width == 1.0f ? 5u : 4u) << width;
    }
}

TEST(LocalRefinement, FaceMaskRefinesWholeFacesFacingTheFlow) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 100.0;  // no cube edge is marked
    params.radius_cells = 0.0;
    params.margin_cells = 0;
    params.face_mask = 1;
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
    const auto mask = published_mask();
    EXPECT_EQ(mask->marked_edges, 0u);
    EXPECT_EQ(mask->lo, (std::array<std::int32_t, 3>{20, 20, 20}));
    EXPECT_EQ(mask->hi, (std::array<std::int32_t, 3>{20, 30, 30}));
    EXPECT_EQ(mask->refined_cells, 11u * 11u);
}

TEST(LocalRefinement, ZeroAngleRasterisesEveryFace) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 0.0;
    params.margin_cells = 0;
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
    const auto mask = published_mask();
    EXPECT_EQ(mask->marked_edges, 18u);  // every two-face edge, diagonals included
    EXPECT_EQ(mask->refined_cells, 11u * 11u * 11u - 9u * 9u * 9u);
}

TEST(LocalRefinement, BricksRoundTheBoxToMultiples) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.brick = 4;
    ASSERT_TRUE(run_placed(plan, cube(21.0f, 30.0f), params).result);
    const auto mask = published_mask();
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(mask->lo[a] % 4, 0) << a;
        EXPECT_EQ((mask->hi[a] + 1) % 4, 0) << a;
    }
}

TEST(LocalRefinement, NothingLeftInsideTheParentIsAnError) {
    struct Case {
        const char* what;
        float lo, hi;
        std::int64_t margin;
    };
    const Case cases[] = {{"outside the parent", -40.0f, -30.0f, 0}, {"negative margin", 20.0f, 30.0f, -1}};
    for (const auto& c : cases) {
        RefinementPlan plan = coarse_plan();
        LocalRefinementParams params;
        params.margin_cells = c.margin;
        const Outcome o = run_placed(plan, cube(c.lo, c.hi), params);
        ASSERT_FALSE(o.result) << c.what;
        EXPECT_EQ(message(o.result.error()), "LR: alle markeringen buiten de ouderlaag") << c.what;
        EXPECT_EQ(plan.levels.size(), 1u);
        EXPECT_FALSE(published_mask());
        EXPECT_FALSE(local_refinement_flag.load());
    }
}

TEST(LocalRefinement, NothingMarkedLeavesThePlanAlone) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 100.0;
    params.radius_cells = 0.5;
    const Outcome o = run_placed(plan, cube(20.0f, 30.0f), params);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(o.out, "LR: geen randen gemarkeerd (graden 100, straal 0.5)\n");
    EXPECT_EQ(plan.levels.size(), 1u);
    EXPECT_FALSE(published_mask());
}

TEST(LocalRefinement, ParentOnTheFloorLetsTheLevelRestOnIt) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.floor = FloorKind::no_slip;
    tunnel.domain_front = 3.0;
    tunnel.domain_back = 3.0;
    tunnel.levels = 1;
    tunnel.smallest_cell_mm = 20.0;
    RefinementOptions options;
    RefinementPlan plan = plan_refinement(tunnel, options, SolverMode::Precise).value();
    ASSERT_TRUE(plan.levels[1].parent_box->on_floor);
    LocalRefinementParams params;
    params.margin_cells = 0;
    ASSERT_TRUE(run_placed(plan, cube(1.5f, 12.0f), params).result);
    const RefinementLevel& level = plan.levels.back();
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_TRUE(level.parent_box->on_floor);
    EXPECT_EQ(level.parent_box->lo[1], 0);
    EXPECT_EQ(level.ny % 2, 1u);
    EXPECT_EQ(level.parent_box->lo[0], 2);  // x never below 2

    // On the coarse level as parent, y never goes below 2 unless the tunnel says the level
    // rests on its floor or its symmetry plane.
    RefinementPlan coarse = coarse_plan();
    ASSERT_TRUE(run_placed(coarse, cube(1.5f, 12.0f), params).result);
    EXPECT_FALSE(coarse.levels.back().parent_box->on_floor);
    EXPECT_EQ(coarse.levels.back().parent_box->lo[1], 2);
}

// A model standing on the floor of a half-model tunnel, planned on the coarse level: the box
// must reach down to the floor and to the symmetry plane, or its lower faces cut the model
// and feed the fine level from cells inside it.
TEST(LocalRefinement, CoarseLevelOnTheFloorAndSymmetryPlaneKeepsTheModelInside) {
    struct Case {
        CoarseLevelTouch touch;
        std::int32_t lo_y, lo_z;
        std::uint32_t ny, nz;
    };
    // The cube's edges reach cells 0 to 12 on y and z; the margin 3 reaches 15.
    const Case cases[] = {
        {{false, false}, 2, 2, 2 * 13 + 4, 2 * 13 + 4},
        {{true, false}, 0, 2, 2 * 15 + 3, 2 * 13 + 4},
        {{false, true}, 2, 0, 2 * 13 + 4, 2 * 15 + 3},
        {{true, true}, 0, 0, 2 * 15 + 3, 2 * 15 + 3},
    };
    for (const auto& c : cases) {
        RefinementPlan plan = coarse_plan();
        testing::internal::CaptureStdout();
        const auto result = plan_local_refinement_placed(plan, cube(0.0f, 12.0f), {}, c.touch);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << message(result.error());
        const ParentBox& box = *plan.levels.back().parent_box;
        const std::string what = fmt::format("floor {} symmetry {}", c.touch.floor, c.touch.symmetry);
        EXPECT_EQ(box.on_floor, c.touch.floor) << what;
        EXPECT_EQ(box.on_symmetry, c.touch.symmetry) << what;
        EXPECT_EQ(box.lo[1], c.lo_y) << what;
        EXPECT_EQ(box.lo[2], c.lo_z) << what;
        EXPECT_EQ(plan.levels.back().ny, c.ny) << what;
        EXPECT_EQ(plan.levels.back().nz, c.nz) << what;
        const auto mask = published_mask();
        ASSERT_TRUE(mask);
        EXPECT_EQ(mask->on_floor, c.touch.floor) << what;
        EXPECT_EQ(mask->on_symmetry, c.touch.symmetry) << what;
        EXPECT_NE(out.find(fmt::format("vloer {}, spiegelvlak {}", c.touch.floor, c.touch.symmetry)),
                  std::string::npos)
            << out;
    }
}

TEST(LocalRefinement, SwitchOffOrEmptyChangesNothing) {
    const TriangleMesh mesh = make_triangle_mesh(cube(0.0f, 0.1f));
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv lr("KESTRUM_LR", value);
        RefinementPlan plan = coarse_plan();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(plan_local_refinement(plan, mesh, 1.0, 0, -1, 1, 1));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(plan.levels.size(), 1u);
    }
}

TEST(LocalRefinement, PlacesTheModelInTheFinestLevel) {
    ScopedEnv lr("KESTRUM_LR", "abc");
    // A 0.2 m cube at the model position of a plan with k = 50: 10 coarse cells wide.
    const TriangleMesh mesh = make_triangle_mesh(cube(-0.1f, 0.1f));
    RefinementPlan plan = coarse_plan();
    testing::internal::CaptureStdout();
    const auto result = plan_local_refinement(plan, mesh, 1.0, 0, -1, 1, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << message(result.error());
    ASSERT_EQ(plan.levels.size(), 2u);
    const auto mask = published_mask();
    EXPECT_EQ(mask->marked_edges, 12u);
    const double centre = plan.levels[0].model_position[0] + 0.5;
    EXPECT_EQ(mask->lo[0], static_cast<std::int32_t>(std::floor(centre - 5.0)) - 3);
}

TEST(LocalRefinement, PlacementAndPlanErrorsComeBack) {
    ScopedEnv lr("KESTRUM_LR", "30");
    const TriangleMesh mesh = make_triangle_mesh(cube(0.0f, 1.0f));
    RefinementPlan plan = coarse_plan();
    const auto bad_axes = plan_local_refinement(plan, mesh, 1.0, 1, 1, 1, 1);
    ASSERT_FALSE(bad_axes);
    ASSERT_TRUE(bad_axes.error().voxel);
    EXPECT_EQ(message(bad_axes.error()), message(VoxelError::from_mesh(MeshError::ParallelAxes)));

    RefinementPlan empty;
    const auto no_level = plan_local_refinement(empty, mesh, 1.0, 0, -1, 1, 1);
    ASSERT_FALSE(no_level);
    EXPECT_EQ(message(no_level.error()), "LR: geen niveau");
}

TEST(LocalRefinement, EveryCallClearsTheLastMask) {
    RefinementPlan plan = coarse_plan();
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), {}).result);
    ASSERT_TRUE(published_mask());
    ScopedEnv lr("KESTRUM_LR", std::nullopt);
    RefinementPlan other = coarse_plan();
    ASSERT_TRUE(plan_local_refinement(other, make_triangle_mesh(cube(0.0f, 1.0f)), 1.0, 0, -1, 1, 1));
    EXPECT_FALSE(published_mask());
    EXPECT_FALSE(local_refinement_flag.load());
}

}  // namespace
}  // namespace kestrum
