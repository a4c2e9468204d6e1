/*
 * Checks the planning of an extra fine level around sharp edges, chosen faces and the body of a
 * model. The settings are parsed from a comma-separated list; the planner marks cells of the
 * plan's last level, widens them by a margin, appends a level whose box holds them, and publishes
 * a mask of the refined cells. That mask and its flag are shared by the whole process and not kept
 * in the plan, so tests read them right after a call and check that failed or idle calls leave
 * them cleared. Most cases use run_placed, which takes triangles already in parent cells; the last
 * ones go through the environment variable and the placement.
 */
#include "refine/plan/local_refine.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

// A bad piece ends the reading, and that field and those after it keep their defaults: 30 degrees,
// radius 10, margin 3 and zeros.
TEST(LrValues, ParsesTheListUpToTheFirstBadPiece) {
    struct Case {
        const char* text;
        LocalRefinementParams expected;
    };
    // In "30,x,8" the 8 is never reached, so the margin stays 3. Whole-number fields drop the
    // fraction towards zero (2.9 gives 2, -4.7 gives -4), nan gives 0, values too large stop at
    // the limit of their type, and a negative face mask becomes 0. Pieces after the sixth are
    // ignored.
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
    // Each call takes one piece off the front of the view it is given, so the same variable is
    // passed again until nothing is left.
    std::string_view rest = "1, 2";
    EXPECT_EQ(next_lr_value(rest), 1.0);
    EXPECT_EQ(next_lr_value(rest), 2.0);
    EXPECT_EQ(next_lr_value(rest), std::nullopt);
}

// A coarse-only plan large enough to hold the fixtures below.
RefinementPlan coarse_plan() {
    TunnelSpec tunnel = roomy_tunnel();
    // Cells of 20 mm give 1000 / 20 = 50 cells per metre, the k of the plan.
    tunnel.smallest_cell_mm = 20.0;
    tunnel.levels = 0;  // k = 50: about 700 x 315 x 320 cells
    RefinementOptions options;
    return plan_refinement(tunnel, options, SolverMode::Precise).value();
}

// Twelve triangles of the box lo..hi, wound with outward normals.
std::vector<Triangle> cuboid(const Vertex& lo, const Vertex& hi) {
    // The bits of i choose the corner, bit 0 for x, bit 1 for y and bit 2 for z: corner 5 has the
    // high x, the low y and the high z.
    const auto p = [&](int i) {
        return Vertex{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]};
    };
    // Two rows for each axis, low side first, with the corners in order around the face.
    // Reordering a row can turn its normals inward.
    const int faces[6][4] = {{4, 6, 2, 0}, {3, 7, 5, 1}, {1, 5, 4, 0}, {6, 7, 3, 2}, {2, 3, 1, 0}, {5, 7, 6, 4}};
    std::vector<Triangle> triangles;
    for (const auto& f : faces) {
        // Both triangles share the diagonal from the first to the third corner. This adds one flat
        // edge per face, so a box has 12 real edges and 6 diagonals.
        triangles.push_back(Triangle{{p(f[0]), p(f[1]), p(f[2])}});
        triangles.push_back(Triangle{{p(f[0]), p(f[2]), p(f[3])}});
    }
    return triangles;
}

std::vector<Triangle> cube(float lo, float hi) { return cuboid({lo, lo, lo}, {hi, hi, hi}); }

struct Outcome {
    std::expected<void, LocalRefinementError> result;
    std::string out;
};

// Changes the plan in place. The triangles must already be in cells of the plan's last level,
// since neither the environment nor a placement is consulted on this path.
Outcome run_placed(RefinementPlan& plan, const std::vector<Triangle>& triangles,
                   const LocalRefinementParams& params) {
    testing::internal::CaptureStdout();
    auto result = plan_local_refinement_placed(plan, triangles, params);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// The copy is made while the guard is held, so callers can look at the mask at leisure without
// keeping it locked.
std::optional<LocalRefinementMask> published_mask() {
    auto guard = lock_local_refinement_mask();
    return guard.value();
}

// The two triangles of a cube face lie in one plane, so their shared diagonal has no angle to
// mark. The 12 real edges touch cells 20 to 30, and the margin of 3 makes that 17 to 33.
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
    // Two fine cells for each parent step from 17 to 33, and four more: 2 * 16 + 4 = 36.
    EXPECT_EQ(level.nx, 36u);
    EXPECT_EQ(level.ny, 36u);
    EXPECT_EQ(level.scale, 2u);
    EXPECT_DOUBLE_EQ(level.origin[0], 17.0 - 0.5);
    // The distance of tau from 0.5 doubles when the cell size is halved, which keeps the viscosity
    // the same on both levels.
    EXPECT_DOUBLE_EQ(level.tau, 0.5 + 2.0 * (plan.setup.tau - 0.5));
    EXPECT_DOUBLE_EQ(level.model_position[1], (plan.setup.model_position[1] - level.origin[1]) * 2.0 - 0.5);
    EXPECT_EQ(plan.levels[0].nx, before.levels[0].nx);

    const auto mask = published_mask();
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->marked_edges, 12u);
    EXPECT_EQ(mask->flags.size(), 17u * 17u * 17u);
    std::uint64_t refined = 0;
    // The flags are 0 or 1, so their sum is the number of refined cells.
    for (auto f : mask->flags) refined += f;
    EXPECT_EQ(refined, mask->refined_cells);
    // Cube interior far from every edge stays unrefined.
    EXPECT_EQ(mask->flags[(25 - 17) + 17 * ((25 - 17) + 17 * (25 - 17))], 0);
    EXPECT_TRUE(local_refinement_flag.load());
    // The whole line is compared, so a change to its wording or to a default value shows up here.
    EXPECT_EQ(o.out, fmt::format("LR: 12 randen gemarkeerd (graden 30, straal 10 cellen, marge 3, stroomafwaarts 0, "
                                 "vlakken 0), {} oudercellen verfijnd, doos [17, 17, 17]..[33, 33, 33], fijne laag "
                                 "[36, 36, 36], vloer false, spiegelvlak false\n",
                                 mask->refined_cells));
}

TEST(LocalRefinement, ZeroMarginRefinesExactlyTheMarkedCells) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.margin_cells = 0;
    // That is 132 - 16 = 116: each corner cell is counted three times among the edges and must
    // count once, so two are taken off for each of the eight.
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
    // Twelve edges of eleven cells, the eight corners shared by three edges each.
    EXPECT_EQ(published_mask()->refined_cells, 12u * 11u - 8u * 2u);
}

TEST(LocalRefinement, FlatterEdgesAreMarkedOnlyWhenSharplyCurved) {
    // Two triangles meeting at 10 degrees along the x axis.
    const float s = std::sin(10.0f * 3.14159265f / 180.0f), c = std::cos(10.0f * 3.14159265f / 180.0f);
    // The centroids lie about 0.664 * width apart. Width 1 gives 0.66 cells, below the limit of
    // 1.745, and the fold is marked; width 4 gives 2.66 and it is not. The angle is 10 degrees
    // both times, so only the radius rule can decide.
    for (float width : {1.0f, 4.0f}) {
        // The second triangle runs through the shared edge in the opposite sense, as neighbours
        // with the same facing do.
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

// The margin of ten cells reaches across the cube, so the chosen face alone decides the box.
TEST(LocalRefinement, FaceMaskRefinesWholeFacesFacingTheFlow) {
    struct Case {
        std::uint32_t face_mask;
        std::int32_t lo_x, hi_x;
    };
    // Mask 1 picks the face at x = 20 and mask 2 the one at x = 30. With ten cells on either side
    // they give 10 to 30 and 20 to 40.
    const Case cases[] = {{1, 10, 30}, {2, 20, 40}};
    for (const auto& c : cases) {
        RefinementPlan plan = coarse_plan();
        LocalRefinementParams params;
        params.angle_deg = 100.0;  // no cube edge is marked
        params.radius_cells = 0.0;
        params.margin_cells = 10;
        params.face_mask = c.face_mask;
        ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
        const auto mask = published_mask();
        EXPECT_EQ(mask->marked_edges, 0u);
        EXPECT_EQ(mask->lo, (std::array<std::int32_t, 3>{c.lo_x, 10, 10})) << c.face_mask;
        EXPECT_EQ(mask->hi, (std::array<std::int32_t, 3>{c.hi_x, 40, 40})) << c.face_mask;
        // One layer of cells in x with the margin on both sides is 21; the face's 11 cells in y
        // and z become 31.
        EXPECT_EQ(mask->refined_cells, 21u * 31u * 31u) << c.face_mask;
    }
}

TEST(LocalRefinement, ZeroAngleRasterisesEveryFace) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 0.0;
    params.margin_cells = 0;
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), params).result);
    const auto mask = published_mask();
    EXPECT_EQ(mask->marked_edges, 18u);  // every two-face edge, diagonals included
    // Only the skin is refined: of 11 cells per axis the inner 9 stay out, which leaves 1331 - 729
    // = 602.
    EXPECT_EQ(mask->refined_cells, 11u * 11u * 11u - 9u * 9u * 9u);
}

TEST(LocalRefinement, BricksRoundTheBoxToMultiples) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.brick = 4;
    // Without bricks the box would be 18 to 33, and neither 18 nor 33 + 1 = 34 is a multiple of 4,
    // so the checks below can't pass by chance.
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
    // The first model has no cell inside the parent. The second lies well inside, but its negative
    // margin leaves none of the marked cells over. Both end in the same message.
    const Case cases[] = {{"outside the parent", -40.0f, -30.0f, 0}, {"negative margin", 20.0f, 30.0f, -1}};
    for (const auto& c : cases) {
        RefinementPlan plan = coarse_plan();
        LocalRefinementParams params;
        params.margin_cells = c.margin;
        const Outcome o = run_placed(plan, cube(c.lo, c.hi), params);
        ASSERT_FALSE(o.result) << c.what;
        EXPECT_EQ(message(o.result.error()), "LR: alle markeringen buiten de ouderlaag") << c.what;
        EXPECT_EQ(plan.levels.size(), 1u);
        // The failure leaves neither a mask nor a raised flag behind, so nothing can refine by a
        // plan that was refused.
        EXPECT_FALSE(published_mask());
        EXPECT_FALSE(local_refinement_flag.load());
    }
}

TEST(LocalRefinement, NothingMarkedLeavesThePlanAlone) {
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 100.0;
    // The right angles are below the limit of 100 degrees. By the radius rule, neighbouring faces
    // have centroids at least 4.7 cells apart over 1.57 radians, a radius of about 3.0, well above
    // 0.5. So no edge qualifies, and this counts as success.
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
    // The new level can only rest on the floor if its parent does, so this is made sure of first.
    ASSERT_TRUE(plan.levels[1].parent_box->on_floor);
    LocalRefinementParams params;
    params.margin_cells = 0;
    const Outcome o = run_placed(plan, cuboid({2.5f, 1.5f, 2.5f}, {12.0f, 12.0f, 12.0f}), params);
    ASSERT_TRUE(o.result) << message(o.result.error());
    const RefinementLevel& level = plan.levels.back();
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_TRUE(level.parent_box->on_floor);
    // The model starts in cell 1 and there is no margin, yet the box goes down to cell 0. In x,
    // where there is no floor, it stays at the model's own cell 2.
    EXPECT_EQ(level.parent_box->lo[1], 0);
    // Resting on the floor takes one fine cell off the usual count of twice the span plus four, so
    // the number is odd.
    EXPECT_EQ(level.ny % 2, 1u);
    EXPECT_EQ(level.parent_box->lo[0], 2);
}

// A model standing on the floor of a half-model tunnel, planned on the coarse level: the box
// must reach down to the floor and to the symmetry plane, or its lower faces cut the model
// and feed the fine level from cells inside it.
TEST(LocalRefinement, CoarseLevelOnTheFloorAndSymmetryPlaneKeepsTheModelInside) {
    struct Case {
        CoarseLevelTouch touch;
        float y, z;  // where the model starts
        std::int32_t lo_y, lo_z;
        std::uint32_t ny, nz;
    };
    // A model twelve cells long on each axis: its edges reach cells 0 to 12 from the floor or
    // the plane, the margin 3 reaches 15; from cell 5 they reach 5 to 17, the margin 2 to 20.
    const Case cases[] = {
        {{false, false}, 5.0f, 5.0f, 2, 2, 2 * 18 + 4, 2 * 18 + 4},
        {{true, false}, 0.0f, 5.0f, 0, 2, 2 * 15 + 3, 2 * 18 + 4},
        {{false, true}, 5.0f, 0.0f, 2, 0, 2 * 18 + 4, 2 * 15 + 3},
        {{true, true}, 0.0f, 0.0f, 0, 0, 2 * 15 + 3, 2 * 15 + 3},
    };
    for (const auto& c : cases) {
        RefinementPlan plan = coarse_plan();
        testing::internal::CaptureStdout();
        // In x the model stays clear of both ends, so only y and z vary between the cases.
        const auto model = cuboid({10.0f, c.y, c.z}, {22.0f, c.y + 12.0f, c.z + 12.0f});
        const auto result = plan_local_refinement_placed(plan, model, {}, c.touch);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << message(result.error());
        const ParentBox& box = *plan.levels.back().parent_box;
        const std::string what = fmt::format("floor {} symmetry {}", c.touch.floor, c.touch.symmetry);
        EXPECT_EQ(box.on_floor, c.touch.floor) << what;
        EXPECT_EQ(box.on_symmetry, c.touch.symmetry) << what;
        EXPECT_EQ(box.lo[1], c.lo_y) << what;
        EXPECT_EQ(box.lo[2], c.lo_z) << what;
        // From cell 2 to 20 the span is 18 and the count 2 * 18 + 4 = 40; from the floor to 15 it
        // is 2 * 15 + 3 = 33.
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

// A long body whose only marked edges are those of a small fin near its front: the margin
// around the fin alone would give a box whose faces cut through the body. The level grows along
// every face of the body instead, so the box holds it.
TEST(LocalRefinement, ABodyLongerThanItsMarkedEdgesIsHeldByTheBox) {
    // Corners inside cells, so that no point of a face falls on a cell boundary.
    std::vector<Triangle> model = cuboid({20.5f, 20.5f, 20.5f}, {60.5f, 26.5f, 26.5f});
    // The fin is a flat plate standing on the top face. Its lower edge touches the body but shares
    // no vertices with it, so all four sides are open edges; the diagonal between its two
    // triangles is flat.
    const Vertex a{22.5f, 26.5f, 23.5f}, b{24.5f, 26.5f, 23.5f}, c{24.5f, 30.5f, 23.5f}, d{22.5f, 30.5f, 23.5f};
    model.push_back(Triangle{{a, b, c}});
    model.push_back(Triangle{{a, c, d}});
    RefinementPlan plan = coarse_plan();
    LocalRefinementParams params;
    params.angle_deg = 100.0;  // the body's right angles are not marked, the fin's open edges are
    params.radius_cells = 0.0;
    const Outcome o = run_placed(plan, model, params);
    ASSERT_TRUE(o.result) << message(o.result.error());
    const auto mask = published_mask();
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->marked_edges, 4u);
    // The body's cells 20..60, 20..26, 20..26 and the fin's up to y = 30, each with the margin 3.
    EXPECT_EQ(mask->lo, (std::array<std::int32_t, 3>{17, 17, 17}));
    EXPECT_EQ(mask->hi, (std::array<std::int32_t, 3>{63, 33, 29}));
    // The flags cover the box alone, with x running fastest, then y, then z, so positions are
    // taken relative to the low corner.
    const auto flag = [&](std::int32_t x, std::int32_t y, std::int32_t z) {
        const std::int64_t sx = mask->hi[0] - mask->lo[0] + 1, sy = mask->hi[1] - mask->lo[1] + 1;
        return mask->flags[static_cast<std::size_t>((x - mask->lo[0]) + sx * ((y - mask->lo[1]) + sy * (z - mask->lo[2])))];
    };
    // The body's top lies in cell 26, so y = 27 is within the margin of 3, while y = 31 is five
    // cells up.
    EXPECT_EQ(flag(58, 27, 23), 1);  // just above the body's rear, far from the fin
    EXPECT_EQ(flag(58, 31, 23), 0);  // beyond the margin there
    const RefinementLevel& level = plan.levels.back();
    EXPECT_EQ(level.nx, 2u * (63 - 17) + 4);
}

// A model reaching into the two parent cells a level leaves free at the tunnel's bounds, or past
// them, cannot be held by a box; only a floor or a symmetry plane the level rests on may take it.
TEST(LocalRefinement, AModelTheBoxCannotHoldIsRefused) {
    const RefinementPlan fresh = coarse_plan();
    const RefinementLevel& coarse = fresh.levels[0];
    // This height falls in cell ny - 2, one above the highest cell a level may take, which is ny -
    // 3.
    const auto top = static_cast<float>(coarse.ny) - 1.5f;
    const auto back = static_cast<float>(coarse.nx) + 5.0f;
    struct Case {
        const char* what;
        std::vector<Triangle> model;
        CoarseLevelTouch touch;
        std::array<std::int64_t, 3> lo, hi;  // the model's cells
    };
    // The listed cells are those the model touches, as the error text names them: 1.5 lies in cell
    // 1. A floor frees the low side in y and a symmetry plane the low side in z; the inlet case
    // shows that neither helps in x.
    const Case cases[] = {
        {"standing on a floor the level does not rest on", cube(0.0f, 12.0f), {false, false}, {0, 0, 0}, {12, 12, 12}},
        {"one cell above the bottom", cube(1.5f, 12.0f), {false, false}, {1, 1, 1}, {12, 12, 12}},
        {"at the inlet, though on the floor", cuboid({1.5f, 0.0f, 10.0f}, {12.0f, 12.0f, 22.0f}), {true, true},
         {1, 0, 10}, {12, 12, 22}},
        {"beside a symmetry plane the level does not rest on", cuboid({10.0f, 0.0f, 1.0f}, {22.0f, 12.0f, 13.0f}),
         {true, false}, {10, 0, 1}, {22, 12, 13}},
        {"under the ceiling", cuboid({10.0f, top - 12.0f, 10.0f}, {22.0f, top, 22.0f}), {true, true},
         {10, static_cast<std::int64_t>(top) - 12, 10}, {22, static_cast<std::int64_t>(top), 22}},
        {"longer than the tunnel", cuboid({10.0f, 10.0f, 10.0f}, {back, 22.0f, 22.0f}), {true, true},
         {10, 10, 10}, {static_cast<std::int64_t>(back), 22, 22}},
    };
    for (const auto& c : cases) {
        RefinementPlan plan = fresh;
        // The output is captured only to keep it out of the test log; it is dropped below.
        testing::internal::CaptureStdout();
        const auto result = plan_local_refinement_placed(plan, c.model, {}, c.touch);
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result) << c.what;
        // Two cells stay free at each bound, so the range starts at 2 and ends at n - 3. Only a
        // side the level rests on starts at 0.
        const std::array<std::int64_t, 3> lo{2, c.touch.floor ? 0 : 2, c.touch.symmetry ? 0 : 2};
        const std::array<std::int64_t, 3> hi{std::int64_t{coarse.nx} - 3, std::int64_t{coarse.ny} - 3,
                                             std::int64_t{coarse.nz} - 3};
        EXPECT_EQ(message(result.error()),
                  fmt::format("LR: the model spans parent cells {}..{}, beyond the cells {}..{} a refined level may "
                              "take: its box would cut through the model",
                              c.lo, c.hi, lo, hi))
            << c.what;
        EXPECT_EQ(plan.levels.size(), 1u) << c.what;
        EXPECT_FALSE(published_mask()) << c.what;
        EXPECT_FALSE(local_refinement_flag.load()) << c.what;
    }
}

TEST(LocalRefinement, SwitchOffOrEmptyChangesNothing) {
    const TriangleMesh mesh = make_triangle_mesh(cube(0.0f, 0.1f));
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv lr("KESTRUM_LR", value);
        RefinementPlan plan = coarse_plan();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(plan_local_refinement(plan, mesh, 1.0, 0, -1, 1, 1));
        // Success alone would not tell a skipped call from one that found nothing to mark, but the
        // latter prints a line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(plan.levels.size(), 1u);
    }
}

TEST(LocalRefinement, PlacesTheModelInTheFinestLevel) {
    // The first piece is already bad, so the planner runs with all defaults, among them the margin
    // of 3 used below.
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
    // The position is shifted by half a cell so that rounding down gives a cell number. The cube
    // reaches 5 cells to each side of it, and the margin adds 3.
    const double centre = plan.levels[0].model_position[0] + 0.5;
    EXPECT_EQ(mask->lo[0], static_cast<std::int32_t>(std::floor(centre - 5.0)) - 3);
}

TEST(LocalRefinement, PlacementAndPlanErrorsComeBack) {
    ScopedEnv lr("KESTRUM_LR", "30");
    const TriangleMesh mesh = make_triangle_mesh(cube(0.0f, 1.0f));
    RefinementPlan plan = coarse_plan();
    // The same axis is given for both directions, so they are parallel and no placement can be
    // made. The other calls use axes 0 and 1.
    const auto bad_axes = plan_local_refinement(plan, mesh, 1.0, 1, 1, 1, 1);
    ASSERT_FALSE(bad_axes);
    // A placement failure carries the voxel error inside, and its message is passed on unchanged.
    ASSERT_TRUE(bad_axes.error().voxel);
    EXPECT_EQ(message(bad_axes.error()), message(VoxelError::from_mesh(MeshError::ParallelAxes)));

    // A plan without levels has no parent to refine, and the planner reports that with a message
    // of its own.
    RefinementPlan empty;
    const auto no_level = plan_local_refinement(empty, mesh, 1.0, 0, -1, 1, 1);
    ASSERT_FALSE(no_level);
    EXPECT_EQ(message(no_level.error()), "LR: geen niveau");
}

// The mask belongs to the process, so a call for another plan must clear it too, even one that has
// nothing to do because the switch is unset.
TEST(LocalRefinement, EveryCallClearsTheLastMask) {
    RefinementPlan plan = coarse_plan();
    ASSERT_TRUE(run_placed(plan, cube(20.0f, 30.0f), {}).result);
    // Makes sure that there is a mask to clear; otherwise the checks at the end would prove
    // nothing.
    ASSERT_TRUE(published_mask());
    ScopedEnv lr("KESTRUM_LR", std::nullopt);
    RefinementPlan other = coarse_plan();
    ASSERT_TRUE(plan_local_refinement(other, make_triangle_mesh(cube(0.0f, 1.0f)), 1.0, 0, -1, 1, 1));
    EXPECT_FALSE(published_mask());
    EXPECT_FALSE(local_refinement_flag.load());
}

}  // namespace
}  // namespace kestrum
