#include "refine/refinement_geometry.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkBytes, DecodeToTheMiddleOfTheirQuantum) {
    EXPECT_EQ(link_fraction_of_byte(255), 0.998046875f);
    EXPECT_EQ(link_fraction_of_byte(0), 0.001953125f);
    EXPECT_NEAR(link_fraction_of_byte(127), 0.5f, 0.002f);
    EXPECT_NEAR(link_fraction_of_byte(128), 0.5f, 0.002f);
}

TEST(LinkBytes, ReadLeastSignificantByteFirst) {
    std::vector<std::uint32_t> links(14, 0);
    links[7 + 0] = 0x04030201u;
    links[7 + 6] = 0xff1b1a19u;  // byte 27 is not a direction
    EXPECT_EQ(link_byte(links, 1, 0), 0x01);
    EXPECT_EQ(link_byte(links, 1, 3), 0x04);
    EXPECT_EQ(link_byte(links, 1, 24), 0x19);
    EXPECT_EQ(link_byte(links, 1, 26), 0x1b);
}

TEST(CellLinkFractions, BoundaryCellsReadTheirRecordOthersGetOneHalf) {
    LevelGeometry geometry;
    geometry.mask = {0, 1, 3, 2};
    geometry.link_fractions.resize(54);
    for (std::size_t i = 0; i < 54; ++i) geometry.link_fractions[i] = static_cast<float>(i);
    for (std::size_t cell : {0u, 1u}) {
        for (float f : cell_link_fractions(geometry, cell)) EXPECT_EQ(f, 0.5f);
    }
    const auto second = cell_link_fractions(geometry, 2);
    EXPECT_EQ(second[0], 27.0f);
    EXPECT_EQ(second[26], 53.0f);
    EXPECT_EQ(cell_link_fractions(geometry, 3)[5], 5.0f);
}

TriangleMesh mesh_of(std::vector<Triangle> triangles) { return make_triangle_mesh(std::move(triangles)); }

Triangle box_triangle(float lo, float hi) {
    return Triangle{{{{lo, lo, lo}, {hi, lo, lo}, {lo, hi, hi}}}};
}

TEST(TrianglesInBox, ClosedOverlapInIndexOrder) {
    const float nan = std::nanf("");
    const TriangleMesh mesh = mesh_of({
        box_triangle(0.0f, 1.0f),    // touches the box's lower face exactly
        box_triangle(-2.0f, 0.99f),  // just below it
        box_triangle(1.5f, 2.5f),    // inside
        Triangle{{{{nan, 1.5f, 1.5f}, {5.0f, 1.5f, 1.5f}, {5.0f, 2.0f, 2.0f}}}},  // NaN left out: x spans 5..5
        Triangle{{{{nan, 1.5f, 1.5f}, {1.5f, 1.5f, 1.5f}, {1.5f, 2.0f, 2.0f}}}},
        box_triangle(3.0f, 4.0f),    // touches the upper face
    });
    const std::array<double, 3> lo{1.0, 1.0, 1.0}, hi{3.0, 3.0, 3.0};
    EXPECT_EQ(triangles_in_box(mesh, lo, hi, 0, mesh.triangles.size()),
              (std::vector<std::uint64_t>{0, 2, 4, 5}));
    EXPECT_EQ(triangles_in_box(mesh, lo, hi, 1, 3), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(triangles_in_box(mesh, lo, hi, 3, 3).empty());
}

TEST(TrianglesInBox, ParallelSelectionMatchesOneThread) {
    std::vector<Triangle> triangles;
    for (int i = 0; i < 40000; ++i) {
        const float x = static_cast<float>(i % 200);
        triangles.push_back(box_triangle(x, x + 0.5f));
    }
    const TriangleMesh mesh = mesh_of(std::move(triangles));
    const std::array<double, 3> lo{10.0, 10.0, 10.0}, hi{20.0, 20.0, 20.0};
    const auto serial = triangles_in_box(mesh, lo, hi, 0, mesh.triangles.size());
    EXPECT_EQ(serial.size(), 40000u / 200u * 11u);
    EXPECT_EQ(par_select_triangles(mesh, lo, hi), serial);
}

TEST(LevelKeyOf, CopiesThePlacementBoxAndWheels) {
    const std::vector<WheelPlinth> wheels{{1.0, 0.0, 0.4, 0.3, 0.1}};
    LevelBuildParams params;
    params.wheels = wheels;
    params.plinth = 1;
    params.placement.unit_scale = 0.001;
    params.placement.resolution = 80.0;
    params.placement.origin = {1.0, 2.0, 3.0};
    params.has_child_box = 1;
    params.child_lo = {3, -1, 4};
    params.child_hi = {9, 8, 7};
    params.floor = 1;
    const LevelKey key = level_key_of(params, 10, 11, 12);
    ASSERT_EQ(key.wheels.size(), 1u);
    EXPECT_EQ(key.wheels[0].radius, 0.3);
    EXPECT_EQ(key.resolution, 80.0);
    EXPECT_EQ(key.origin[2], 3.0);
    EXPECT_EQ(key.child_lo[1], -1);
    EXPECT_EQ(key.nz, 12u);
    EXPECT_EQ(key.plinth, 1);
    EXPECT_EQ(key.front_sign, params.placement.front_sign);
}

}  // namespace
}  // namespace kestrum
