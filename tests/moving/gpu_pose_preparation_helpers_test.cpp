// The pure pieces of the GPU pose preparation: plinth records, triangle selection, the
// worker cap, the routes by moving-triangle count, the domain and level edges, and the
// model-to-window matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "moving/gpu_pose.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// The first vertex's x carries the number, so a selection can be checked by which triangles it
// took and in what order.
Triangle numbered(float n) { return Triangle{{Vertex{n, 0, 0}, Vertex{n, 1, 0}, Vertex{n, 0, 1}}}; }

// Fills the triangle list alone; the mesh bounds are not computed here.
TriangleMesh numbered_mesh(int count) {
    TriangleMesh mesh;
    for (int i = 0; i < count; ++i) mesh.triangles.push_back(numbered(float(i)));
    return mesh;
}

std::vector<float> numbers_of(const std::vector<Triangle>& triangles) {
    std::vector<float> out;
    for (const Triangle& t : triangles) out.push_back(t.v[0][0]);
    return out;
}

TEST(GpuPoseHelpers, PlinthRecordsInCells) {
    // 25 cells per metre: radius 0.12 m is 3 cells, 0.08 m is 2 cells.
    const std::vector<WheelPlinth> plinths{{0.2, 0.0, -0.4, 0.12, 0.1}, {1.0, 5.0, 0.0, 0.08, 0.02}};
    // The checked values of a record are x, z, the radius and the plinth's fifth field, in cells:
    // 0.1 x 25 = 2.5 for the last. The origin shifts x and z but not the two lengths.
    const auto records = plinth_gpu_records(plinths, 25.0, {10.0, 20.0, 30.0});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FLOAT_EQ(records[0][0], 15.0f);  // 0.2 x 25 + 10
    EXPECT_FLOAT_EQ(records[0][1], 20.0f);  // -0.4 x 25 + 30
    EXPECT_FLOAT_EQ(records[0][2], float(std::sqrt(8.75)));  // sqrt(9 - 0.5^2), about 2.958
    EXPECT_FLOAT_EQ(records[0][3], 2.5f);
    EXPECT_FLOAT_EQ(records[1][0], 35.0f);
    EXPECT_FLOAT_EQ(records[1][2], 2.0f);  // below 2.5 cells: the radius
    EXPECT_FLOAT_EQ(records[1][3], 0.5f);
}

TEST(GpuPoseHelpers, RangeAndUnmarkedTriangles) {
    const TriangleMesh mesh = numbered_mesh(6);
    // Ranges are half-open and taken in the order given, without removing duplicates: {4, 6} gives
    // 4 and 5, {3, 3} gives nothing, and {5, 9} is cut at the mesh's end and gives 5 a second
    // time.
    EXPECT_EQ(numbers_of(collect_range_triangles(mesh, std::vector<AnimationEntry>{{4, 6}, {1, 2}, {3, 3}, {5, 9}})),
              (std::vector<float>{4, 5, 1, 5}));
    // Triangles 4 and 5 have no flag and are left out, so a missing flag counts as marked.
    const std::vector<std::uint8_t> flags{1, 0, 0, 1};  // shorter than the mesh
    EXPECT_EQ(numbers_of(collect_unmarked_triangles(mesh, flags)), (std::vector<float>{1, 2}));
    // The two zero flags past the sixth triangle select nothing.
    const std::vector<std::uint8_t> long_flags{0, 1, 1, 1, 1, 1, 0, 0};
    EXPECT_EQ(numbers_of(collect_unmarked_triangles(mesh, long_flags)), (std::vector<float>{0}));
}

TEST(GpuPoseHelpers, PartTransformsOfTheFirstParts) {
    std::vector<MovingPart> parts(3);
    // Element 3 is the x shift of the 3 x 4 transform; here it serves as a tag that tells the
    // parts apart.
    for (std::size_t k = 0; k < parts.size(); ++k) parts[k].to_rest[3] = double(k + 1);
    const auto two = copy_part_transforms(parts, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1][3], 2.0);
    // A count above the number of parts is cut to the parts there are.
    EXPECT_EQ(copy_part_transforms(parts, 5).size(), 3u);
}

TEST(GpuPoseHelpers, WorkerCapFromTheFreeProcessors) {
    struct Case {
        std::optional<std::string> free;
        std::uint64_t processors;
        std::uint64_t cap;
    };
    // The cap is processors minus free, held at 1 or more. Unset or unreadable text, including
    // "-1" and the trailing space in "3 ", counts as 2 free, so 8 processors give 6. The
    // subtraction must not wrap: 9 free of 8, or the largest 64-bit value, still gives 1.
    const Case cases[] = {
        {"0", 8, 8},           {"8", 8, 1},          {"9", 8, 1},        {"+1", 8, 7}, {"-1", 8, 6},
        {std::nullopt, 8, 6},  {"two", 8, 6},        {"", 8, 6},         {"3 ", 8, 6}, {"0", 0, 1},
        {std::nullopt, 1, 1},  {"18446744073709551615", 8, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpu_pose_worker_cap(c.free, c.processors), c.cap) << c.free.value_or("(unset)") << " " << c.processors;
}

TEST(GpuPoseHelpers, RouteByMovingTriangleCount) {
    struct Case {
        bool closed;
        std::uint64_t triangles;
        std::uint64_t threshold;
        MovingTriangleRoute route;
    };
    // An open mesh takes TriMode once its count reaches the threshold, equality included. A closed
    // mesh goes to the CPU only from 500000 triangles on, and a higher threshold still holds it
    // back: 600000 under a threshold of 700000 stays with Bricks.
    const Case cases[] = {
        {true, 600000, 200000, MovingTriangleRoute::Cpu},
        {true, 600000, 700000, MovingTriangleRoute::Bricks},
        {true, 499999, 100, MovingTriangleRoute::Bricks},
        {true, 500000, 100, MovingTriangleRoute::Cpu},
        {false, 250000, 200000, MovingTriangleRoute::TriMode},
        {false, 199999, 200000, MovingTriangleRoute::Bricks},
        {false, 100, 100, MovingTriangleRoute::TriMode},
        {false, 600000, 700000, MovingTriangleRoute::Bricks},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moving_triangle_route(c.closed, c.triangles, c.threshold), c.route)
            << c.closed << " " << c.triangles << " " << c.threshold;
}

TEST(GpuPoseHelpers, TriangleThresholdFromTheEnvironment) {
    struct Case {
        const char* value;
        std::uint64_t threshold;
    };
    // A leading plus is accepted, while a negative number or plain text falls back to the same
    // 200000 as an unset variable.
    for (const Case c : {Case{nullptr, 200000}, Case{"700000", 700000}, Case{"+100", 100}, Case{"-5", 200000},
                         Case{"lots", 200000}}) {
        const ScopedEnv env("KESTRUM_GV_TRI", c.value);
        EXPECT_EQ(gpu_voxel_triangle_threshold(), c.threshold) << (c.value ? c.value : "(unset)");
    }
}

TEST(GpuPoseHelpers, DomainEdge) {
    const std::array<std::uint32_t, 3> dims{20, 20, 20};
    struct Case {
        const char* name;
        std::array<std::int32_t, 3> lo;
        std::array<std::uint32_t, 3> size;
        bool floor, symmetry, clear;
    };
    // Lower corners must be at least 1 and lo + size at most dims - 1: 1 + 18 = 19 passes, 1 + 19
    // = 20 does not. The floor flag excuses y = 0 and symmetry excuses z = 0; neither relaxes the
    // high side.
    const Case cases[] = {
        {"one cell clear", {1, 1, 1}, {18, 18, 18}, false, false, true},
        {"y 0 without floor", {1, 0, 1}, {5, 5, 5}, false, true, false},
        {"y 0 with floor", {1, 0, 1}, {5, 5, 5}, true, false, true},
        {"z 0 without symmetry", {1, 1, 0}, {5, 5, 5}, true, false, false},
        {"z 0 with symmetry", {1, 1, 0}, {5, 5, 5}, false, true, true},
        {"x 0", {0, 1, 1}, {5, 5, 5}, true, true, false},
        {"high x", {1, 1, 1}, {19, 5, 5}, true, true, false},
        {"high y", {1, 1, 1}, {5, 19, 5}, true, true, false},
        {"high z", {1, 1, 1}, {5, 5, 19}, true, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_clear_of_domain_edge(c.lo, c.size, dims, c.floor, c.symmetry), c.clear) << c.name;
}

TEST(GpuPoseHelpers, ForbiddenCellsInsideTheBoxOnly) {
    const std::array<std::uint32_t, 3> dims{4, 4, 4};
    std::vector<std::uint32_t> list(64, 0);
    // Cells are stored with x fastest, then y, then z, which puts this one at index 57.
    const std::size_t inside = 1 + 4 * (2 + 4 * 3);  // (1, 2, 3)
    list[inside] = 7;
    EXPECT_TRUE(window_reaches_forbidden_cell(list, {1, 2, 3}, {1, 1, 1}, dims));
    // This box starts at x = 2, right beside the marked cell at x = 1.
    EXPECT_FALSE(window_reaches_forbidden_cell(list, {2, 2, 3}, {2, 2, 1}, dims));
    EXPECT_FALSE(window_reaches_forbidden_cell(list, {0, 0, 0}, {4, 4, 0}, dims));  // empty box
    // The list now ends at index 56, so the box over the whole grid asks for cells the list does
    // not hold; those count as not forbidden.
    list.resize(inside);  // the marked cell lies past a short list
    EXPECT_FALSE(window_reaches_forbidden_cell(list, {0, 0, 0}, {4, 4, 4}, dims));
}

TEST(GpuPoseHelpers, ModelToWindowMatrixByHand) {
    // Axes: tunnel x = -model y, tunnel y = model z, tunnel z = model x; 2 mm per unit, 250 cells per metre.
    PlacementTransform t;
    t.centre = {1.0, 2.0, 3.0};
    t.unit_scale = 0.002;
    t.cells_per_metre = 250.0;
    t.origin = {40.5, 30.25, 20.0};
    t.axes = {{{0, -1, 0}, {0, 0, 1}, {1, 0, 0}}};
    // The shift of a row is origin - window corner - k x (axis . centre). Row 1 gives 30.25 - 5 -
    // 0.5 x 3 = 23.75 and row 2 gives 20 - 2 - 0.5 x 1 = 17.5.
    const PoseMatrix m = model_to_window_matrix(t, {10, 5, 2});
    // k = 0.5; row 0: -0.5 y + 40.5 - 10 + 0.5 x 2.
    const PoseMatrix expected{0, -0.5, 0, 31.5, 0, 0, 0.5, 23.75, 0.5, 0, 0, 17.5, 0, 0, 0, 1};
    for (std::size_t i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i]) << i;
}

}  // namespace
}  // namespace kestrum
