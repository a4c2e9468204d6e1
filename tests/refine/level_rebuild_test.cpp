/*
 * Checks that rebuilding a level after part of the model has moved gives the same mask, wall links
 * and wall normals as building that level from nothing in the new pose. Scene supplies the model
 * and the grid, full_build makes a reference for one pose, Rebuild gathers what the rebuild reads,
 * and rebuild runs it while capturing its output. The rebuild tests hand in a full build of the
 * rest pose as the previous geometry. The printed text matters as much as the result, since it
 * tells how many records were kept and which path was taken. The last test feeds hand-made
 * crossings to the routine that turns them into solid rows.
 */
#include "refine/levels/level_rebuild.hpp"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnostic_logs.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Marks records that came from the previous geometry: where it turns up in a result, the word was
// copied and not computed.
constexpr std::uint32_t kSentinel = 0xFFFFFFFFu;

// A closed block with a small closed cube beside it; the cube is the moving part. Cells of
// 2.5 cm on a 40 x 24 x 24 grid.
struct Scene {
    std::vector<Triangle> fixed = test::box_triangles({-0.3f, -0.2f, -0.2f}, {0.3f, 0.2f, 0.2f});
    TriangleMesh rest = pose(0.0f);
    RefinementLevel level = grid();
    LevelBuildParams params = level_params();

    static RefinementLevel grid() {
        RefinementLevel level;
        level.nx = 40;
        level.ny = 24;
        level.nz = 24;
        return level;
    }
    static LevelBuildParams level_params() {
        LevelBuildParams params;
        // At 40 cells per unit around cell position 20, the block reaches in x from 20 - 12 = 8 to
        // 32 and the cube from 34 to 38, so about two cells stay free between them.
        params.placement = test::identity_axes_placement({20.0, 12.0, 12.0}, 1.0, 40.0);
        return params;
    }
    // Only y changes with dy. The tests use 0.05, which is two cells, so the cube's old and new
    // places overlap.
    std::vector<Triangle> moving(float dy) const {
        return test::box_triangles({0.35f, -0.05f + dy, -0.05f}, {0.45f, 0.05f + dy, 0.05f});
    }
    // The whole model with the cube moved by dy; every pose keeps the bounds of the rest pose.
    TriangleMesh pose(float dy) const {
        std::vector<Triangle> all = fixed;
        const auto part = moving(dy);
        all.insert(all.end(), part.begin(), part.end());
        TriangleMesh mesh = test::mesh_of(std::move(all));
        if (!rest.triangles.empty()) {
            mesh.min = rest.min;
            mesh.max = rest.max;
        }
        return mesh;
    }
    TriangleMesh moving_mesh(float dy) const {
        // The part alone would have much smaller bounds, so it takes those of the whole rest model
        // and matches the posed mesh.
        TriangleMesh mesh = test::mesh_of(moving(dy));
        mesh.min = rest.min;
        mesh.max = rest.max;
        return mesh;
    }
    std::array<std::uint32_t, 3> dims() const { return {level.nx, level.ny, level.nz}; }
};

struct Full {
    LevelLattice lattice;
    LevelNormals normals;
};

// The reference is built in three steps, and the order is fixed: links and normals both read the
// mask that the voxelizer made.
Full full_build(const Scene& scene, const TriangleMesh& mesh, const LevelBuildParams& params) {
    const GridSize grid{std::int32_t(scene.level.nx), std::int32_t(scene.level.ny), std::int32_t(scene.level.nz)};
    auto lattice = voxelize_into_lattice(mesh, grid, params.placement, false, {}, kFillParity);
    EXPECT_TRUE(lattice.has_value());
    auto links = build_surface_links(mesh, grid, params.placement, false, *lattice, child_skip_box(params));
    EXPECT_TRUE(links.has_value());
    const LinkSkipBox finer = child_skip_box(params);
    // The normals take the finer level's box as an optional, while the links take the box itself
    // with its present flag. Both come from the same params, so the two steps leave out the same
    // region.
    auto normals = build_wall_normals_default(mesh, scene.dims(), params.placement, 0, *lattice,
                                              level_wall_normal_options(kFastMidSharpCosine),
                                              finer.present ? std::optional<LinkSkipBox>(finer) : std::nullopt);
    EXPECT_TRUE(normals.has_value());
    // The lattice is moved from only here, after the links and the normals have read it.
    return Full{level_lattice_of(std::move(*lattice), std::move(*links)), level_normals_of(std::move(*normals))};
}

// Everything a rebuild of the scene from the rest pose to the cube moved by `dy` reads.
struct Rebuild {
    Scene scene;
    TriangleMesh posed;
    TriangleMesh old_moving;
    TriangleMesh new_moving;
    std::vector<GridPlacement> placements;
    LevelBuildContext context;

    // Members are initialised in the order they are declared, so scene is ready before the three
    // meshes are made from it. The context then points at this object's own meshes; a copy of a
    // Rebuild would still point into the original, which must outlive it.
    explicit Rebuild(float dy)
        : posed(scene.pose(dy)), old_moving(scene.moving_mesh(0.0f)), new_moving(scene.moving_mesh(dy)) {
        placements.push_back(scene.params.placement);
        context.previous_placements = placements;
        context.old_moving = &old_moving;
        context.new_moving = &new_moving;
        context.fill_mode = kFillParity;
        context.mesh = &posed;
        context.normal_options = level_wall_normal_options(kFastMidSharpCosine);
    }
};

struct Outcome {
    LevelBuildResult result;
    std::string printed;
};

// Runs the rebuild as level 0. A null params means those of the scene; a test passes its own when
// the level needs a finer box.
Outcome rebuild(const Rebuild& r, const LevelLattice& previous, const LevelNormals& previous_normals,
                const LevelBuildParams* params = nullptr) {
    // The timeline is opened before the capture starts and closed after it ends, so printed holds
    // only what the build itself writes.
    start_startup_timeline("test");
    testing::internal::CaptureStdout();
    auto result = build_level_geometry(r.context, 0, r.scene.level, params ? *params : r.scene.params, previous,
                                       previous_normals);
    std::string printed = testing::internal::GetCapturedStdout();
    end_startup_timeline("test");
    return Outcome{std::move(result), std::move(printed)};
}

// Compares all that Full holds. The band has no counterpart in a full build, so tests that care
// about it check it themselves.
void expect_equal_levels(const LevelBuild& got, const Full& want) {
    EXPECT_EQ(got.lattice.mask, want.lattice.mask);
    EXPECT_EQ(got.lattice.boundary_count, want.lattice.boundary_count);
    EXPECT_EQ(got.lattice.links, want.lattice.links);
    EXPECT_EQ(got.normals.stride, want.normals.stride);
    EXPECT_EQ(got.normals.values, want.normals.values);
}

// The leading "near, " anchors the count: without it, a search for "0 of 900" would also match "10
// of 900".
std::string kept_text(std::uint64_t kept, std::uint32_t boundary) {
    return fmt::format("near, {} of {} wall cells kept", kept, boundary);
}

// Without static geometry in the context the rebuild takes the long way, and must still agree with
// the full build word for word.
TEST(LevelRebuild, LongWayEqualsAFullBuildOfTheNewPose) {
    const Rebuild r(0.05f);
    const Full before = full_build(r.scene, r.scene.rest, r.scene.params);
    const Full after = full_build(r.scene, r.posed, r.scene.params);
    const Outcome out = rebuild(r, before.lattice, before.normals);
    ASSERT_TRUE(out.result.has_value()) << message(out.result.error());
    expect_equal_levels(*out.result, after);
    // Most of the block's wall is far from the cube and keeps its records.
    EXPECT_THAT(out.printed, HasSubstr("solver: level 0 (moving parts only): "));
    // Equal results alone would also come from recomputing every cell, so the text must show that
    // some records were carried over.
    EXPECT_THAT(out.printed, Not(HasSubstr(kept_text(0, after.lattice.boundary_count))));
    EXPECT_THAT(out.printed, Not(HasSubstr("static data")));
    // The band is that of the new moving triangles.
    ASSERT_EQ(out.result->band.size(), after.lattice.mask.size());
    EXPECT_GT(std::count(out.result->band.begin(), out.result->band.end(), 1), 0);
}

// Previous records that a kept cell would carry over, each word the sentinel.
Full with_sentinel_records(Full previous) {
    // Only the records are overwritten. Mask, boundary count and stride stay as they were, so the
    // previous geometry still fits and its records can be copied.
    std::fill(previous.lattice.links.begin(), previous.lattice.links.end(), kSentinel);
    std::fill(previous.normals.values.begin(), previous.normals.values.end(), kSentinel);
    return previous;
}

// Searches the link words only; sentinels among the normals are not looked for here.
bool holds_sentinel(const LevelBuild& build) {
    return std::count(build.lattice.links.begin(), build.lattice.links.end(), kSentinel) > 0;
}

TEST(LevelRebuild, PreviousGeometryThatDoesNotFitKeepsNothing) {
    struct Case {
        const char* what;
        bool other_mask_length;
        bool other_stride;
    };
    const Case cases[] = {
        {"a previous mask of another length marks every cell dirty", true, false},
        {"another normal stride copies no record", false, true},
    };
    for (const Case& c : cases) {
        const Rebuild r(0.05f);
        Full previous = with_sentinel_records(full_build(r.scene, r.scene.rest, r.scene.params));
        // One entry less is enough to make the lengths differ, while boundary count and records
        // are left alone.
        if (c.other_mask_length) previous.lattice.mask.pop_back();
        // The values grow together with the stride, and the added words are sentinels too, so a
        // copy from any part of the array carries the mark.
        if (c.other_stride) {
            previous.normals.stride = 2;
            previous.normals.values.resize(previous.normals.values.size() * 2, kSentinel);
        }
        const Full after = full_build(r.scene, r.posed, r.scene.params);
        const Outcome out = rebuild(r, previous.lattice, previous.normals);
        ASSERT_TRUE(out.result.has_value()) << c.what;
        // The wall cell count is that of the new pose, not of the previous one.
        EXPECT_THAT(out.printed, HasSubstr(kept_text(0, after.lattice.boundary_count))) << c.what;
        EXPECT_FALSE(holds_sentinel(*out.result)) << c.what;
        // Full equality is asked only after the mask mismatch. The stride case is held to the kept
        // count and to links without sentinels.
        if (c.other_mask_length) expect_equal_levels(*out.result, after);
    }
}

// With dy = 0 and no moving triangles, old or new, nothing can make a cell dirty, so all previous
// records must come through unchanged.
TEST(LevelRebuild, WithoutDirtyCellsNothingIsNearAndEveryWallCellIsKept) {
    Rebuild r(0.0f);
    const TriangleMesh nothing = [&] {
        TriangleMesh mesh;
        mesh.min = r.scene.rest.min;
        mesh.max = r.scene.rest.max;
        return mesh;
    }();
    // These pointers now aim at a local mesh without triangles, which lives until the rebuild is
    // done.
    r.context.old_moving = &nothing;
    r.context.new_moving = &nothing;
    // With sentinels as input, equal records at the end can only have been copied; real ones might
    // have been recomputed to the same values.
    const Full previous = with_sentinel_records(full_build(r.scene, r.scene.rest, r.scene.params));
    const Outcome out = rebuild(r, previous.lattice, previous.normals);
    ASSERT_TRUE(out.result.has_value());
    const std::uint32_t b = previous.lattice.boundary_count;
    EXPECT_THAT(out.printed, HasSubstr(fmt::format(" 0 triangles {}", kept_text(b, b))));
    EXPECT_EQ(out.result->lattice.links, previous.lattice.links);
    EXPECT_EQ(out.result->normals.values, previous.normals.values);
}

// Static data that has crossings but lacks the link cells must not be used halfway: the rebuild
// says so, takes the long way and still gives the full result.
TEST(LevelRebuild, IncompleteStaticDataFallsBackToTheLongWay) {
    Rebuild r(0.05f);
    const Full before = full_build(r.scene, r.scene.rest, r.scene.params);
    const Full after = full_build(r.scene, r.posed, r.scene.params);
    // Static data with the block's surface but no link cells at all.
    StaticGeometry fixed;
    fixed.levels.emplace_back();
    TriangleMesh fixed_mesh = test::mesh_of(r.scene.fixed);
    fixed_mesh.min = r.scene.rest.min;
    fixed_mesh.max = r.scene.rest.max;
    // The block is placed as in the full build and then cut into crossings per grid row along x,
    // one row for each pair of y and z.
    auto placed = placed_triangles(fixed_mesh, r.scene.params.placement);
    ASSERT_TRUE(placed.has_value());
    auto crossings = rasterize_triangles_grid(*placed, r.scene.level.ny, r.scene.level.nz);
    ASSERT_TRUE(crossings.has_value());
    fixed.levels[0].surface_crossings = std::move(*crossings);
    r.context.static_geometry = &fixed;
    const Outcome out = rebuild(r, before.lattice, before.normals);
    ASSERT_TRUE(out.result.has_value()) << message(out.result.error());
    EXPECT_THAT(out.printed, HasSubstr("Animation geometry level 0: static data incomplete, built the long way\n"));
    EXPECT_THAT(out.printed, Not(HasSubstr(", static data)")));
    // The joined crossings give the mask of the whole posed model.
    expect_equal_levels(*out.result, after);
}

TEST(LevelRebuild, SplitPathGivesDirtyWallCellsInsideTheFinerBox128) {
    Rebuild r(0.05f);
    // A finer level covers every cell of the grid.
    LevelBuildParams params = r.scene.params;
    // The box ends lie one cell outside the grid on both sides: with -1 and 40 in x, cells 0 to 39
    // are inside whether or not the ends themselves count.
    params.has_child_box = 1;
    params.child_lo = {-1, -1, -1};
    params.child_hi = {std::int32_t(r.scene.level.nx), std::int32_t(r.scene.level.ny), std::int32_t(r.scene.level.nz)};
    const Full before = full_build(r.scene, r.scene.rest, params);
    StaticGeometry fixed;
    fixed.levels.emplace_back();
    TriangleMesh fixed_mesh = test::mesh_of(r.scene.fixed);
    fixed_mesh.min = r.scene.rest.min;
    fixed_mesh.max = r.scene.rest.max;
    auto placed = placed_triangles(fixed_mesh, params.placement);
    ASSERT_TRUE(placed.has_value());
    auto crossings = rasterize_triangles_grid(*placed, r.scene.level.ny, r.scene.level.nz);
    ASSERT_TRUE(crossings.has_value());
    fixed.levels[0].surface_crossings = std::move(*crossings);
    // Each cell gets an entry, though an empty one. The test before this one has no entries and
    // falls back to the long way; here the static path is taken, as the printed text confirms
    // below.
    for (std::uint64_t cell = 0; cell < before.lattice.mask.size(); ++cell) fixed.levels[0].normal_groups[cell] = {};
    r.context.static_geometry = &fixed;

    const Outcome out = rebuild(r, before.lattice, before.normals, &params);
    ASSERT_TRUE(out.result.has_value()) << message(out.result.error());
    EXPECT_THAT(out.printed, HasSubstr("(moving parts only, static data)"));
    const LevelLattice& got = out.result->lattice;
    const auto dims = r.scene.dims();
    std::size_t dirty_wall_cells = 0;
    for (std::uint64_t cell = 0; cell < got.mask.size(); ++cell) {
        // A mask value of 0 is an open cell, 1 a solid one, and 2 or more a wall cell whose record
        // number is the value minus 2. Only wall cells within the band were rebuilt, so only they
        // are checked.
        if (got.mask[cell] < 2 || out.result->band[cell] == 0) continue;
        ++dirty_wall_cells;
        const auto c = cell_of_index(cell, dims);
        for (std::size_t q = 1; q < 27; ++q) {
            const auto& e = D3q27Directions[q];
            // A link looks against its direction: for e = (1, 0, 0), cell (10, 5, 5) looks at (9,
            // 5, 5).
            const std::array<std::int64_t, 3> m{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
            bool inside = true;
            // A neighbour beyond the grid counts as not solid. The inside flag also keeps
            // index_of_cell and the mask from being asked about such a cell below.
            for (int a = 0; a < 3; ++a) inside = inside && m[a] >= 0 && m[a] < std::int64_t(dims[a]);
            const bool solid = inside && got.mask[index_of_cell(m, dims)] == 1;
            // Inside the finer box a link holds no wall distance, just one of two values: 128
            // towards a solid cell and 127 otherwise.
            EXPECT_EQ(link_byte(got.links, got.mask[cell] - 2, q), solid ? 128 : 127) << cell << " q " << q;
        }
    }
    // Without this the loop above would pass even if it had skipped every cell.
    EXPECT_GT(dirty_wall_cells, 20u);
}

TEST(LevelRebuild, SwapLinesOnlyWithTheirSwitch) {
    for (const bool on : {false, true}) {
        ScopedEnv swap("KESTRUM_SWAP_TIMING", on ? std::optional<std::string>("") : std::nullopt);
        const Rebuild r(0.05f);
        const Full before = full_build(r.scene, r.scene.rest, r.scene.params);
        // The full build above runs under the same switch, but outside the capture, so only the
        // lines of the rebuild are judged.
        const Outcome out = rebuild(r, before.lattice, before.normals);
        ASSERT_TRUE(out.result.has_value());
        if (on) {
            // The times differ from run to run, so the patterns fix the wording and accept any
            // digits.
            EXPECT_THAT(out.printed, testing::ContainsRegex("SWAP DETAIL level 0: new lattice [0-9]+ ms, old lattice "
                                                            "[0-9]+ ms, mark [0-9]+ ms, voxels [0-9]+ ms\n"));
            EXPECT_THAT(out.printed, testing::ContainsRegex("SWAP DETAIL level 0: class compare [0-9]+ ms\n"));
        } else {
            EXPECT_THAT(out.printed, Not(HasSubstr("SWAP")));
        }
    }
}

// Three lists have four entries and the normals have three, so three results must come back. All
// levels are alike, which lets one reference serve for each.
TEST(LevelWorkers, StartOneWorkerPerLevelOfTheShortestList) {
    const Rebuild r(0.05f);
    const Full before = full_build(r.scene, r.scene.rest, r.scene.params);
    const Full after = full_build(r.scene, r.posed, r.scene.params);
    const std::vector<RefinementLevel> levels(4, r.scene.level);
    const std::vector<LevelBuildParams> params(4, r.scene.params);
    const std::vector<LevelLattice> lattices(4, before.lattice);
    const std::vector<LevelNormals> normals(3, before.normals);
    std::vector<GridPlacement> placements(4, r.scene.params.placement);
    LevelBuildContext context = r.context;
    // The context of r knows one placement, for level 0 alone; the workers need one for each level
    // they build.
    context.previous_placements = placements;
    const auto results = level_workers(levels, params, lattices, normals, context);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        expect_equal_levels(*result, after);
    }
}

// The moving part's old cells can't be found without the placement it had, so the call returns an
// error and no geometry.
TEST(LevelRebuild, OldBandWithoutAPreviousPlacementIsAnInvalidUnit) {
    Rebuild r(0.05f);
    r.context.previous_placements = {};
    const Full before = full_build(r.scene, r.scene.rest, r.scene.params);
    const Outcome out = rebuild(r, before.lattice, before.normals);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error(), VoxelError::from_mesh(MeshError::InvalidUnit));
}

TEST(SolidRowsOfCrossings, PairsTheJoinedSortedCrossingsOfEachShell) {
    struct Case {
        const char* what;
        std::vector<float> fixed;
        std::vector<std::uint32_t> fixed_shells;  // empty: one shell, 0
        std::vector<ShellCrossing> moving;
        std::vector<std::uint32_t> row;  // nx = 8
    };
    // Cell i has its centre at i + 0.5. For 1.2 and 3.5 the centres 1.5 and 2.5 lie inside and 3.5
    // is just excluded, giving cells 1 and 2. In the clamped case -3.0 to 0.6 leaves only cell 0,
    // and 7.2 to 12.0 only cell 7.
    const Case cases[] = {
        {"one pair: the cells whose centre lies in [c0, c1)", {1.2f, 3.5f}, {}, {}, {0, 1, 1, 0, 0, 0, 0, 0}},
        {"an odd last crossing is dropped", {1.2f, 3.7f, 5.1f}, {}, {}, {0, 1, 1, 1, 0, 0, 0, 0}},
        {"static and moving crossings of one shell join before pairing", {0.2f, 6.0f}, {}, {{0, 2.0f}, {0, 4.0f}},
         {1, 1, 0, 0, 1, 1, 0, 0}},
        {"shells that cut into each other do not cancel", {0.2f, 4.0f}, {}, {{1, 2.0f}, {1, 6.0f}},
         {1, 1, 1, 1, 1, 1, 0, 0}},
        {"tagged static shells pair on their own", {0.2f, 2.0f, 4.0f, 6.0f}, {0, 1, 0, 1}, {},
         {1, 1, 1, 1, 1, 1, 0, 0}},
        {"pairs reaching past the grid are clamped", {-3.0f, 0.6f, 7.2f, 12.0f}, {}, {}, {1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        ColumnCrossingTable table;
        table.offsets = {0, 0, c.fixed.size()};  // two rows, the crossings in the second
        table.values = c.fixed;
        table.shells = c.fixed_shells;
        RowCrossings moving;
        // Key 1 is the second row, the one that holds the fixed crossings. Without moving
        // crossings the row has no entry at all.
        if (!c.moving.empty()) moving[1] = c.moving;
        const auto mask = solid_rows_of_crossings(table, moving, {8, 2, 1});
        ASSERT_EQ(mask.size(), 16u) << c.what;
        // The first row has no crossings and must stay open, which shows that nothing spills over
        // from its neighbour.
        EXPECT_EQ(std::vector<std::uint32_t>(mask.begin(), mask.begin() + 8), std::vector<std::uint32_t>(8, 0)) << c.what;
        EXPECT_EQ(std::vector<std::uint32_t>(mask.begin() + 8, mask.end()), c.row) << c.what;
    }
}

}  // namespace
}  // namespace kestrum
