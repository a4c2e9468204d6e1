/*
 * Exercises build_refinement_geometry() together with the state it shares between calls: the store
 * of the last geometry, its hit and miss counters, and the static part of animated models.
 * cube_run() makes a mesh and a matching plan, build() passes them on with defaults, and the tests
 * inspect the store under lock_geometry_cache(). That state outlives a single test, so counters
 * are compared with a value read beforehand, and a test that counts on a miss needs a cube the
 * store does not already hold. The AnimatedModel fixture sets the animation state first and joins
 * a background build before clearing it.
 */
#include "refine/levels/refinement_geometry_build.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <bit>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using test::box_triangles;
using test::mesh_of;

// A closed cube of side `side` metres around the origin, in a tunnel with one level of
// refinement around it (six coarse cells per side length).
struct CubeRun {
    TriangleMesh mesh;
    RefinementPlan plan;
};

// The cell size follows the side, so each cube gets the same number of cells. For side 0.24 the
// smallest cell is 1000 * 0.24 / 12 = 20 mm, and the coarse cells are twice that, 40 mm, which
// gives six per side.
CubeRun cube_run(float side) {
    const float h = side / 2;
    CubeRun run{mesh_of(box_triangles({-h, -h, -h}, {h, h, h})), {}};
    TunnelSpec tunnel = sample_tunnel();
    tunnel.reference_length = side;
    tunnel.model_extents = {side, side, side};
    tunnel.smallest_cell_mm = 1000.0 * side / 12.0;
    tunnel.levels = 1;
    RefinementOptions options;
    auto plan = plan_refinement(tunnel, options, SolverMode::Fast);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // plan the run comes back with no levels.
    EXPECT_TRUE(plan.has_value());
    if (plan) run.plan = std::move(*plan);
    return run;
}

std::expected<std::vector<LevelGeometry>, GeometryBuildError> build(const CubeRun& run, double cosine = 0.766,
                                                                    const WheelSet& wheels = {},
                                                                    const GeometryBuildServices& services = {}) {
    return build_refinement_geometry(run.mesh, run.plan, ModelAxes{}, false, FloorKind::none, wheels, cosine, services);
}

// The size check comes first because the loop indexes b by the positions of a. A failing ASSERT
// leaves this helper only; the calling test goes on.
void expect_same_geometry(const std::vector<LevelGeometry>& a, const std::vector<LevelGeometry>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t j = 0; j < a.size(); ++j) {
        EXPECT_EQ(a[j].mask, b[j].mask) << j;
        EXPECT_EQ(a[j].links, b[j].links) << j;
        EXPECT_EQ(a[j].skip, b[j].skip) << j;
        EXPECT_EQ(a[j].cell_normal, b[j].cell_normal) << j;
        EXPECT_EQ(a[j].boundary_count, b[j].boundary_count) << j;
    }
}

// Copies the cosines out while the guard is held, in list order, so callers can compare them
// without the lock. The bit patterns make the comparison exact. Do not call it while holding the
// cache guard, since it takes the same lock.
std::vector<std::uint64_t> stored_cosine_bits() {
    auto guard = lock_geometry_cache();
    std::vector<std::uint64_t> bits;
    for (const KeyedNormals& entry : guard.value().normals_list) bits.push_back(std::bit_cast<std::uint64_t>(entry.cosine));
    return bits;
}

TEST(RefinementGeometryBuild, ClosedCubeBuildsEveryLevelAndReusesThemForTheSameModel) {
    const CubeRun run = cube_run(0.24f);
    ASSERT_EQ(run.plan.levels.size(), 2u);
    auto& counters = geometry_cache_counters();
    // Both counts are read before the first build, so the checks below see just what this test
    // adds.
    const std::uint64_t hits = counters.hits.load();
    const std::uint64_t misses = counters.misses.load();

    start_startup_timeline("test");
    testing::internal::CaptureStdout();
    const auto first = build(run);
    const std::string log = testing::internal::GetCapturedStdout();
    end_startup_timeline("test");
    ASSERT_TRUE(first.has_value()) << message(first.error());
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(counters.misses.load(), misses + 1);
    EXPECT_THAT(log, HasSubstr("solver: watertight test "));
    EXPECT_THAT(log, HasSubstr("solver: level 0: voxels "));
    EXPECT_THAT(log, HasSubstr("solver: level 1: voxels "));
    // The boundary count printed for a level has to be the one returned in its geometry, here that
    // of level 1.
    EXPECT_THAT(log, HasSubstr(fmt::format("({} boundary cells)", (*first)[1].boundary_count)));
    for (std::size_t j = 0; j < 2; ++j) {
        const RefinementLevel& level = run.plan.levels[j];
        // Widening nx to 64 bits first makes the whole product 64-bit, so a large grid could not
        // wrap it.
        EXPECT_EQ((*first)[j].mask.size(), std::uint64_t{level.nx} * level.ny * level.nz);
        EXPECT_GT((*first)[j].boundary_count, 0u) << j;
        EXPECT_GT((*first)[j].solid_count, 0u) << j;
    }

    {
        // The enclosing block ends the guard's life before stored_cosine_bits() takes the same
        // lock.
        auto guard = lock_geometry_cache();
        const LastGeometry& record = guard.value();
        ASSERT_TRUE(record.entries.has_value());
        EXPECT_EQ(record.level_keys.size(), 2u);
        EXPECT_EQ(record.triangle_count, run.mesh.triangles.size());
        EXPECT_EQ(record.fill_mode, 1);  // the cube is closed
        ASSERT_TRUE(record.lattices);
        EXPECT_EQ(record.lattices->size(), 2u);
    }
    // A newly stored geometry starts with one set of normals, the one for its own cosine.
    EXPECT_EQ(stored_cosine_bits(), std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(0.766)});

    const auto second = build(run);
    ASSERT_TRUE(second.has_value()) << message(second.error());
    EXPECT_EQ(counters.hits.load(), hits + 1);
    EXPECT_EQ(counters.misses.load(), misses + 1);
    // A hit must return the same data as the build that filled the store, not merely succeed.
    expect_same_geometry(*first, *second);
}

TEST(RefinementGeometryBuild, AnotherCosineComputesOnlyNormalsAndKeepsTwoSets) {
    const CubeRun run = cube_run(0.3f);
    ASSERT_TRUE(build(run, 0.766).has_value());
    // Holding this shared pointer keeps the old lattices alive, so a rebuilt set could not reuse
    // their address and the pointer comparison below proves that nothing was replaced.
    std::shared_ptr<const std::vector<LevelLattice>> lattices = lock_geometry_cache().value().lattices;
    const auto hits = geometry_cache_counters().hits.load();

    const auto second = build(run, 0.5);
    ASSERT_TRUE(second.has_value()) << message(second.error());
    // A different cosine still counts as a hit, because the counter follows the voxels and links,
    // not the normals.
    EXPECT_EQ(geometry_cache_counters().hits.load(), hits + 1);
    EXPECT_EQ(lock_geometry_cache().value().lattices, lattices);  // the voxels were kept
    EXPECT_EQ(stored_cosine_bits(),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(0.766), std::bit_cast<std::uint64_t>(0.5)}));

    // A third cosine pushes out the oldest set: {0.766, 0.5} becomes {0.5, -1.0}.
    ASSERT_TRUE(build(run, -1.0).has_value());
    EXPECT_EQ(stored_cosine_bits(),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(0.5), std::bit_cast<std::uint64_t>(-1.0)}));

    // Normals built for a stored cosine are those of a full build with that cosine.
    const auto again = build(run, 0.5);
    ASSERT_TRUE(again.has_value());
    expect_same_geometry(*second, *again);
}

TEST(RefinementGeometryBuild, ChangedWheelsMissTheStoredGeometry) {
    const CubeRun run = cube_run(0.27f);
    ASSERT_TRUE(build(run).has_value());
    // Read after the floating build, so that its own miss is not part of the differences below.
    const auto misses = geometry_cache_counters().misses.load();
    // The model floats, so the wheels reach no level that rests on the floor; build a floor
    // plan to make them part of the level keys.
    CubeRun floor_run = run;
    TunnelSpec tunnel = sample_tunnel();
    tunnel.reference_length = 0.27;
    tunnel.model_extents = {0.27, 0.27, 0.27};
    tunnel.smallest_cell_mm = 1000.0 * 0.27 / 12.0;
    tunnel.levels = 1;
    tunnel.floor = FloorKind::no_slip;
    RefinementOptions options;
    auto floor_plan = plan_refinement(tunnel, options, SolverMode::Fast);
    ASSERT_TRUE(floor_plan.has_value());
    floor_run.plan = std::move(*floor_plan);
    // Calls the builder directly because build() passes FloorKind::none, while this plan was made
    // with a no-slip floor.
    auto floor_build = [&](const WheelSet& wheels) {
        return build_refinement_geometry(floor_run.mesh, floor_run.plan, ModelAxes{}, false, FloorKind::no_slip, wheels, 0.766);
    };
    ASSERT_TRUE(floor_build({}).has_value());
    ASSERT_TRUE(floor_build({}).has_value());
    // Of the two equal builds the first misses and the second hits, so the count rises by one.
    EXPECT_EQ(geometry_cache_counters().misses.load(), misses + 1);
    // The value -0.135 is half the side of 0.27, which puts the wheel at the level of the cube's
    // lower faces; 0.05 is its radius.
    const WheelSet wheels{{WheelPlinth{0.0, -0.135, 0.0, 0.05, 0.02}}, 0};
    ASSERT_TRUE(floor_build(wheels).has_value());
    EXPECT_EQ(geometry_cache_counters().misses.load(), misses + 2);
}

TEST(RefinementGeometryBuild, RefusesACoarseLevelThatIsNotTheSetupGrid) {
    CubeRun run = cube_run(0.24f);
    // One extra cell in x is enough to make the coarse level disagree with the rest of the plan.
    run.plan.levels[0].nx += 1;
    const auto result = build(run);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(message(result.error()), "Refinement geometry requires a consistent coarse level");
    // The voxel error is filled when the voxeliser fails; this refusal carries none.
    EXPECT_FALSE(result.error().voxel.has_value());

    // A plan without levels has to give the same error instead of reading a level 0 that does not
    // exist.
    run.plan.levels.clear();
    EXPECT_EQ(message(build(run).error()), "Refinement geometry requires a consistent coarse level");
}

TEST(RefinementGeometryBuild, SingleLevelPlanHasNoSkippedCells) {
    CubeRun run = cube_run(0.21f);
    // Dropping the finer level leaves the coarse one without a child region, and so without cells
    // to skip. ASSERT in the loop stops at the first wrong cell.
    run.plan.levels.resize(1);
    const auto result = build(run);
    ASSERT_TRUE(result.has_value()) << message(result.error());
    ASSERT_EQ(result->size(), 1u);
    for (std::uint32_t skip : (*result)[0].skip) ASSERT_EQ(skip, 0u);
}

TEST(RefinementGeometryBuild, VoxeliserFailureComesBackAsItsError) {
    const CubeRun run = cube_run(0.24f);
    ModelAxes parallel;
    parallel.front_axis = parallel.up_axis;  // no placement of the model exists
    // Called directly because build() uses default axes. The mesh and plan are valid, so the axes
    // alone cause the failure.
    const auto result = build_refinement_geometry(run.mesh, run.plan, parallel, false, FloorKind::none, {}, 0.766);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().voxel.has_value());
    EXPECT_EQ(*result.error().voxel, VoxelError::from_mesh(MeshError::ParallelAxes));
    // The outer error repeats the voxeliser's message unchanged.
    EXPECT_EQ(message(result.error()), message(*result.error().voxel));
}

TEST(RefinementGeometryBuild, BuildingAheadNeverBuildsAWholePosition) {
    const CubeRun run = cube_run(0.33f);
    // A default-constructed expected holds an empty vector and counts as success, so the check
    // below fails if the thread never stores an error here.
    std::expected<std::vector<LevelGeometry>, GeometryBuildError> result;
    std::thread ahead([&] {
        // The flag is set on the thread that builds, before the build starts. The result is read
        // after join(), which orders the write before the read.
        set_building_ahead(true);
        result = build(run);
    });
    ahead.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(message(result.error()), HasSubstr("prefetch: "));
}

TEST(RefinementGeometryBuild, ModelWithoutMovingPartsDropsTheStaticSplitGeometry) {
    set_animation_entries({});
    keep_static_geometry(std::make_shared<StaticGeometry>());
    // Shows that the store was filled, so that finding it empty after the build means the build
    // dropped it.
    ASSERT_TRUE(lock_static_split_store().value().has_value());
    ASSERT_TRUE(build(cube_run(0.24f)).has_value());
    EXPECT_FALSE(lock_static_split_store().value().has_value());
}

// A store left behind by a failing holder reads as empty: every build misses, writes
// nothing and still succeeds. Poisoning is for good, so it runs in a process of its own.
void build_twice_with_poisoned_cache() {
    // The exception leaves the block while the guard is alive, so the guard is released during
    // unwinding, and that is what poisons the store. Catching it here lets the function go on to
    // the builds.
    try {
        auto guard = lock_geometry_cache();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    const CubeRun run = cube_run(0.24f);
    const auto misses = geometry_cache_counters().misses.load();
    const bool built = build(run).has_value() && build(run).has_value();
    const bool missed_twice = geometry_cache_counters().misses.load() == misses + 2;
    // The result travels as the exit code: 0 needs two successful builds and two misses, although
    // both builds use the same cube.
    std::exit(built && missed_twice ? 0 : 1);
}

TEST(RefinementGeometryBuild, PoisonedLastGeometryIsAnEmptyStore) {
    // The threadsafe style starts the test binary afresh for the child, so the poisoned store
    // stays in that process and the other tests keep a usable one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_twice_with_poisoned_cache(), testing::ExitedWithCode(0), "");
}

// An animated model: its static part goes to the background only while GPU voxels are off.
class AnimatedModel : public testing::Test {
protected:
    void SetUp() override {
        set_animation_entries({AnimationEntry{0, 2}});
        set_animation_sweep_box(SweepBox{{-1, -1, -1}, {1, 1, 1}});
        // Removes static geometry left by an earlier test.
        lock_static_split_store().value().reset();
    }
    void TearDown() override {
        // A build still running uses the lambda that points at this fixture, so it must finish
        // before the fixture is destroyed and before the animation state is cleared. Tests that
        // took the handle themselves leave nothing to join.
        if (auto handle = take_static_build_handle()) handle->join();
        set_animation_entries({});
        set_animation_sweep_box(std::nullopt);
    }
    GeometryBuildServices counting_services() {
        GeometryBuildServices services;
        // Replaces the real work of a static level with a counter and returns no level. The
        // counter is atomic because the calls come from the background build.
        services.static_level = [this](const StaticBuildInputs&, std::size_t, std::stop_token) {
            levels_built.fetch_add(1);
            return std::optional<StaticLevel>{};
        };
        return services;
    }
    std::atomic<int> levels_built{0};
};

TEST_F(AnimatedModel, StaticGeometryStartsInTheBackgroundOnlyForGpuVoxelsExactlyOff) {
    const CubeRun run = cube_run(0.36f);
    {
        // The value "00" does not count as off, so no background build may start.
        ScopedEnv gpu_voxel("KESTRUM_GPU_VOXEL", "00");
        ASSERT_TRUE(build(run, 0.766, {}, counting_services()).has_value());
        EXPECT_FALSE(take_static_build_handle().has_value());
    }
    ScopedEnv gpu_voxel("KESTRUM_GPU_VOXEL", "0");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(build(run, 0.766, {}, counting_services()).has_value());  // a same-model hit
    // The capture ends before the join, so the start message has to be printed by then.
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("Animation: static geometry started in the background\n"));
    auto handle = take_static_build_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->join(), nullptr);  // our levels built nothing
    // Both levels were tried although neither gave a result, and the "00" build above added no
    // call.
    EXPECT_EQ(levels_built.load(), 2);
}

TEST_F(AnimatedModel, NoSplitSwitchKeepsTheStaticBuildOff) {
    const CubeRun run = cube_run(0.39f);
    ScopedEnv gpu_voxel("KESTRUM_GPU_VOXEL", "0");
    ScopedEnv no_split("KESTRUM_NO_SPLIT", "");
    // GPU voxels are off, as in the case that does start a build, so the missing handle is due to
    // the second switch.
    ASSERT_TRUE(build(run, 0.766, {}, counting_services()).has_value());
    EXPECT_FALSE(take_static_build_handle().has_value());
}

TEST_F(AnimatedModel, WithoutServicesEveryLevelGetsItsStaticLevel) {
    const CubeRun run = cube_run(0.42f);
    ScopedEnv gpu_voxel("KESTRUM_GPU_VOXEL", "0");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(build(run, 0.766, {}, {}).has_value());
    ASSERT_TRUE(build(run, 0.766, {}, {}).has_value());  // a same-model hit starts the build
    auto handle = take_static_build_handle();
    ASSERT_TRUE(handle.has_value());
    const auto geometry = handle->join();
    // The capture ends after the join because the level messages come from the background build.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(geometry, nullptr) << log;
    ASSERT_EQ(geometry->levels.size(), 2u);
    EXPECT_THAT(log, HasSubstr("Animation: static geometry level 0 in "));
    EXPECT_THAT(log, HasSubstr("Animation: static geometry level 1 in "));
    for (const StaticLevel& level : geometry->levels) {
        EXPECT_FALSE(level.near_cells.empty());
        // Links and normal groups run parallel to near_cells, one entry per cell.
        EXPECT_EQ(level.static_links.size(), level.near_cells.size());
        EXPECT_EQ(level.normal_groups.size(), level.near_cells.size());
    }
}

}  // namespace
}  // namespace kestrum
