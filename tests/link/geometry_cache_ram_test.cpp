// The sizes the animation memory report prints for the scene, the job and the geometry caches.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/link/geometry_cache_ram.hpp"
#include "app/shell/app_state.hpp"
#include "link/link_app_fixtures.hpp"
#include "support/fresh_process.hpp"

namespace kestrum {
namespace {

// The list has the given capacity but a size of 1, so a report that counted elements in use would
// show. With capacity 10 the tests expect 360 bytes, where the size alone would give 36. Copying
// such a vector need not keep its spare capacity, so pass it on as a temporary or with std::move.
std::vector<Triangle> triangles_with_capacity(std::size_t capacity) {
    std::vector<Triangle> list;
    list.reserve(capacity);
    list.resize(1);
    return list;
}

std::shared_ptr<TriangleMesh> mesh_with_capacity(std::size_t capacity) {
    auto mesh = std::make_shared<TriangleMesh>();
    mesh->triangles = triangles_with_capacity(capacity);
    return mesh;
}

TEST(GeometryCacheRam, SceneAndJobPartsInOrderWithHolders) {
    // The byte counts expected below are capacities times 36: 10 gives 360, 4 gives 144, 3 gives
    // 108 and 2 gives 72. If Triangle changes size, the build stops here instead of the sums going
    // wrong.
    static_assert(sizeof(Triangle) == 36);
    AppState app;
    app.scene_source = SceneSource{};
    app.scene_source->mesh = mesh_with_capacity(10);
    std::shared_ptr<const TriangleMesh> shared = mesh_with_capacity(4);
    app.scene_source->shared_mesh = shared;
    std::shared_ptr<const TriangleMesh> held_by_worker = shared;  // the scene and one worker hold it
    // Two owners remain, the scene and held_by_worker, which the label reports as 2 holders. With
    // this handle still alive it would be 3.
    shared.reset();

    AnimationJob job;
    job.base = mesh_with_capacity(3);
    MovedCacheEntry entry;
    entry.triangles = triangles_with_capacity(2);
    // Five floats add the 20 bytes next to the 72 of the triangles. The second cache slot stays as
    // constructed and adds nothing.
    entry.view_vertices = std::vector<float>(5);
    job.moved_cache.resize(2);
    job.moved_cache[0] = std::move(entry);  // moved, so the reserved capacity stays
    // The two pieces hold 6 + 2 floats, 32 bytes in all. The expected figure counts the floats
    // only, not the ViewPiece objects around them.
    job.pending_view = std::vector<ViewPiece>{{0, std::vector<float>(6)}, {6, std::vector<float>(2)}};

    const std::vector<RamPart> parts = animation_ram_parts(app, job);
    const std::vector<RamPart> expected = {
        {"source.mesh", 360},
        {"source.memory (shared, 2 holders)", 144},
        {"animation.base (shared, 1 holders)", 108},
        {"animation.moved_cache", 72 + 20},
        {"animation.pending_view", 32},
        {"animation.ahead (pending: false)", 0},
    };
    // This must stop the test on a mismatch, because the loop indexes both lists by the length of
    // parts.
    ASSERT_EQ(parts.size(), expected.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].label, expected[i].label) << i;
        EXPECT_EQ(parts[i].bytes, expected[i].bytes) << i;
    }
}

TEST(GeometryCacheRam, WithoutSourceModelOrPendingViewTheJobLinesStay) {
    AppState app;
    AnimationJob job;
    const std::vector<RamPart> parts = animation_ram_parts(app, job);
    ASSERT_EQ(parts.size(), 4u);
    // rfind with position 0 matches only at the start of the label, so this is a prefix check that
    // leaves the holder text after it open.
    EXPECT_EQ(parts[0].label.rfind("animation.base", 0), 0u);
    EXPECT_EQ(parts[2].label, "animation.pending_view");
    EXPECT_EQ(parts[2].bytes, 0u);
}

TEST(GeometryCacheRam, EmptyCacheIsOneLine) {
    const std::vector<RamPart> parts = geometry_cache_ram_parts(LastGeometry{});
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].label, "geometry cache: empty");
    EXPECT_EQ(parts[0].bytes, 0u);
}

TEST(GeometryCacheRam, FilledCacheCountsTrianglesMasksLinksAndNormals) {
    LastGeometry cache;
    cache.moved_triangles = std::make_shared<const std::vector<Triangle>>(triangles_with_capacity(5));
    auto lattices = std::make_shared<std::vector<LevelLattice>>(2);
    (*lattices)[0].mask.reserve(10);
    (*lattices)[1].links.reserve(3);
    cache.lattices = lattices;  // held by the cache and by this test
    auto normals = std::make_shared<std::vector<LevelNormals>>(1);
    (*normals)[0].values.reserve(7);
    // The entry with a null pointer must be passed over without being read. The other one gives
    // the 28 bytes, 7 values of 4 bytes each.
    cache.normals_list = {{0.5, normals}, {0.7, nullptr}};

    const std::vector<RamPart> parts = geometry_cache_ram_parts(cache);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].label, "geometry cache: moving triangles");
    EXPECT_EQ(parts[0].bytes, 180u);
    EXPECT_EQ(parts[1].label, "geometry cache: mask+links (shared, 2 holders)");
    EXPECT_EQ(parts[1].bytes, 4u * (10 + 3));
    EXPECT_EQ(parts[2].label, "geometry cache: normals");
    EXPECT_EQ(parts[2].bytes, 28u);
}

TEST(GeometryCacheRam, StaticSplitCountsListsAndMapSlots) {
    StaticGeometry geometry;
    geometry.levels.resize(1);
    StaticLevel& level = geometry.levels[0];
    level.near_cells.reserve(4);
    level.static_links.reserve(2);
    level.surface_bytes = std::vector<std::uint8_t>(9);
    // Four near cells of 8 bytes, two link entries of 27 * 8 bytes and nine surface bytes make 32
    // + 432 + 9 = 473. The first two lists are only reserved, so their share comes from capacity.
    const std::uint64_t lists = 4 * 8 + 2 * 27 * 8 + 9;
    EXPECT_EQ(static_split_bytes(geometry), lists);  // an empty map holds no slots

    level.surface_crossings = ColumnCrossingTable{std::vector<std::uint64_t>(3), std::vector<float>(2), {}};
    level.normal_groups[7] = std::vector<NormalGroup>(2);
    using Slot = decltype(level.normal_groups)::value_type;
    // The map is counted by the slots it can fill before it grows, not by its single entry. The
    // number depends on the map's implementation, so it is computed here: 8 buckets at a load
    // factor of 0.5 would give 4 slots. Each slot costs the stored pair plus one byte.
    const auto slots = static_cast<std::uint64_t>(level.normal_groups.max_load_factor() *
                                                  static_cast<float>(level.normal_groups.bucket_count()));
    // With zero slots the map's share would drop out of the expected sum, and the comparison below
    // would no longer show that it is counted.
    ASSERT_GE(slots, 1u);
    EXPECT_EQ(static_split_bytes(geometry),
              lists + 3 * 8 + 2 * 4 + slots * (sizeof(Slot) + 1) + 2 * sizeof(NormalGroup));
}

// The memory log reads its switch once per process, so the report runs in a fresh copy of
// this program, with the switch set and unset.
TEST(GeometryCacheRamFreshProcess, DISABLED_Report) {
    AppState app;
    AnimationJob job;
    log_geometry_cache_ram(app, job, "frame 3 before take_frame");
}

std::string report_output(const char* switch_value) {
    const test::FreshProcessOutput run =
        test::run_test_in_fresh_process("GeometryCacheRamFreshProcess.DISABLED_Report", {{"KESTRUM_RAM_LOG", switch_value}});
    // EXPECT is needed here because the ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(run.passed) << run.out;
    return run.out;
}

TEST(GeometryCacheRam, ReportPrintsOnlyWithTheSwitchAndInOrder) {
    EXPECT_EQ(report_output(nullptr).find("RAM"), std::string::npos);

    const std::string out = report_output("");
    // The first text ends before its amount, which may therefore vary. The others run to the line
    // feed and so fix both the amount and the end of the line.
    expect_in_order(out, {
        "RAM frame 3 before take_frame: ",
        "RAM   part animation.base (shared, 1 holders): 0.000 GB\n",
        "RAM   part animation.moved_cache: 0.000 GB\n",
        "RAM   part animation.pending_view: 0.000 GB\n",
        "RAM   part animation.ahead (pending: false): 0.000 GB\n",
        "RAM   part geometry cache: empty: 0.000 GB\n",
        "RAM   part static split (SPLIT): 0.000 GB\n",
        "RAM   part static build handle held: false: 0.000 GB\n",
    });
    EXPECT_EQ(out.find("source."), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrum
