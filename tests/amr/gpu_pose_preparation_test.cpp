// The preparation of a run's GPU pose window on small models: its refusals in step order,
// the worker cap around it, the routes by moving-triangle count, the clustering and
// open-model lines, and the laid-out records of the finest level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "amr/gpu_pose_preparation.hpp"
#include "core/heavy_parts.hpp"
#include "core/model_closed_cache.hpp"
#include "core/par.hpp"
#include "core/shared_state.hpp"
#include "geometry/voxel/voxel.hpp"
#include "moving/vertex_clustering.hpp"
#include "moving/window_ahead.hpp"
#include "support/scoped_env.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// With the mesh centre (7, 3, 3) placed at kOrigin and one cell per model unit, the static box
// spans x 13.37 to 19.37 and the moving box x 23.37 to 27.37, both well inside the 40 x 32 x 32
// cells. The fractions keep the box faces off whole lattice coordinates. The border cases below
// shift one component of this origin.
constexpr std::array<std::uint32_t, 3> kDims{40, 32, 32};
constexpr std::array<double, 3> kOrigin{20.37, 16.29, 16.13};
constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const SweepBox kMovingBox{{10, 0, 0}, {14, 4, 4}};

// A static box [0, 6]^3 followed by the moving triangles (by default a box over kMovingBox),
// or, for the open model, the static box without one face.
std::vector<Triangle> two_boxes(bool open_static, const std::vector<Triangle>& moving) {
    // The static triangles must come first: the ranges written out in the tests take a closed
    // static box as triangles 0 to 11 and start the moving ones at 12. An open static box has
    // fewer triangles, which is why prepare() computes the default start from the sizes.
    std::vector<Triangle> t = open_static ? test::open_box_triangles({0, 0, 0}, {6, 6, 6})
                                          : test::box_triangles({0, 0, 0}, {6, 6, 6});
    t.insert(t.end(), moving.begin(), moving.end());
    return t;
}

std::vector<Triangle> moving_box() { return test::box_triangles({10, 0, 0}, {14, 4, 4}); }

// The defaults describe a model that the preparation accepts, so a test changes just the fields
// whose effect it checks. The product of unit and resolution is the number of cells per model
// unit; a test that changes the physical cell size must change both to keep the same lattice
// picture.
struct Model {
    std::array<double, 3> origin = kOrigin;
    double unit = 1.0;
    double resolution = 1.0;  // cells per metre (reference length 1 m)
    bool open_static = false;
    std::vector<Triangle> moving = moving_box();
    std::vector<AnimationEntry> ranges;  // default: the moving box as one range
    std::size_t parts = 1;
    bool floor = false;
    bool symmetry = false;
    std::size_t plinths = 0;
    std::vector<std::uint32_t> forbidden;
    SweepBox sweep = kMovingBox;
};

// The finest level of the model as the CPU voxeliser makes it, with records of the right
// length (each record's words hold its number, its fractions 0.25).
LevelGeometry level_of(const TriangleMesh& mesh, const GridPlacement& gp, const Model& s) {
    auto lattice = voxelize_into_lattice(mesh, {std::int32_t(kDims[0]), std::int32_t(kDims[1]), std::int32_t(kDims[2])},
                                         gp, s.symmetry, {}, kFillAutomatic);
    LevelGeometry level;
    if (!lattice) {  // a placement the voxeliser refuses; the preparation refuses it too
        // The mask still gets one value per cell, 40 * 32 * 32 = 40960, so the request keeps its
        // shape and the refusal comes from the preparation itself.
        level.mask.assign(std::size_t(kDims[0]) * kDims[1] * kDims[2], 0);
        return level;
    }
    level.mask = lattice->mask;
    std::uint32_t records = 0;
    // Values from 2 up name boundary record v - 2, so the record count is the highest value less
    // 1: a top value of 5 means records 0 to 3, four in all. A mask without such values gives no
    // records.
    for (std::uint32_t v : level.mask) records = std::max(records, v >= 2 ? v - 1 : 0);
    level.boundary_count = records;
    // The link and fraction arrays must grow with boundary_count: 7 words and 27 fractions for
    // each record, in record order.
    for (std::uint32_t r = 0; r < records; ++r) level.links.insert(level.links.end(), 7, r);
    level.link_fractions.assign(std::size_t(records) * 27, 0.25f);
    level.symmetry = s.symmetry ? 1 : 0;
    level.floor = s.floor ? 1 : 0;
    return level;
}

// The level and the sweep box stand beside the state because the preparation writes to them
// through the request. Tests read the renumbered mask, the record count and the replaced box here
// after the call.
struct Prepared {
    std::expected<GpuPoseState, std::string> state;
    LevelGeometry level;
    SweepBox sweep;
    TriangleMesh mesh;
};

class GpuPosePreparation : public ::testing::Test {
protected:
    void SetUp() override { reset_shared_state(); }
    void TearDown() override { reset_shared_state(); }

    // These settings outlive a single test, so they are reset on both sides of it. A heavy-part
    // flag or a pose list left behind would change the outcome of the next preparation.
    static void reset_shared_state() {
        set_heavy_parts_moving(false);
        set_animation_pose_lists(std::nullopt);
        set_animation_u32_list({});
        set_cached_model_closed(std::nullopt);
        set_cluster_moving_switch(false);
        set_par_worker_cap(0);
        take_window_ahead();
    }

    // Builds mesh, placement, level and request in that order, since each needs the one before,
    // then runs the preparation once. Shared settings and environment values must be set by the
    // test before this call.
    static Prepared prepare(const Model& s) {
        // The empty error only fills the slot until the preparation's result replaces it below.
        Prepared p{std::unexpected(std::string()), {}, s.sweep, test::mesh_of(two_boxes(s.open_static, s.moving))};
        const GridPlacement gp = test::identity_axes_placement(s.origin, s.unit, s.resolution);
        p.level = level_of(p.mesh, gp, s);
        // Counting back from the end works for either static box: 24 triangles less 12 moving ones
        // give 12 for the closed box, and the open box gives a lower start. The end of a range is
        // exclusive, so the default is {12, 24}.
        const std::uint64_t first_moving = p.mesh.triangles.size() - s.moving.size();
        const std::vector<AnimationEntry> ranges =
            s.ranges.empty() ? std::vector<AnimationEntry>{{first_moving, first_moving + s.moving.size()}} : s.ranges;
        MovingPart at_build;
        at_build.to_rest = kIdentity3x4;
        const std::vector<MovingPart> parts(s.parts, at_build);
        const std::vector<WheelPlinth> plinths(s.plinths, WheelPlinth{10, 0, 2, 3, 1});
        // The level and the sweep box are those of p, so what the preparation writes to them
        // reaches the caller. The ranges, parts and plinths are locals that live until the call
        // has returned. The last entry switches the contact flag on as soon as there is a plinth.
        const GpuPoseRequest request{p.mesh,  ranges, parts,        gp,       kDims,   p.level,
                                     s.forbidden, p.sweep, 0.766, 0, plinths, s.plinths != 0};
        p.state = prepare_gpu_pose(request);
        return p;
    }

    // Folds both outcomes into one text, so a table can compare a refusal's exact words and a
    // success in the same way.
    static std::string refusal(const Model& s) {
        const Prepared p = prepare(s);
        return p.state ? std::string("passes") : p.state.error();
    }
};

// The forbidden list of the level with one nonzero cell inside the default window.
std::vector<std::uint32_t> forbidden_window_cell(std::size_t keep) {
    // The marked cell (20, 15, 15) has the index 20 + 40 * (15 + 32 * 15) = 19820. It lies in the
    // gap between the boxes, about three cells below the moving box in x, so it is the window's
    // margin that meets it. A keep of 19820 cuts the list just before the cell; a huge keep is
    // limited to the full 40960 entries.
    std::vector<std::uint32_t> list(std::size_t(kDims[0]) * kDims[1] * kDims[2], 0);
    const std::size_t cell = 20 + kDims[0] * (15 + kDims[1] * std::size_t(15));
    list[cell] = 1;
    list.resize(std::min(keep, list.size()));
    return list;
}

// Each case starts from the accepted default model and changes what its name says. The exact text
// shows which check answered, so reordering the checks or rewording a message shows up here.
TEST_F(GpuPosePreparation, RefusesInStepOrder) {
    const std::vector<AnimationEntry> five{{12, 14}, {14, 16}, {16, 18}, {18, 20}, {20, 24}};
    const std::vector<AnimationEntry> four{{12, 15}, {15, 18}, {18, 21}, {21, 24}};
    struct Case {
        const char* name;
        Model setup;
        std::string expected;
    };
    std::vector<Case> cases;
    // The edit runs at once on a fresh default model and the result is copied into the case, so no
    // change leaks into the next case.
    const auto add = [&](const char* name, auto edit, std::string expected) {
        Model s;
        edit(s);
        cases.push_back({name, s, std::move(expected)});
    };
    add("five ranges, five parts", [&](Model& s) { s.ranges = five; s.parts = 5; },
        "GPU voxels: 5 moving parts, 5 ranges in 5 groups (at most 4)");
    // Four groups are within the limit of 4, but three parts cannot serve them, so the part count
    // is a condition of its own.
    add("four ranges, three parts", [&](Model& s) { s.ranges = four; s.parts = 3; },
        "GPU voxels: 3 moving parts, 4 ranges in 4 groups (at most 4)");
    // A unit of 0 also makes the placement unusable, yet the sweep text is expected, because that
    // check comes first.
    add("unit 0 before the placement check", [](Model& s) { s.unit = 0.0; }, "GPU voxels: sweep outside the level");
    add("nine plinths", [](Model& s) { s.plinths = 9; }, "GPU voxels: more than 8 wheel plinths");
    add("eight plinths", [](Model& s) { s.plinths = 8; }, "passes");
    add("forbidden cell in the window", [](Model& s) { s.forbidden = forbidden_window_cell(~std::size_t{0}); },
        "GPU voxels: a moving part comes too close to the edge of the finest level");
    // The list ends right before its nonzero cell and holds only zeros. A cell beyond the end of a
    // short list counts as not forbidden.
    add("forbidden cell past a short list", [](Model& s) {
            s.forbidden = forbidden_window_cell(20 + kDims[0] * (15 + kDims[1] * std::size_t(15)));
        }, "passes");
    const std::string domain = "GPU voxels: a moving part comes too close to the edge of the domain";
    // The moving box now spans y 5.29 to 9.29 and the window around it reaches y 0. That border is
    // allowed only with a floor, as z 0 is only with symmetry; neither flag opens the x borders or
    // the high ones.
    add("window at y 0 without floor", [](Model& s) { s.origin[1] -= 8; }, domain);
    add("window at y 0 with floor", [](Model& s) { s.origin[1] -= 8; s.floor = true; }, "passes");
    add("window at z 0 without symmetry", [](Model& s) { s.origin[2] -= 8; }, domain);
    add("window at z 0 with symmetry", [](Model& s) { s.origin[2] -= 8; s.symmetry = true; }, "passes");
    add("window at z 0 with floor only", [](Model& s) { s.origin[2] -= 8; s.floor = true; }, domain);
    add("window at x 0 with both flags", [](Model& s) { s.origin[0] -= 16; s.floor = s.symmetry = true; }, domain);
    add("window at the high x face", [](Model& s) { s.origin[0] += 6; s.floor = s.symmetry = true; }, domain);
    add("window at the high y face", [](Model& s) { s.origin[1] += 8; s.floor = true; }, domain);
    add("window one cell clear everywhere", [](Model&) {}, "passes");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_animation_u32_list({7, 7, 7, 7, 7, 7});  // another length than the ranges: groups 0, 1, 2, ...
        EXPECT_EQ(refusal(c.setup), c.expected);
        // The cap must be back at the fixture's 0 after a refusal as well as after a success, so
        // an early return may not leave it set.
        EXPECT_EQ(par_worker_cap(), 0u);
    }
}

// The range count, the part count and the unit are all unacceptable here, yet the heavy-part text
// comes out, so that check precedes the others. The second call shows that clearing the flag is
// enough to pass again.
TEST_F(GpuPosePreparation, HeavyPartRefusesWhateverElseHolds) {
    set_heavy_parts_moving(true);
    Model s;
    s.ranges = {{12, 14}, {14, 16}, {16, 18}, {18, 20}, {20, 24}};
    s.parts = 0;
    s.unit = 0.0;
    EXPECT_EQ(refusal(s), "GPU voxels: off while a heavy part moves");
    set_heavy_parts_moving(false);
    EXPECT_EQ(refusal(Model{}), "passes");
}

TEST_F(GpuPosePreparation, NoRangeRefuses) {
    Model s;
    s.moving.clear();
    s.ranges.clear();
    const TriangleMesh mesh = test::mesh_of(two_boxes(false, {}));
    LevelGeometry level = level_of(mesh, test::identity_axes_placement(kOrigin, 1.0, 1.0), s);
    SweepBox sweep = kMovingBox;
    // The request is built by hand because prepare() replaces an empty range list by one default
    // range; with no moving triangles that would be {12, 12}, which is still one range.
    const GpuPoseRequest request{mesh, {}, {}, test::identity_axes_placement(kOrigin, 1.0, 1.0), kDims, level,
                                 {}, sweep, 0.766, 0, {}, false};
    const auto state = prepare_gpu_pose(request);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), "GPU voxels: no light moving part");
}

TEST_F(GpuPosePreparation, PoseListsGiveRangesGroupsAndTheSweepBoxEvenOnARefusal) {
    const SweepBox lists_box{{9, -1, -1}, {15, 5, 5}};
    // The group count is the highest group number plus one, not the number of different groups:
    // {0, 4} gives 5, which is over the limit although only two groups are used. The two ranges
    // also take the place of the single one in the request.
    set_animation_pose_lists(AnimationPoseLists{{{12, 18}, {18, 24}}, {0, 4}, lists_box});
    Model s;
    s.parts = 4;
    // This box covers only a corner of the static box, so the checks on p.sweep can hold only if
    // the box of the lists was written over it.
    s.sweep = {{0, 0, 0}, {1, 1, 1}};
    const Prepared p = prepare(s);
    ASSERT_FALSE(p.state.has_value());
    EXPECT_EQ(p.state.error(), "GPU voxels: 4 moving parts, 2 ranges in 5 groups (at most 4)");
    EXPECT_EQ(p.sweep.min, lists_box.min);
    EXPECT_EQ(p.sweep.max, lists_box.max);

    set_animation_pose_lists(AnimationPoseLists{{{12, 18}, {18, 24}}, {1, 0}, lists_box});
    const Prepared passed = prepare(s);
    ASSERT_TRUE(passed.state.has_value()) << passed.state.error();
    EXPECT_EQ(passed.state->window.part_transforms.size(), 2u);  // two groups
}

TEST_F(GpuPosePreparation, PartGroupListOfOneEntryPerRangeIsUsed) {
    Model s;
    s.ranges = {{12, 18}, {18, 24}};
    s.parts = 3;
    // The list has as many entries as there are ranges, so it is taken as their groups. The
    // highest entry 2 makes three groups, and group 1 keeps its transform although no triangle
    // belongs to it.
    set_animation_u32_list({2, 0});
    const Prepared p = prepare(s);
    ASSERT_TRUE(p.state.has_value()) << p.state.error();
    EXPECT_EQ(p.state->window.part_transforms.size(), 3u);
    // The second range's triangles belong to group 0, the first's to group 2: w = part + 4 shell.
    const auto part_of = [&](std::size_t triangle) {
        // The window stores three vertices per moving triangle and counts from the first moving
        // one, so mesh triangle 12 is number 0 here. The remainder by 4 drops the shell: a w of 6
        // is part 2 of shell 1.
        return std::uint32_t(p.state->window.base_triangles[3 * triangle][3]) % 4;
    };
    EXPECT_EQ(part_of(0), 2u);
    EXPECT_EQ(part_of(11), 0u);
}

TEST_F(GpuPosePreparation, StateHoldsTheWindowMatricesAndRecordSlots) {
    testing::internal::CaptureStdout();
    const Prepared p = prepare(Model{});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.state.has_value()) << p.state.error();
    const GpuPoseState& st = *p.state;
    EXPECT_NE(out.find("GPU voxels: static lattice "), std::string::npos) << out;
    EXPECT_NE(out.find("GPU voxels: window prepared after "), std::string::npos) << out;

    // Model point (10, 0, 0) lies at lattice (10 - 7 + 20.37, 0 - 3 + 16.29, 0 - 3 + 16.13)
    // with the identity axes; the matrix gives it relative to the window's low corner.
    const auto& m = st.window.outer_matrix;
    const std::array<double, 3> lattice{23.37, 13.29, 13.13};
    // The matrix is stored row by row with the shift in the fourth column. The point's y and z are
    // 0, so the second and third columns add nothing and are left out.
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(m[4 * r] * 10 + m[4 * r + 3], lattice[r] - st.window.lo[r], 1e-9) << r;
    // Inner times outer must be the identity, so a point taken into the window and back returns to
    // its place; changing one matrix alone breaks this.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += st.window.inner_matrix[4 * r + k] * m[4 * k + c];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12);
        }
    EXPECT_EQ(st.window.part_transforms, (std::vector<std::array<double, 12>>{kIdentity3x4}));
    EXPECT_EQ(st.window.grid, kDims);
    EXPECT_EQ(st.mesh_min, p.mesh.min);
    EXPECT_EQ(st.mesh_max, p.mesh.max);
    EXPECT_DOUBLE_EQ(st.sharp_cosine, 0.766);
    EXPECT_EQ(st.window.fill, 0);  // a closed model
    EXPECT_EQ(st.window.tri, 0);

    // Boundary cells of the inner box name their fixed slot; the record count covers it.
    const std::array<std::uint32_t, 3> inner{st.window.win_hi[0] - st.window.win_lo[0],
                                             st.window.win_hi[1] - st.window.win_lo[1],
                                             st.window.win_hi[2] - st.window.win_lo[2]};
    // Every cell of the inner box has a slot of its own, boundary or not, so the record count is
    // the first slot plus the box volume and does not depend on where the moving part stands.
    EXPECT_EQ(p.level.boundary_count, st.window.slot_base + inner[0] * inner[1] * inner[2]);
    std::size_t inside_walls = 0;
    for (std::uint32_t z = 0; z < inner[2]; ++z)
        for (std::uint32_t y = 0; y < inner[1]; ++y)
            for (std::uint32_t x = 0; x < inner[0]; ++x) {
                // The inner box is given relative to the window and the window relative to the
                // grid, so both corners are added before the mask is read.
                const std::size_t gx = st.window.lo[0] + st.window.win_lo[0] + x;
                const std::size_t gy = st.window.lo[1] + st.window.win_lo[1] + y;
                const std::size_t gz = st.window.lo[2] + st.window.win_lo[2] + z;
                const std::uint32_t v = p.level.mask[gx + kDims[0] * (gy + kDims[1] * gz)];
                if (v < 2) continue;
                ++inside_walls;
                // Slots run with x fastest, and the mask holds the slot plus 2. Inner cell (1, 0,
                // 0) has slot slot_base + 1 and therefore the mask value slot_base + 3.
                EXPECT_EQ(v, st.window.slot_base + x + inner[0] * (y + inner[1] * z) + 2);
            }
    // Without this the loop would also pass on a window that holds no boundary cell at all.
    EXPECT_GT(inside_walls, 0u);
}

TEST_F(GpuPosePreparation, WorkerCapIsLiftedAfterSuccess) {
    const ScopedEnv free("KESTRUM_GV_FREE", "0");
    ASSERT_EQ(refusal(Model{}), "passes");
    EXPECT_EQ(par_worker_cap(), 0u);
}

TEST_F(GpuPosePreparation, ClusteringLineFromAFourMillimetreCell) {
    set_cluster_moving_switch(true);
    struct Case {
        double cell_mm;
        bool printed;
    };
    // The two cells lie on either side of the 4 mm limit. Unit times resolution stays at 1, so the
    // lattice picture is the default one and only the physical cell size differs.
    for (const Case c : {Case{4.0, true}, Case{3.9, false}}) {
        SCOPED_TRACE(c.cell_mm);
        Model s;
        s.unit = c.cell_mm / 1000.0;  // one model unit per cell
        s.resolution = 1000.0 / c.cell_mm;
        testing::internal::CaptureStdout();
        const Prepared p = prepare(s);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(p.state.has_value()) << p.state.error();
        // 0.5 mm in a 4 mm cell is 0.125 cell. The box corners lie 4 cells apart, far more than a
        // cluster, so all 12 triangles remain. The text stops before the measured time, which
        // varies.
        const std::string line = "GPU voxels: vertex clustering 0.50 mm (0.125 cell): 12 -> 12 moving triangles in ";
        EXPECT_EQ(out.find(line) != std::string::npos, c.printed) << out;
        // This catches a clustering line with other numbers, which the exact text above would miss
        // in the 3.9 mm case.
        EXPECT_EQ(out.find("vertex clustering") != std::string::npos, c.printed) << out;
    }
}

// A cached flag wins over the geometry in both directions, and without one the mesh decides. The
// open-model line and static_bits follow that answer; fill also needs moving parts that are open
// themselves, so an open static box alone leaves it at 0.
TEST_F(GpuPosePreparation, OpenModelLinesAndTheCachedClosedFlag) {
    struct Case {
        const char* name;
        bool open_static;
        bool open_moving;
        std::optional<bool> cached;
        const char* line;  // nullptr: no open-model line
        std::uint8_t fill;
    };
    const Case cases[] = {
        {"open static, closed moving", true, false, std::nullopt,
         "GPU voxels: open model, static solids from the CPU voxelizer in ", 0},
        {"open static and moving", true, true, std::nullopt,
         " ms; moving parts open: surface cells + outside fill\n", 1},
        {"cache says closed", true, true, true, nullptr, 0},
        {"cache says open", false, false, false, "GPU voxels: open model, static solids from the CPU voxelizer in ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_cached_model_closed(c.cached);
        Model s;
        s.open_static = c.open_static;
        if (c.open_moving) s.moving = test::open_box_triangles({10, 0, 0}, {14, 4, 4});
        testing::internal::CaptureStdout();
        const Prepared p = prepare(s);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(p.state.has_value()) << p.state.error();
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("open model"), std::string::npos) << out;
        }
        EXPECT_EQ(p.state->window.fill, c.fill);
        EXPECT_EQ(p.state->window.static_bits, c.line ? 1 : 0);
    }
}

// Here an open model reaches the count set by the environment value. Fill is then 1 whatever the
// moving parts are, whereas below the count closed moving parts give 0.
TEST_F(GpuPosePreparation, OpenModelAtTheTriangleThresholdRunsInTriMode) {
    const ScopedEnv threshold("KESTRUM_GV_TRI", "100");
    Model s;
    s.open_static = true;
    s.moving = test::sphere_triangles({12, 2, 2}, 2.0, 8, 16);  // closed, more than 100 triangles
    s.sweep = {{10, 0, 0}, {14, 4, 4}};
    ASSERT_GE(s.moving.size(), 100u);
    testing::internal::CaptureStdout();
    const Prepared p = prepare(s);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(p.state.has_value()) << p.state.error();
    EXPECT_NE(out.find("GPU voxels: tri mode (" + std::to_string(s.moving.size()) + " moving triangles)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(p.state->window.tri, 1);
    EXPECT_EQ(p.state->window.fill, 1);  // even with closed moving parts
}

// Twelve moving triangles are above the threshold of 1, but a closed model does not enter tri mode
// for that, and the count is too small for the CPU route.
TEST_F(GpuPosePreparation, ClosedModelBelowTheCpuRouteCountPassesAtAnyThreshold) {
    const ScopedEnv threshold("KESTRUM_GV_TRI", "1");
    const Prepared p = prepare(Model{});
    ASSERT_TRUE(p.state.has_value()) << p.state.error();
    EXPECT_EQ(p.state->window.tri, 0);
}

// 600,000 moving triangles before clustering in a closed model go the CPU route, whose
// refusal gives the clustered count; a threshold above the count lets them pass.
TEST_F(GpuPosePreparation, ClosedModelWithManyMovingTrianglesGoesTheCpuRoute) {
    set_cluster_moving_switch(true);
    Model s;
    s.unit = 0.004;  // one model unit per 4 mm cell: clusters of 0.125 cell
    s.resolution = 250.0;
    // The sphere has 2 * 1000 * (301 - 1) = 600,000 triangles; the assertion below pins this,
    // since the search text depends on the number.
    s.moving = test::sphere_triangles({12, 2, 2}, 2.0, 301, 1000);  // closed
    ASSERT_EQ(s.moving.size(), 600000u);

    testing::internal::CaptureStdout();
    const Prepared refused = prepare(s);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.state.has_value());
    const std::string from = "600000 -> ";
    const std::size_t at = out.find(from);
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts out the digits between the arrow and the next blank, so the refusal can be compared
    // with the count that the run itself printed.
    const std::string clustered = out.substr(at + from.size(), out.find(' ', at + from.size()) - at - from.size());
    EXPECT_LT(std::stoul(clustered), 600000u);
    EXPECT_EQ(refused.state.error(), "GPU voxels: " + clustered + " moving triangles in a closed model (CPU route)");

    // Set only now, so the first preparation ran without it. 700,000 lies above the unclustered
    // 600,000.
    const ScopedEnv threshold("KESTRUM_GV_TRI", "700000");
    testing::internal::CaptureStdout();
    const Prepared passed = prepare(s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(passed.state.has_value()) << passed.state.error();
    EXPECT_EQ(passed.state->window.tri, 0);
}

TEST_F(GpuPosePreparation, PlinthsAndTheirFlagReachTheWindow) {
    Model s;
    s.plinths = 2;
    const Prepared p = prepare(s);
    ASSERT_TRUE(p.state.has_value()) << p.state.error();
    // The flag in the request arrives as contact. The plinth's position is shifted by the origin
    // alone: 10 + 20.37 = 30.37 in x and 2 + 16.13 = 18.13 in z. The half chord is taken half a
    // cell off the centre: 3 * 3 - 0.5 * 0.5 = 8.75.
    EXPECT_EQ(p.state->window.contact, 1);
    ASSERT_EQ(p.state->window.plinths.size(), 2u);
    // x 10 m at 1 cell per metre from origin x 20.37; radius 3 cells: half chord sqrt(8.75).
    EXPECT_FLOAT_EQ(p.state->window.plinths[0][0], 30.37f);
    EXPECT_FLOAT_EQ(p.state->window.plinths[0][1], 18.13f);
    EXPECT_FLOAT_EQ(p.state->window.plinths[0][2], float(std::sqrt(8.75)));
}

}  // namespace
}  // namespace kestrum
