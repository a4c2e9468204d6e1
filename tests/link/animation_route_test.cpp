// The decisions taken once per animation: the start from rest, the route of heavy parts, the
// motion groups, the cluster estimate and the state published for the solver side.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/link/animation_route.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/channel.hpp"
#include "core/heavy_parts.hpp"
#include "core/shared_state.hpp"
#include "lbm/soft_start.hpp"
#include "link/animation_matrices.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

using test::kIdentityMatrix;
using test::translation;

// One triangle spanning the box [0, x] × [0, 1] × [0, 1], lifted by `z0`.
Triangle box_triangle(float x, float z0 = 0.0f) {
    return Triangle{{Vertex{0.0f, 0.0f, z0}, Vertex{x, 1.0f, z0}, Vertex{0.0f, 0.0f, z0 + 1.0f}}};
}

MovingObject object(std::uint64_t first, std::uint64_t end, std::vector<AnimationMatrix> matrices) {
    return MovingObject{first, end, std::move(matrices)};
}

std::string captured(auto&& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
}

TEST(AnimationRoute, ClusterCountIsLinearCountingOfTheOccupiedCellsPerObject) {
    // Every corner of the cube's triangles lies in [-0.5, 0.5]; cells of 10 m hold them in one
    // cell (-1, -1, -1), cells of 0.75 m split them into two per axis.
    const TriangleMesh mesh = make_triangle_mesh({box_triangle(0.1f), box_triangle(0.2f)});
    const std::vector<MovingObject> one{object(0, 2, {kIdentityMatrix})};
    const std::vector<MovingObject> same_triangles_twice{object(0, 2, {kIdentityMatrix}), object(0, 2, {kIdentityMatrix})};
    // -2^27 ln(1 - n / 2^27) for n set bits.
    const auto counted = [](double n) { return -134217728.0 * std::log1p(-n / 134217728.0); };
    EXPECT_NEAR(count_vertex_clusters(one, mesh, 10.0), 1.0000000037, 1e-10);
    EXPECT_NEAR(count_vertex_clusters(one, mesh, 10.0), counted(1.0), 1e-12);
    // The same corners of another object count apart.
    EXPECT_NEAR(count_vertex_clusters(same_triangles_twice, mesh, 10.0), counted(2.0), 1e-9);
    // Cells of 0.75 m: x in {0, 0.1, 0.2} and y, z in {0, 1} give the cells (0,0,0), (0,1,0), (0,0,1).
    EXPECT_NEAR(count_vertex_clusters(one, mesh, 0.75), counted(3.0), 1e-9);
    // No moving triangles: nothing set.
    EXPECT_EQ(count_vertex_clusters(std::vector<MovingObject>{object(1, 1, {kIdentityMatrix})}, mesh, 1.0), 0.0);
}

TEST(AnimationRoute, MatricesMatchWithinARelativeTolerance) {
    struct Case {
        std::size_t element;
        double base;
        double difference;
        bool match;
    };
    const Case cases[] = {
        {1, 1.0, 1e-9, true},      // tolerance (1 + 1) · 1e-9
        {1, 1.0, 1.9e-9, true},
        {1, 1.0, 1e-6, false},
        {3, 0.0, 0.9e-9, true},    // tolerance 1e-9 at 0
        {3, 0.0, 1.5e-9, false},
        {3, 1000.0, 5e-7, true},   // tolerance about 1e-6
        {3, 1000.0, 2e-6, false},
    };
    for (const Case& c : cases) {
        AnimationMatrix a = kIdentityMatrix;
        a[c.element] = c.base;
        AnimationMatrix b = a;
        b[c.element] += c.difference;
        const std::vector<AnimationMatrix> first{kIdentityMatrix, a};
        const std::vector<AnimationMatrix> second{kIdentityMatrix, b};
        EXPECT_EQ(matrices_match(first, second), c.match) << c.element << " " << c.base << " " << c.difference;
    }
    const std::vector<AnimationMatrix> two{kIdentityMatrix, kIdentityMatrix};
    const std::vector<AnimationMatrix> three{kIdentityMatrix, kIdentityMatrix, kIdentityMatrix};
    EXPECT_FALSE(matrices_match(two, three));
}

TEST(AnimationRoute, GroupsAreNumberedLightFirstByRestVolumeInTheOrderFirstMet) {
    // A, B, C with volumes 3, 1, 2, each moving its own way; D moves like A, so their group has
    // two triangles; E (three triangles, heavy over a threshold of 2) is the smallest of all but
    // comes last.
    const TriangleMesh mesh = make_triangle_mesh(
        {box_triangle(3.0f), box_triangle(1.0f), box_triangle(2.0f), box_triangle(0.5f), box_triangle(0.1f),
         box_triangle(0.1f, 0.5f), box_triangle(0.1f, 0.2f)});
    const std::vector<MovingObject> objects{
        object(0, 1, {kIdentityMatrix, translation(0.1, 0, 0)}),
        object(1, 2, {kIdentityMatrix, translation(0.2, 0, 0)}),
        object(2, 3, {kIdentityMatrix, translation(0.3, 0, 0)}),
        object(3, 4, {kIdentityMatrix, translation(0.1, 0, 0)}),
        object(4, 7, {kIdentityMatrix, translation(0.4, 0, 0)}),
    };
    MotionGroups groups;
    const std::string out = captured([&] { groups = order_motion_groups(objects, mesh, 2); });
    EXPECT_EQ(groups.count, 4u);
    EXPECT_EQ(groups.part_numbers, (std::vector<std::uint64_t>{2, 0, 1, 2, 3}));
    EXPECT_EQ(groups.triangles, (std::vector<std::uint64_t>{1, 1, 2, 3}));
    // The group of A and D holds both rest boxes.
    EXPECT_EQ(groups.rest_boxes[2].max[0], 3.0);
    EXPECT_EQ(out, "Animation: 5 moving objects in 4 part(s) (equal motion moves as one)\n");

    // Equal volumes keep the order first met; with nothing merged nothing is printed.
    const std::vector<MovingObject> equal{object(1, 2, {kIdentityMatrix, translation(0.2, 0, 0)}),
                                          object(1, 2, {kIdentityMatrix, translation(0.3, 0, 0)})};
    MotionGroups kept;
    EXPECT_EQ(captured([&] { kept = order_motion_groups(equal, mesh, 1); }), "");
    EXPECT_EQ(kept.part_numbers, (std::vector<std::uint64_t>{0, 1}));
}

TEST(AnimationRoute, HeavyGroupsListTheirFirstObjectAndMoveOnlyWhenAMatrixChanges) {
    const TriangleMesh mesh = make_triangle_mesh({box_triangle(1.0f), box_triangle(1.0f), box_triangle(2.0f)});
    const std::vector<MovingObject> objects{
        object(2, 3, {kIdentityMatrix, translation(0.5, 0, 0)}),        // light
        object(0, 2, {translation(0.1, 0, 0), translation(0.1, 0, 0)}),  // heavy, standing
    };
    const MotionGroups groups = order_motion_groups(objects, mesh, 1);
    const std::vector<HeavyObject> heavy = collect_heavy_objects(groups, objects, 1);
    EXPECT_EQ(heavy, (std::vector<HeavyObject>{{1, 0}}));
    EXPECT_FALSE(any_part_moves(heavy, objects));
    EXPECT_TRUE(any_part_moves(std::vector<HeavyObject>{{0, 0}}, objects));
    EXPECT_FALSE(any_part_moves({}, objects));
    // A threshold above every group leaves none heavy.
    EXPECT_TRUE(collect_heavy_objects(groups, objects, std::numeric_limits<std::uint64_t>::max()).empty());
}

TEST(AnimationRoute, RouteFollowsTheSwitchesAndTheEstimate) {
    struct Case {
        const char* route;
        const char* gv_tri;
        bool fits;
        HeavyRoute expected;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, HeavyRoute::Cpu, "Animation: route for heavy parts: CPU (auto)\n"},
        {nullptr, nullptr, true, HeavyRoute::Gpu, "Animation: route for heavy parts: GPU (auto)\n"},
        {nullptr, "", false, HeavyRoute::Gpu, "Animation: route for heavy parts: GPU (auto)\n"},
        {"cpu", "", true, HeavyRoute::Cpu, "Animation: route for heavy parts: CPU (cpu)\n"},
        {"gpu", nullptr, false, HeavyRoute::Gpu, "Animation: route for heavy parts: GPU (gpu)\n"},
        {"GPU", nullptr, false, HeavyRoute::Cpu, "Animation: route for heavy parts: CPU (GPU)\n"},
    };
    for (const Case& c : cases) {
        ScopedEnv route("KESTRUM_ROUTE", c.route);
        ScopedEnv tri("KESTRUM_GV_TRI", c.gv_tri);
        RouteChoice choice;
        const std::string out = captured([&] { choice = choose_heavy_route(c.fits, 77); });
        EXPECT_EQ(choice.route, c.expected) << c.line;
        EXPECT_EQ(choice.heavy_threshold,
                  c.expected == HeavyRoute::Gpu ? std::numeric_limits<std::uint64_t>::max() : 77u);
        EXPECT_EQ(out, c.line);
    }
}

TEST(AnimationRoute, HeavyThresholdReadsAnUnsignedDecimal) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, 500000}, {"5", 5}, {"+7", 7}, {"-5", 500000}, {"1e3", 500000}, {"", 500000}};
    for (const auto& [text, expected] : cases) {
        ScopedEnv heavy("KESTRUM_GV_HEAVY", text);
        EXPECT_EQ(heavy_triangle_threshold(), expected) << (text ? text : "(unset)");
    }
}

TEST(AnimationRoute, StartFromRestStopsTheRunUnlessTheJobWaitsOrTheSwitchIsSet) {
    struct Case {
        const char* header;
        const char* no_from_rest;
        bool from_rest;
    };
    const Case cases[] = {
        {R"({"start":"wait"})", nullptr, false},
        {R"({"start":"WAIT"})", nullptr, true},
        {R"({"start":true})", nullptr, true},
        {R"({})", nullptr, true},
        {R"({})", "", false},
    };
    for (const Case& c : cases) {
        ScopedEnv no_rest("KESTRUM_NO_FROM_REST", c.no_from_rest);
        AppState app = default_app_state();
        auto commands = fake_run(app);
        const std::weak_ptr<SolverHandle> handle = app.solver;
        ramp_steps_override.store(5);
        StartFromRest start;
        const std::string out = captured([&] { start = start_from_rest(app, nlohmann::json::parse(c.header)); });
        EXPECT_EQ(start.from_rest, c.from_rest) << c.header;
        EXPECT_EQ(start.runs_factor, c.from_rest ? 2.0 : 1.0);
        EXPECT_EQ(ramp_steps_override.load(), c.from_rest ? 1600u : 0u);
        EXPECT_EQ(app.solver == nullptr, c.from_rest);
        EXPECT_EQ(out, c.from_rest ? "Animation: recorded from air at rest (new run)\n" : "");
    }
    // Without a run nothing is stopped and nothing printed.
    AppState idle = default_app_state();
    StartFromRest start;
    EXPECT_EQ(captured([&] { start = start_from_rest(idle, nlohmann::json::object()); }), "");
    EXPECT_TRUE(start.from_rest);
    EXPECT_EQ(ramp_steps_override.load(), 1600u);
    ramp_steps_override.store(0);
}

std::string estimate_lines(AppState& app, const TriangleMesh& mesh, std::span<const MovingObject> objects,
                           bool closed, bool& fits) {
    const nlohmann::json header = nlohmann::json::object();
    const SweepBox sweep = animation_sweep_box_of(objects, mesh);
    return captured([&] { fits = estimate_gpu_window(app, {header, mesh, objects, sweep, closed, 1.0}); });
}

TEST(AnimationRoute, GpuWindowNeedCountsTheRunTheTrianglesAndTheSweptCells) {
    ScopedEnv no_cluster("KESTRUM_CLUSTER", "0");
    AppState app = default_app_state();
    app.grid_report = GridReport{10.0, 0, 1'000'000'000};
    app.settings.gpu_mem = 1000.0;
    app.settings.sym = OptionSetting(kSymOptions, "0");
    // One triangle over [0, 1]³ standing still: 112³ cells of 10 mm with the margin.
    const TriangleMesh mesh = make_triangle_mesh({box_triangle(1.0f)});
    const std::vector<MovingObject> objects{object(0, 1, {kIdentityMatrix, kIdentityMatrix})};
    bool fits = false;
    // 1e9 run + 120 per triangle + 150 · 112³ + 0.5e9 = 1.71074064e9 B; with symmetry half the cells.
    std::string out = estimate_lines(app, mesh, objects, false, fits);
    EXPECT_NE(out.find("Animation: GPU window for heavy parts needs about 1.7 GB with the run(s), "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("vertex clustering"), std::string::npos);
    app.settings.sym = OptionSetting(kSymOptions, "1");
    out = estimate_lines(app, mesh, objects, false, fits);
    EXPECT_NE(out.find("needs about 1.6 GB"), std::string::npos) << out;
    // A closed model never gets the window, and says nothing.
    EXPECT_EQ(estimate_lines(app, mesh, objects, true, fits), "");
    EXPECT_FALSE(fits);
}

TEST(AnimationRoute, ClusteringShrinksTheSolverTrianglesOfTheEstimate) {
    // Cells of 4 mm at a cluster fraction 0.25: 1 mm clusters. The 1000 tiny triangles all lie
    // in one cluster, so the solver gets about 2 · 1 of them.
    ScopedEnv cluster("KESTRUM_CLUSTER", "0.25");
    AppState app = default_app_state();
    app.grid_report = GridReport{4.0, 0, 1'000'000'000};
    std::vector<Triangle> tiny(1000, Triangle{{Vertex{0.0f, 0.0f, 0.0f}, Vertex{1e-4f, 0.0f, 0.0f},
                                               Vertex{0.0f, 1e-4f, 0.0f}}});
    const TriangleMesh mesh = make_triangle_mesh(std::move(tiny));
    const std::vector<MovingObject> objects{object(0, 1000, {kIdentityMatrix, translation(0.1, 0, 0)})};
    bool fits = false;
    const std::string out = estimate_lines(app, mesh, objects, false, fits);
    EXPECT_NE(out.find("Animation: vertex clustering 1.00 mm: 1000 moving triangles -> about 2 for the solver (1 "
                       "clusters)\n"),
              std::string::npos)
        << out;
}

TEST(AnimationRoute, PublishedStateClearsTheOldPartsAndListsOnlyLightObjectsBesideHeavyOnes) {
    const TriangleMesh mesh = make_triangle_mesh({box_triangle(1.0f), box_triangle(1.0f), box_triangle(2.0f)});
    const std::vector<MovingObject> objects{
        object(0, 2, {kIdentityMatrix, translation(1.0, 0, 0)}),  // heavy over 1 triangle
        object(2, 3, {kIdentityMatrix, translation(0.0, 5.0, 0)}),
    };
    const MotionGroups groups = order_motion_groups(objects, mesh, 1);
    const std::vector<HeavyObject> heavy = collect_heavy_objects(groups, objects, 1);
    const SweepBox sweep = animation_sweep_box_of(objects, mesh);
    set_moving_parts(std::vector<MovingPart>(3));
    set_window_sweep_box(SweepBox{});

    const PublishedAnimation published = publish_animation_state(objects, mesh, groups, heavy, sweep, false);
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_FALSE(window_sweep_box().has_value());
    EXPECT_EQ(published.gpu_window_state, GpuWindowState::NotRequested);
    ASSERT_EQ(published.window_parts.size(), 2u);
    EXPECT_EQ(published.window_parts[0].to_rest, (std::array<double, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(published.window_parts[0].rest_max, (std::array<double, 3>{2.0, 1.0, 1.0}));  // the light group first
    EXPECT_EQ(animation_u32_list_store().snapshot(), (std::vector<std::uint32_t>{1, 0}));
    const auto entries = animation_entries_snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].end, 2u);
    const auto box = animation_sweep_box();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->max[0], 2.0);  // the heavy object's box [0,1] moved by 1, the light one's reaching 2
    EXPECT_EQ(box->max[1], 6.0);  // the light object lifted by 5
    const auto lists = animation_pose_list_snapshot();
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->entries.size(), 1u);
    EXPECT_EQ(lists->entries[0].first, 2u);
    EXPECT_EQ(lists->groups, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(lists->box.min[1], 0.0);

    // From rest the parts at rest go out at once and no window is asked for; without heavy
    // objects there are no pose lists.
    const PublishedAnimation from_rest = publish_animation_state(objects, mesh, groups, {}, sweep, true);
    EXPECT_EQ(from_rest.gpu_window_state, GpuWindowState::Done);
    EXPECT_EQ(moving_parts_snapshot().size(), 2u);
    EXPECT_FALSE(animation_pose_list_snapshot().has_value());
    {
        ScopedEnv no_ahead("KESTRUM_NO_AHEAD", "");
        EXPECT_EQ(publish_animation_state(objects, mesh, groups, {}, sweep, false).gpu_window_state,
                  GpuWindowState::Done);
    }
    set_heavy_parts_moving(true);
    clear_published_animation_state();
    EXPECT_TRUE(moving_parts_snapshot().empty());
    EXPECT_TRUE(animation_entries_snapshot().empty());
    EXPECT_TRUE(animation_u32_list_store().snapshot().empty());
    EXPECT_FALSE(animation_sweep_box().has_value());
    EXPECT_FALSE(heavy_parts_moving());
}

TEST(AnimationRoute, RestBoxesOfRangesPastTheMeshAreEmpty) {
    const TriangleMesh mesh = make_triangle_mesh({box_triangle(1.0f), box_triangle(2.0f, 1.0f)});
    const auto boxes = bounds_per_part(std::vector<MovingObject>{object(1, 2, {}), object(1, 3, {}), object(2, 2, {})},
                                       mesh);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].min, (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_EQ(boxes[0].max, (std::array<double, 3>{2.0, 1.0, 2.0}));
    EXPECT_TRUE(box_counts_as_empty(boxes[1]));
    EXPECT_TRUE(box_counts_as_empty(boxes[2]));
}

}  // namespace
}  // namespace kestrum
