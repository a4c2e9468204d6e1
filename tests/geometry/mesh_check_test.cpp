/*
 * Runs whole models through prepare_model and checks three outcomes together: the text printed to
 * standard output, the returned note and asymmetry, and the triangle list, which is cleaned in
 * place. The helper check joins the first two in a Checked value, and the caller's own mesh shows
 * the third. Two further tests skip the printing path: one calls the canonical key set directly,
 * the other feeds edge_check_report with made-up results, including a failure that is hard to
 * provoke with a real model.
 */
#include "geometry/mesh/mesh_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

struct Checked {
    MeshCheckResult result;
    std::string console;
};

// The mesh is taken by non-const reference because duplicates are erased from it, so a test can
// inspect mesh.triangles after the call. Capture must start before prepare_model prints and end
// after it, or the text would be lost.
Checked check(TriangleMesh& mesh, std::string_view up = "+y", std::string_view front = "-x") {
    testing::internal::CaptureStdout();
    MeshCheckResult r = prepare_model(mesh, 1.0, up, front);
    return {r, testing::internal::GetCapturedStdout()};
}

// Starts the same cycle one vertex later, so the winding and the facing side stay as they were.
Triangle rotated(const Triangle& t) { return {{t.v[1], t.v[2], t.v[0]}}; }
// Swaps the last two vertices, which flips the winding: the same three corners seen from the other
// side.
Triangle reversed(const Triangle& t) { return {{t.v[0], t.v[2], t.v[1]}}; }

// A closed box has 12 triangles, and each edge belongs to exactly two of them. The pattern is
// anchored at both ends, so it also fixes the order of the lines and rejects any extra one, such
// as a warning. Times vary between runs and are matched as digits.
TEST(MeshCheck, ClosedCubePassesWithoutNote) {
    TriangleMesh cube = test::mesh_of(test::box_triangles({0, 0, 0}, {1, 1, 1}));
    const Checked c = check(cube);
    EXPECT_THAT(c.console, ContainsRegex("^Mesh check times: duplicates [0-9]+ ms, open edges [0-9]+ ms\n"
                                         "Mesh check: 0 duplicate triangles removed, 0 open edges, "
                                         "0 edges shared by 3\\+ faces\n"
                                         "Symmetry check: 0\\.0 % asymmetric \\([0-9]+ ms\\)\n$"));
    EXPECT_FALSE(c.result.note.has_value());
    ASSERT_TRUE(c.result.asymmetry.has_value());
    EXPECT_EQ(*c.result.asymmetry, 0.0);
    EXPECT_EQ(cube.triangles.size(), 12u);
}

// The copy of triangle 2 lands at index 5, after its original, so the later one has to go for the
// list to equal the original again. Were edges counted before the removal, the three edges of that
// triangle would have three faces each and show up as shared by 3+.
TEST(MeshCheck, CubeWithRotatedCopyLosesTheCopy) {
    auto tris = test::box_triangles({0, 0, 0}, {1, 2, 3});
    const auto original = tris;
    tris.insert(tris.begin() + 5, rotated(tris[2]));
    TriangleMesh mesh = test::mesh_of(tris);
    const Checked c = check(mesh, "+z", "-y");
    EXPECT_THAT(c.console, HasSubstr("Mesh check: 1 duplicate triangles removed, 0 open edges, "
                                     "0 edges shared by 3+ faces\n"));
    EXPECT_THAT(c.console, HasSubstr("Symmetry check: 0.0 % asymmetric"));
    EXPECT_FALSE(c.result.note.has_value());
    EXPECT_EQ(mesh.triangles, original);
}

// Each of the three edges has a single face, so all three count as open. The note repeats the
// printed warning without its prefix and line break.
TEST(MeshCheck, SingleTriangleIsReportedOpen) {
    TriangleMesh mesh = test::mesh_of({{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}}});
    const Checked c = check(mesh);
    EXPECT_THAT(c.console, HasSubstr("Mesh check: 0 duplicate triangles removed, 3 open edges, "
                                     "0 edges shared by 3+ faces\n"));
    EXPECT_THAT(c.console, HasSubstr("Mesh check: ⚠ Model not closed: forces may be off by 10-25 %\n"));
    EXPECT_EQ(c.result.note, "⚠ Model not closed: forces may be off by 10-25 %");
}

// Six triangles go in and two come out, the first a and the first b, in their input order.
// Comparing raw float bits would treat -0.0 and 0.0 as different and remove three instead of four.
TEST(MeshCheck, DuplicatesIgnoreVertexOrderAndZeroSign) {
    const Triangle a{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}};
    const Triangle b{{Vertex{2, 0, 0}, Vertex{3, 0, 0}, Vertex{2, 1, 0}}};
    Triangle signed_zero = a;
    signed_zero.v[0] = {-0.0f, 0.0f, -0.0f};
    TriangleMesh mesh = test::mesh_of({a, b, reversed(a), signed_zero, rotated(b), a});
    const Checked c = check(mesh);
    EXPECT_THAT(c.console, HasSubstr("Mesh check: 4 duplicate triangles removed"));
    EXPECT_EQ(mesh.triangles, (std::vector<Triangle>{a, b}));
}

// The first two cases fail on the axis text: an upper-case letter, then a missing sign. The third
// has valid axes but zero extent in every direction. The duplicate and edge checks need neither
// axes nor size, so their lines are still printed, while asymmetry stays empty rather than 0.
TEST(MeshCheck, InvalidAxesOrPointModelSkipTheSymmetryCheck) {
    struct Case {
        std::vector<Triangle> triangles;
        const char* up;
    };
    const Vertex p{1, 1, 1};
    for (const Case& k : {Case{test::box_triangles({0, 0, 0}, {1, 1, 1}), "+Z"},
                          Case{test::box_triangles({0, 0, 0}, {1, 1, 1}), "z"},
                          Case{{{{p, p, p}}}, "+y"}}) {
        TriangleMesh mesh = test::mesh_of(k.triangles);
        const Checked c = check(mesh, k.up, "-x");
        EXPECT_THAT(c.console, HasSubstr("Mesh check times:"));
        EXPECT_THAT(c.console, HasSubstr("Mesh check: 0 duplicate triangles removed"));
        EXPECT_THAT(c.console, Not(HasSubstr("Symmetry")));
        EXPECT_FALSE(c.result.asymmetry.has_value());
    }
}

TEST(MeshCheck, AsymmetricModelIsMeasured) {
    // Two cubes side by side across the flow, one of them taller.
    auto tris = test::box_triangles({0, 0, 0}, {1, 1, 1});
    // Across the flow the model spans z 0 to 3, so mirroring about z = 1.5 lays the low cube on
    // the lower half of the tall box. The part of the tall box from y 1 to 2 has no counterpart,
    // which keeps the value well away from both 0 and 1.
    const auto tall = test::box_triangles({0, 0, 2}, {1, 2, 3});
    tris.insert(tris.end(), tall.begin(), tall.end());
    TriangleMesh mesh = test::mesh_of(tris);
    const Checked c = check(mesh);
    ASSERT_TRUE(c.result.asymmetry.has_value());
    EXPECT_GT(*c.result.asymmetry, 0.3);
    EXPECT_LT(*c.result.asymmetry, 0.7);
    EXPECT_THAT(c.console, ContainsRegex("Symmetry check: [0-9]+\\.[0-9] % asymmetric"));
}

// The return value says whether the triangle was new. The last triangle differs from the first in
// one coordinate, 2 instead of 1, and must still count as new.
TEST(MeshCheck, CanonicalKeySetFindsTheSameDuplicates) {
    const Triangle a{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}};
    std::set<CanonicalTriangleKey> keys;
    EXPECT_TRUE(insert_canonical_triangle(keys, a));
    EXPECT_FALSE(insert_canonical_triangle(keys, rotated(a)));
    EXPECT_FALSE(insert_canonical_triangle(keys, reversed(a)));
    EXPECT_TRUE(insert_canonical_triangle(keys, {{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 2, 0}}}));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// A failed edge check leaves it unknown whether the model is closed, so it needs a note of its
// own. The removal count of 2 was known before the failure and is still reported.
TEST(MeshCheck, FailedEdgeCheckIsNotReportedAsClosed) {
    const EdgeCheckReport failed =
        edge_check_report(2, std::unexpected(VoxelError(VoxelErrorKind::AllocationFailed)));
    EXPECT_EQ(failed.line,
              "Mesh check: 2 duplicate triangles removed, edge check failed: could not allocate CPU voxelization "
              "storage\n");
    EXPECT_EQ(failed.note, "⚠ Could not check whether the model is closed: could not allocate CPU voxelization storage");
    const EdgeCheckReport closed = edge_check_report(0, EdgeAnalysis{6, 0, 0, true});
    EXPECT_FALSE(closed.note.has_value());
    // No open edges is not enough to count as closed: three edges with 3+ faces give the same
    // warning as a hole.
    const EdgeCheckReport overshared = edge_check_report(0, EdgeAnalysis{6, 0, 3, false});
    EXPECT_EQ(overshared.line, "Mesh check: 0 duplicate triangles removed, 0 open edges, 3 edges shared by 3+ faces\n");
    EXPECT_EQ(overshared.note, "⚠ Model not closed: forces may be off by 10-25 %");
}

}  // namespace
}  // namespace kestrum
