// The per-level tables of the Precise wall, face and bulk kernels, on hand-made levels whose
// lists and words are worked out by hand.
#include "precise/precise_wall_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "lbm/flow_handover.hpp"
#include "precise/precise_lr_tables.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "refine/tunnel_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr GridDims kDims{6, 5, 4};  // 120 cells; cell (x, y, z) is x + 6 y + 30 z

constexpr std::uint32_t cell(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + 6 * y + 30 * z; }

// A solid block of four cells, a solid cell on the x = 5 face, and three wall cells whose
// record numbers run against their cell order; the one at (3, 0, 1) lies on the y = 0 face.
struct HandLevel {
    LevelGeometry geometry;
    PreciseLevelInput input;
};

HandLevel hand_level() {
    HandLevel h;
    LevelGeometry& g = h.geometry;
    g.mask.assign(120, 0);
    for (std::uint32_t c : {cell(2, 2, 1), cell(3, 2, 1), cell(2, 2, 2), cell(3, 2, 2), cell(5, 3, 1)}) g.mask[c] = 1;
    g.mask[cell(4, 2, 1)] = 2;  // cell 46
    g.mask[cell(1, 2, 1)] = 3;  // cell 43
    g.mask[cell(3, 0, 1)] = 4;  // cell 33
    g.boundary_count = 3;
    for (std::uint32_t w = 0; w < 21; ++w) g.links.push_back(0x1000 + w);
    g.cell_normal.assign(120, {0u, 0u});
    g.cell_normal[cell(4, 2, 1)] = {0xa0, 0xb0};
    g.cell_normal[cell(1, 2, 1)] = {0xa1, 0xb1};
    g.cell_normal[cell(3, 0, 1)] = {0xa2, 0xb2};
    h.input.dims = kDims;
    return h;
}

PreciseRunDescription plain_run() {
    PreciseRunDescription run;
    run.tau = 0.6;
    run.lattice_inflow = 0.04f;
    run.coarse_cells_per_length = 16.0f;
    run.finest_cell_mm = 2.0;
    return run;
}

// Cells of the 6 x 5 x 4 level on a face, found from their coordinates.
bool is_face_cell(std::uint32_t i) {
    const std::uint32_t x = i % 6, y = (i / 6) % 5, z = i / 30;
    return x == 0 || x == 5 || y == 0 || y == 4 || z == 0 || z == 3;
}

Words slice(const Words& words, std::size_t from, std::size_t count) {
    if (from + count > words.size()) return {};
    return Words(words.begin() + static_cast<std::ptrdiff_t>(from),
                 words.begin() + static_cast<std::ptrdiff_t>(from + count));
}

class PreciseWallTablesTest : public ::testing::Test {
protected:
    ScopedEnv sort_{"KESTRUM_WALL_SORT", nullptr};
    ScopedEnv reference_{"KESTRUM_IMEM_VEL_G_REFMM", nullptr};
    ScopedEnv height_{"KESTRUM_IMEM_YS_MM", nullptr};
};

TEST_F(PreciseWallTablesTest, HandLevelListsAndLinksTable) {
    for (const char* sort : {static_cast<const char*>(nullptr), "0"}) {
        ScopedEnv setting("KESTRUM_WALL_SORT", sort);
        HandLevel h = hand_level();
        h.input.geometry = &h.geometry;
        const auto tables = build_precise_wall_tables(plain_run(), h.input, 0, 1, {});
        ASSERT_TRUE(tables) << tables.error();
        const Words& links = tables->links;

        // B = 21 link words, copied as they stand.
        EXPECT_EQ(tables->params.off2[3], 21u);
        EXPECT_EQ(slice(links, 0, 21), h.geometry.links);
        // The wall list by cell index, strictly ascending whatever the record numbers.
        EXPECT_EQ(links.at(21), 3u);
        EXPECT_EQ(slice(links, 22, 3), (Words{33, 43, 46}));
        EXPECT_EQ(tables->wall_count, 3u);

        // Fluid face cells in index order: the face cells less the solid (53) and the wall
        // cell (33) on faces; then the solid cells, the face one among them.
        Words faces;
        for (std::uint32_t i = 0; i < 120; ++i)
            if (is_face_cell(i) && i != 33 && i != 53) faces.push_back(i);
        ASSERT_EQ(faces.size(), 94u);
        const Words solids{44, 45, 53, 74, 75};
        EXPECT_EQ(links.at(25), 99u);
        EXPECT_EQ(slice(links, 26, 94), faces);
        EXPECT_EQ(slice(links, 120, 5), solids);
        EXPECT_EQ(tables->first_face_count, 99u);
        EXPECT_EQ(tables->face_count, 94u);

        // The marker, then exactly the fluid cells' bits: all but 33, 43-46, 53, 74, 75.
        EXPECT_EQ(links.at(21 + 3 + 99 + 2), 1u);
        const Words bitmap{0xffffffffu,
                           ~((1u << 1) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 21)),
                           ~((1u << 10) | (1u << 11)), 0x00ffffffu};
        EXPECT_EQ(slice(links, 126, 4), bitmap);
        EXPECT_EQ(links.size(), 130u);
    }
}

// The local layer in brick storage: the lists in physical indices (cells without storage
// dropped, the wall list sorted again), the bitmap over the mask in physical order, and the
// wall-list length on the console.
TEST_F(PreciseWallTablesTest, LocalLayerListsInPhysicalIndices) {
    HandLevel h = hand_level();
    h.input.geometry = &h.geometry;
    // Cell i at physical index 200 - i, except the wall cell 43 and the face cell 0 (no storage).
    Words phys(120);
    for (std::uint32_t i = 0; i < 120; ++i) phys[i] = 200 - i;
    phys[43] = kLrNoSlot;
    phys[0] = kLrNoSlot;
    Words slot_mask(256, kLrNoCellMask);
    for (std::uint32_t i = 0; i < 120; ++i) {
        if (phys[i] != kLrNoSlot) slot_mask[phys[i]] = h.geometry.mask[i];
    }
    const PreciseLocalLayer local{phys, slot_mask};
    testing::internal::CaptureStdout();
    const auto tables = build_precise_wall_tables(plain_run(), h.input, 0, 1, {}, {}, &local);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(printed, "wandcellen lokale laag: 2\n");
    const Words& links = tables->links;
    EXPECT_EQ(links.at(21), 2u);
    EXPECT_EQ(slice(links, 22, 2), (Words{200 - 46, 200 - 33}));  // ascending again
    // 93 face cells (cell 0 dropped) in their sweep order, then the five solid cells.
    EXPECT_EQ(links.at(24), 98u);
    EXPECT_EQ(links.at(25), 200u - 1);
    EXPECT_EQ(slice(links, 25 + 93, 5), (Words{200 - 44, 200 - 45, 200 - 53, 200 - 74, 200 - 75}));
    // The bitmap follows the physical mask: 256 entries, fluid only where a fluid cell sits.
    EXPECT_EQ(links.at(25 + 98), 1u);
    const Words bitmap = slice(links, 25 + 98 + 1, 8);
    ASSERT_EQ(bitmap.size(), 8u);
    EXPECT_EQ(links.size(), 25u + 98 + 1 + 8);
    const auto bit = [&](std::uint32_t k) { return (bitmap[k / 32] >> (k % 32)) & 1u; };
    EXPECT_EQ(bit(200 - 1), 1u);   // fluid cell 1
    EXPECT_EQ(bit(200 - 44), 0u);  // solid cell 44
    EXPECT_EQ(bit(200), 0u);       // cell 0 without storage: the no-cell value
    EXPECT_EQ(bit(10), 0u);        // no cell at all
}

TEST_F(PreciseWallTablesTest, WindowRunsAndTheOffsetsHandedToTheVoxeliser) {
    ScopedEnv list("KESTRUM_GV_LIST", nullptr);
    ScopedEnv nosort("KESTRUM_GV_NOSORT", nullptr);
    HandLevel h = hand_level();
    h.input.geometry = &h.geometry;
    // A window of the one cell 46: the walls outside it (33, 43) come first.
    const auto map = precise_window_map({{4, 2, 1}, {5, 3, 2}}, kDims);
    const auto tables = build_precise_wall_tables(plain_run(), h.input, 0, 1, {}, map);
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(slice(tables->links, 21, 4), (Words{3, 33, 43, 46}));
    EXPECT_EQ(tables->window_list_offset, 21u + 1 + 2);
    EXPECT_EQ(tables->bulk_bits_offset, 126u);
    // Without the window map the list is not in runs.
    const auto plain = build_precise_wall_tables(plain_run(), h.input, 0, 1, {});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->window_list_offset, 0u);
    EXPECT_EQ(plain->bulk_bits_offset, 126u);
}

TEST_F(PreciseWallTablesTest, LevelWithoutWallCells) {
    LevelGeometry g;
    g.mask.assign(120, 0);
    g.mask[cell(2, 2, 1)] = 1;
    g.cell_normal.assign(120, {0u, 0u});
    PreciseLevelInput input;
    input.dims = kDims;
    input.geometry = &g;
    const auto tables = build_precise_wall_tables(plain_run(), input, 0, 1, {});
    ASSERT_TRUE(tables) << tables.error();
    // No link words: B = 4 zero words, N_w = 0, then 96 face cells and one solid.
    EXPECT_EQ(tables->params.off2[3], 4u);
    EXPECT_EQ(slice(tables->links, 0, 6), (Words{0, 0, 0, 0, 0, 97}));
    EXPECT_EQ(tables->wall_count, 0u);
    EXPECT_EQ(tables->links.at(4 + 97 + 2), 1u);
    EXPECT_EQ(tables->first_face_count, 97u);
    EXPECT_EQ(tables->face_count, 96u);
}

TEST_F(PreciseWallTablesTest, FaceCountsAreAtLeastOne) {
    // A 3 x 3 x 3 level, solid everywhere but its one inner cell: no fluid face cell.
    LevelGeometry g;
    g.mask.assign(27, 1);
    g.mask[13] = 0;
    g.cell_normal.assign(27, {0u, 0u});
    PreciseLevelInput input;
    input.dims = {3, 3, 3};
    input.geometry = &g;
    const auto tables = build_precise_wall_tables(plain_run(), input, 0, 1, {});
    ASSERT_TRUE(tables) << tables.error();
    EXPECT_EQ(tables->first_face_count, 26u);
    EXPECT_EQ(tables->face_count, 1u);
    EXPECT_EQ(tables->links.at(4 + 1 + 26 + 1), 1u);
    EXPECT_EQ(tables->links.at(4 + 1 + 26 + 2), 1u << 13);
}

TEST_F(PreciseWallTablesTest, GeometryThatDoesNotMatchThePlanIsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(HandLevel&);
    };
    const Case cases[] = {
        {"mask one word short", [](HandLevel& h) { h.geometry.mask.pop_back(); }},
        {"mask one word long", [](HandLevel& h) { h.geometry.mask.push_back(0); }},
        {"plan of other dimensions", [](HandLevel& h) { h.input.dims = {6, 5, 5}; }},
        {"wall cell past the records", [](HandLevel& h) { h.geometry.mask[0] = 5; }},
        {"link records short", [](HandLevel& h) { h.geometry.links.resize(20); }},
        {"normal pairs short", [](HandLevel& h) { h.geometry.cell_normal.pop_back(); }},
        {"no geometry", [](HandLevel& h) { h.input.geometry = nullptr; }},
    };
    for (const Case& c : cases) {
        HandLevel h = hand_level();
        h.input.geometry = &h.geometry;
        c.spoil(h);
        const auto tables = build_precise_wall_tables(plain_run(), h.input, 0, 1, {});
        ASSERT_FALSE(tables) << c.what;
        EXPECT_EQ(tables.error(), "Precise base: level geometry does not match the plan") << c.what;
    }
}

TEST_F(PreciseWallTablesTest, WallModelFailureComesBack) {
    ScopedEnv height("KESTRUM_IMEM_YS_MM", "2");
    PreciseRunDescription run = plain_run();
    run.wheels.assign(8, PreciseWheelRecord{{5, 1, 2}, {0, 0, 1}, 1.0, 0.5});
    HandLevel h = hand_level();
    h.input.geometry = &h.geometry;
    const auto tables = build_precise_wall_tables(run, h.input, 0, 1, {});
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error(), "IMEM_YS_MM: hoogstens 7 wielen (wh[16] is bezet)");
}

TEST(PreciseDeadNeighbours, UpstreamSolidCellsInsideTheLevel) {
    // 4 x 4 x 4 fluid with one or two wall cells; bit q when c - e_q is solid.
    const GridDims dims{4, 4, 4};
    const auto at = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x + 4 * (y + 4 * z); };
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;  // (index, mask value)
        Words expected;
    };
    const Case cases[] = {
        {"solids at c + (-1, 0, 0) and c + (1, 1, 0)",
         {{at(1, 1, 1), 2}, {at(0, 1, 1), 1}, {at(2, 2, 1), 1}},
         {(1u << 1) | (1u << 8), 0, 0, 0}},
        // (3, 0, 1) is the cell one index before c: no neighbour, though a wrapped index
        // would reach it.
        {"c + (-1, 0, 0) outside the level",
         {{at(0, 1, 1), 2}, {at(1, 2, 1), 1}, {at(3, 0, 1), 1}},
         {1u << 8, 0, 0, 0}},
        // Record 1 at (1, 1, 1) sees the solid at c - e_6; record 0 at (0, 1, 1) sees it at
        // c - e_12; neither counts the other wall cell.
        {"a wall neighbour is not solid",
         {{at(1, 1, 1), 3}, {at(0, 1, 1), 2}, {at(1, 1, 2), 1}},
         {1u << 12, 1u << 6, 0, 0}},
        {"a corner neighbour", {{at(2, 2, 2), 2}, {at(3, 3, 3), 1}}, {1u << 20, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Words mask(64, 0);
        std::uint32_t walls = 0;
        for (const auto& [index, value] : c.cells) {
            mask[index] = value;
            if (value >= 2) ++walls;
        }
        EXPECT_EQ(precise_dead_neighbour_words(mask, dims, walls), c.expected) << c.what;
    }
}

TEST(PreciseDeadNeighbours, ManyWallCellsGetOneWordEach) {
    // A row of six wall cells over a solid floor row: each sees the solids at c + (-1..1, -1, 0).
    const GridDims dims{6, 3, 3};
    Words mask(54, 0);
    for (std::uint32_t x = 0; x < 6; ++x) {
        mask[x + 6 * (0 + 3 * 1)] = 1;
        mask[x + 6 * (1 + 3 * 1)] = 2 + x;
    }
    const Words words = precise_dead_neighbour_words(mask, dims, 6);
    ASSERT_EQ(words.size(), 6u);
    // c - e_q below c: e_3 = (0, 1, 0), e_7 = (1, 1, 0), e_10 = (-1, 1, 0).
    const std::uint32_t middle = (1u << 3) | (1u << 7) | (1u << 10);
    EXPECT_EQ(words, (Words{(1u << 3) | (1u << 10), middle, middle, middle, middle, (1u << 3) | (1u << 7)}));
}

TEST(PreciseCompactMask, SixteenBitEntriesUpTo65535) {
    struct Case {
        Words mask;
        Words expected;
    };
    const Case cases[] = {
        {{0, 65535, 1}, {0x4d313600u, 3, 0xffff0000u, 1}},
        {{7, 2, 1, 0}, {0x4d313600u, 4, 0x00020007u, 0x00000001u}},
        {{0, 65536, 1}, {0x4d333200u, 3, 0, 65536, 1}},
        {{}, {0x4d313600u, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(precise_compact_mask(c.mask), c.expected);
    // The handed-over flow reads both forms back to the same solid cells.
    const Words wide{1, 0, 70000, 1, 0};
    const Words packed = precise_compact_mask(wide);
    std::vector<std::byte> bytes(packed.size() * 4);
    std::memcpy(bytes.data(), packed.data(), bytes.size());
    EXPECT_EQ(solid_flags_of_mask(bytes, 5), (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
}

TEST(PreciseCompactMask, AWindowWhoseSlotsPass65535TakesTheWideForm) {
    const Words mask{0, 2, 1, 3};
    // Slot base 65,000 and 1,000 window cells: the voxeliser may write up to 66,001.
    EXPECT_EQ(precise_compact_mask(mask, 65'000 + 1'000 + 1), (Words{0x4d333200u, 4, 0, 2, 1, 3}));
    EXPECT_EQ(precise_compact_mask(mask, 65'535), (Words{0x4d313600u, 4, 0x00020000u, 0x00030001u}));
}

// A 5 × 4 × 3 level (cell x + 5 y + 20 z) with the window x 1..3, y 1..2, z 0..1; walls at
// 0 and 59 outside it, 11 (on the z = 0 face) and 27 inside; solid cells 8 (face) and 32 inside,
// 30 and 47 (both on faces) outside.
struct WindowLevel {
    GridDims dims{5, 4, 3};
    Words mask;
    std::vector<std::uint8_t> map;
    WindowLevel() : mask(60, 0u) {
        mask[0] = 2;
        mask[59] = 3;
        mask[27] = 4;
        mask[11] = 5;
        for (const std::uint32_t solid : {8u, 32u, 30u, 47u}) mask[solid] = 1;
        map = precise_window_map({{1, 1, 0}, {4, 3, 2}}, dims);
    }
};

bool listed(const Words& list, std::uint32_t cell) { return std::find(list.begin(), list.end(), cell) != list.end(); }

TEST(PreciseWindowLists, WindowMapCoversTheBoxOnly) {
    const WindowLevel level;
    Words inside;
    for (std::uint32_t i = 0; i < level.map.size(); ++i)
        if (level.map[i]) inside.push_back(i);
    EXPECT_EQ(inside, (Words{6, 7, 8, 11, 12, 13, 26, 27, 28, 31, 32, 33}));
    const auto empty = precise_window_map({{1, 1, 2}, {4, 3, 2}}, level.dims);
    EXPECT_EQ(std::count(empty.begin(), empty.end(), 1), 0);
    EXPECT_EQ(empty.size(), 60u);
}

TEST(PreciseWindowLists, WallListByRule) {
    const WindowLevel level;
    struct Case {
        const char* name;
        PreciseWindowListRule rule;
        Words wall;
        std::optional<std::uint32_t> first_run;
    };
    const Case cases[] = {
        {"three runs", PreciseWindowListRule::Runs, {0, 59, 11, 27, 6, 7, 8, 12, 13, 26, 28, 31, 32, 33}, 2},
        {"one pass", PreciseWindowListRule::AllWindowCells, {0, 6, 7, 8, 11, 12, 13, 26, 27, 28, 31, 32, 33, 59}, {}},
        {"air", PreciseWindowListRule::FluidWindowCells, {0, 6, 7, 11, 12, 13, 26, 27, 28, 31, 33, 59}, {}},
        {"solid", PreciseWindowListRule::SolidWindowCells, {0, 8, 11, 27, 32, 59}, {}},
    };
    for (const Case& c : cases) {
        const PreciseWindowLists got = precise_window_cell_lists(level.mask, level.dims, level.map, c.rule);
        EXPECT_EQ(got.lists.wall, c.wall) << c.name;
        EXPECT_EQ(got.first_run, c.first_run) << c.name;
        // Whatever the rule: every window cell on a face is a face cell, solid or not; solid
        // cells outside the window only in the solid list, on a face or not.
        EXPECT_EQ(got.lists.solid, (Words{30, 47})) << c.name;
        for (const std::uint32_t face : {6u, 7u, 8u, 11u, 12u, 13u}) EXPECT_TRUE(listed(got.lists.face, face)) << c.name << " " << face;
        for (const std::uint32_t not_face : {0u, 30u, 47u, 32u, 27u}) EXPECT_FALSE(listed(got.lists.face, not_face)) << c.name << " " << not_face;
    }
}

TEST(PreciseWindowLists, RuleFromTheSwitches) {
    struct Case {
        const char* list;
        const char* nosort;
        PreciseWindowListRule rule;
    };
    const Case cases[] = {
        {nullptr, nullptr, PreciseWindowListRule::Runs},
        {"", nullptr, PreciseWindowListRule::Runs},
        {nullptr, "1", PreciseWindowListRule::AllWindowCells},
        {"", "", PreciseWindowListRule::AllWindowCells},
        {"air", nullptr, PreciseWindowListRule::FluidWindowCells},
        {"solid", "1", PreciseWindowListRule::SolidWindowCells},
        {"all", nullptr, PreciseWindowListRule::AllWindowCells},
    };
    for (const Case& c : cases) {
        ScopedEnv list("KESTRUM_GV_LIST", c.list);
        ScopedEnv nosort("KESTRUM_GV_NOSORT", c.nosort);
        EXPECT_EQ(precise_window_list_rule(), c.rule) << (c.list ? c.list : "unset") << " / " << (c.nosort ? c.nosort : "unset");
    }
}

TEST(PreciseWallNormals, OneWordPerWallCellByRecordNumber) {
    HandLevel h = hand_level();
    EXPECT_EQ(precise_wall_normal_words(h.geometry, false), (Words{0xa0, 0xa1, 0xa2, 0}));
    EXPECT_EQ(precise_wall_normal_words(h.geometry, true), (Words{0xa0, 0xb0, 0xa1, 0xb1, 0xa2, 0xb2}));
    LevelGeometry empty;
    empty.mask.assign(8, 0);
    empty.cell_normal.assign(8, {0u, 0u});
    EXPECT_EQ(precise_wall_normal_words(empty, true), (Words{0, 0, 0, 0}));
}

// A cube in a tunnel, voxelised with the sharp-edge treatment and two normal words per
// wall cell: both words of every wall cell reach the table.
class PreciseTwoWordNormals : public ::testing::Test {
protected:
    void SetUp() override { test::reset_precise_tuning(); }
    void TearDown() override { test::reset_precise_tuning(); }
};

TEST_F(PreciseTwoWordNormals, LayoutFromAGeometryBuiltWithTheSwitch) {
    precise_tuning().knob_two.store(1);
    ASSERT_TRUE(precise_two_normal_words());
    // A cosine of its own, so that no normals of another test are reused.
    const double cosine = std::cos(57.0 * std::numbers::pi / 180.0);
    set_precise_sharp_cosine(cosine);
    TunnelSpec tunnel = sample_tunnel();
    tunnel.reference_length = 0.24;
    tunnel.model_extents = {0.24, 0.24, 0.24};
    tunnel.smallest_cell_mm = 20.0;
    tunnel.levels = 1;
    RefinementOptions options;
    const auto plan = plan_refinement(tunnel, options, SolverMode::Fast);
    ASSERT_TRUE(plan.has_value());
    const TriangleMesh mesh = test::mesh_of(test::box_triangles({-0.12f, -0.12f, -0.12f}, {0.12f, 0.12f, 0.12f}));
    const auto levels =
        build_refinement_geometry(mesh, *plan, ModelAxes{}, false, FloorKind::none, WheelSet{}, cosine);
    ASSERT_TRUE(levels.has_value());
    const LevelGeometry& g = levels->back();
    ASSERT_GT(g.boundary_count, 0u);

    const Words words = precise_wall_normal_words(g, true);
    ASSERT_EQ(words.size(), std::max<std::size_t>(2 * std::size_t{g.boundary_count}, 4));
    std::size_t second_words = 0;
    for (std::size_t k = 0; k < g.mask.size(); ++k) {
        const std::uint32_t m = g.mask[k];
        if (m < 2) continue;
        EXPECT_EQ(words[2 * (m - 2)], g.cell_normal[k].first) << k;
        EXPECT_EQ(words[2 * (m - 2) + 1], g.cell_normal[k].second) << k;
        if (g.cell_normal[k].second != 0) ++second_words;
    }
    // The cube's edges are sharp: their cells carry an edge direction in the second word.
    EXPECT_GT(second_words, 0u);
}

}  // namespace
}  // namespace kestrum
