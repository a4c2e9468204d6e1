/*
 * Checks when static geometry built earlier may serve a new request, and how a request finds it. A
 * match needs equal build keys and an anchor, the first vertex that does not move, that lands
 * within a small distance of its old place on the grids. reuse_static_geometry_ahead can draw on
 * two slots shared by the whole process, a pending background build and a kept geometry. Tests
 * that use the slots therefore empty them first.
 */
#include "refine/ahead/static_geometry_reuse.hpp"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

Triangle tri(Vertex a, Vertex b, Vertex c) { return Triangle{{a, b, c}}; }

// Four triangles, the middle two moving; the first static triangle starts on the bounds
// centre (1, 1, 1), so the anchor lands on the placement's origin.
struct Reuse {
    TriangleMesh mesh = test::mesh_of({tri({1, 1, 1}, {2, 1, 1}, {1, 2, 1}), tri({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                                       tri({0, 0, 2}, {1, 0, 2}, {0, 1, 2}), tri({2, 2, 2}, {1, 2, 2}, {2, 1, 2})});
    StaticGeometry stored;
    StaticBuildSummary wanted;
    std::vector<GridPlacement> placements;

    // Stored and wanted sides start out equal, so a test changes one thing and sees the effect of
    // that alone. The range {1, 3} is half-open and covers triangles 1 and 2, while the count of 4
    // takes in the whole mesh.
    Reuse() {
        stored.entries = {{1, 3}};
        StaticLevelKey key;
        key.nx = key.ny = key.nz = 16;
        stored.level_keys = {key, key};
        stored.sweep_box = SweepBox{{0.0, 0.0, 0.0}, {2.0, 2.0, 2.0}};
        stored.triangle_count = 4;
        stored.fill_mode = 1;
        stored.placements = {test::identity_axes_placement({8.0, 8.0, 8.0}),
                             test::identity_axes_placement({16.0, 16.0, 16.0}, 1.0, 2.0)};
        stored.levels.resize(2);
        stored.model_centre = {1.0, 1.0, 1.0};
        wanted = StaticBuildSummary{stored.entries, stored.sweep_box, 4, stored.level_keys, 1};
        placements = stored.placements;
    }

    bool matches() const { return static_geometry_matches(stored, mesh, placements, wanted); }
};

TEST(StaticGeometryReuse, KeyAndAnchorDecideTheMatch) {
    struct Case {
        const char* name;
        void (*change)(Reuse&);
        bool match;
    };
    // Two cases need care. When every triangle moves, both sides still agree, but there is no
    // anchor left to compare, so there is no match. A sweep box with -0.0 for 0.0 is refused
    // although the two compare equal as doubles, so a plain == on the corners would not do.
    const Case cases[] = {
        {"unchanged", [](Reuse&) {}, true},
        {"every triangle moves", [](Reuse& r) { r.stored.entries = r.wanted.entries = {{0, 4}}; }, false},
        {"other ranges", [](Reuse& r) { r.wanted.entries = {{1, 2}}; }, false},
        {"other closed flag", [](Reuse& r) { r.wanted.flag = 0; }, false},
        {"sweep box -0.0 against 0.0", [](Reuse& r) { r.wanted.sweep_box.min[1] = -0.0; }, false},
        {"other triangle count", [](Reuse& r) { r.wanted.triangle_count = 5; }, false},
        {"absent covered boxes with other corners",
         [](Reuse& r) {
             // Both sides are changed here, in different corners, while has_child_box is unset:
             // corners of a box that is absent must not count.
             r.wanted.level_keys[1].child_lo = {3, 4, 5};
             r.stored.level_keys[1].child_hi = {9, 9, 9};
         },
         true},
        {"present covered boxes with other corners",
         [](Reuse& r) {
             r.wanted.level_keys[1].has_child_box = r.stored.level_keys[1].has_child_box = 1;
             r.wanted.level_keys[1].child_lo = {3, 4, 5};
         },
         false},
        {"other second flag", [](Reuse& r) { r.wanted.level_keys[0].wheels = 1; }, false},
        {"fewer grid descriptions", [](Reuse& r) { r.wanted.level_keys.pop_back(); }, false},
        {"fewer placements", [](Reuse& r) { r.placements.pop_back(); }, false},
        {"anchor moved by 0.0009 cells", [](Reuse& r) { r.placements[1].origin[2] += 0.0009; }, true},
        {"anchor moved by 0.001 cells",
         [](Reuse& r) {
             r.stored.placements[0].origin[1] = 0.0;  // the anchor lands on the origin: an exact difference
             // The limit itself is already too far: 0.0009 cells pass and 0.001 do not.
             r.placements[0].origin[1] = 0.001;
         },
         false},
        {"anchor moved on the finer level only",
         [](Reuse& r) { r.placements[1].origin[0] -= 0.002; }, false},
        {"placement rejected", [](Reuse& r) { r.placements[0].up_axis = 0; }, false},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case keeps one change from leaking into the next.
        Reuse r;
        c.change(r);
        EXPECT_EQ(r.matches(), c.match) << c.name;
    }
}

TEST(StaticGeometryReuse, AnchorIsTheFirstStaticTrianglesFirstVertex) {
    const Reuse r;
    // Range {0, 2} moves triangles 0 and 1, so the anchor comes from triangle 2 and its first
    // vertex (0, 0, 2).
    const std::vector<AnimationEntry> leading{{0, 2}};
    const auto anchor = static_anchor(r.mesh, leading);
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(*anchor, (std::array<double, 3>{0.0, 0.0, 2.0}));
    // Together the two ranges cover all four triangles, which leaves nothing static and gives no
    // anchor.
    const std::vector<AnimationEntry> all{{0, 1}, {1, 4}};
    EXPECT_FALSE(static_anchor(r.mesh, all).has_value());
}

// A background build of the `Reuse` geometry, placed in the pending slot.
void start_pending_build(const Reuse& r) {
    StaticBuildInputs inputs;
    inputs.entries = r.stored.entries;
    inputs.model = r.mesh;
    for (std::size_t j = 0; j < 2; ++j) inputs.levels.push_back(StaticLevelInput{r.stored.placements[j], r.stored.level_keys[j]});
    inputs.lattices = std::make_shared<std::vector<LevelLattice>>(2);
    inputs.sweep_box = r.stored.sweep_box;
    inputs.fill_mode = r.stored.fill_mode;
    // Empty levels are enough, since the match looks at keys and placements and not at the level
    // contents.
    inputs.build_level = [](const StaticBuildInputs&, std::size_t, std::stop_token) {
        return std::optional<StaticLevel>(StaticLevel{});
    };
    auto handle = spawn_static_geometry_thread(std::move(inputs));
    ASSERT_TRUE(handle.has_value());
    // The handle moves into the slot, which owns the running build from here on. Dropping it there
    // would stop and join the thread.
    lock_static_build_handle().value().emplace(std::move(*handle));
}

// The slots outlive a single test. The handle taken out is a temporary, so a build left by an
// earlier test is stopped and joined right here.
void clear_slots() {
    take_static_build_handle();
    lock_static_split_store().value().reset();
}

TEST(StaticGeometryReuse, OrdinaryThreadWaitsForThePendingBuildOnce) {
    clear_slots();
    const Reuse r;
    start_pending_build(r);
    // The first call waits for the build and takes it out of the slot. The second finds nothing,
    // because the result went to the caller and was not put into the store.
    EXPECT_NE(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), nullptr);
    EXPECT_EQ(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), nullptr);
    EXPECT_FALSE(lock_static_split_store().value().has_value());
}

TEST(StaticGeometryReuse, BuildingAheadThreadNeverWaits) {
    clear_slots();
    const Reuse r;
    start_pending_build(r);
    set_building_ahead(true);
    EXPECT_EQ(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), nullptr);
    // The flag must be cleared before the test ends, or later tests on this thread would not wait
    // for their builds either.
    set_building_ahead(false);
    EXPECT_TRUE(lock_static_build_handle().value().has_value());
    clear_slots();
}

TEST(StaticGeometryReuse, KeptGeometryIsSharedWhenItMatches) {
    clear_slots();
    Reuse r;
    auto kept = std::make_shared<StaticGeometry>(r.stored);
    keep_static_geometry(kept);
    // Comparing with kept checks for the same object, not an equal copy.
    EXPECT_EQ(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), kept);
    // Still kept for the next caller; a mismatch gives none and leaves it.
    EXPECT_EQ(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), kept);
    r.wanted.triangle_count = 7;
    EXPECT_EQ(reuse_static_geometry_ahead(r.mesh, r.placements, r.wanted), nullptr);
    EXPECT_TRUE(lock_static_split_store().value().has_value());
    clear_slots();
}

}  // namespace
}  // namespace kestrum
