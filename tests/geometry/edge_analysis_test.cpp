#include "geometry/mesh/edge_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/par.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::mesh_of;

struct EdgeCase {
    const char* name;
    std::vector<Triangle> triangles;
    EdgeAnalysis expected;
};

std::vector<Triangle> tetrahedron_with_repeated_face() {
    auto t = test::tetrahedron_triangles();
    t.push_back(t[1]);
    return t;
}

std::vector<Triangle> tetrahedron_with_negative_zero() {
    auto t = test::tetrahedron_triangles();
    t[0].v[0] = {-0.0f, 0.0f, -0.0f};  // the corner (0, 0, 0) written with signed zeros
    return t;
}

std::vector<Triangle> tetrahedron_with_seam() {
    auto t = test::tetrahedron_triangles();
    t[3].v[0][0] = std::nextafter(1.0f, 2.0f);  // corner b one ulp off in one triangle
    return t;
}

TEST(EdgeAnalysis, CountsEdgesOfSmallMeshes) {
    const Vertex a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{1, 1, 0};
    const std::vector<EdgeCase> cases = {
        {"empty", {}, {0, 0, 0, true}},
        {"one triangle", {{{a, b, c}}}, {3, 3, 0, false}},
        {"tetrahedron", test::tetrahedron_triangles(), {6, 0, 0, true}},
        {"repeated face", tetrahedron_with_repeated_face(), {6, 0, 3, false}},
        {"two triangles sharing an edge", {{{a, b, c}}, {{b, d, c}}}, {5, 4, 0, false}},
        {"two equal corners", {{{a, b, a}}}, {1, 0, 0, true}},
        {"coincident corners only", {{{a, a, a}}, {{b, b, b}}}, {0, 0, 0, true}},
        {"signed zero is one vertex", tetrahedron_with_negative_zero(), {6, 0, 0, true}},
        {"one-ulp seam is open", tetrahedron_with_seam(), {8, 4, 0, false}},
    };
    for (const auto& c : cases) {
        auto result = analyze_mesh_edges_cached(mesh_of(c.triangles));
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(*result, c.expected) << c.name;
    }
}

TEST(EdgeAnalysis, UseCountsComeInAscendingKeyOrder) {
    // Corner ids follow the sorted corner bits: a=0, c=1, b=2 for a<c<b in x then y.
    const Vertex a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{1, 1, 0};
    auto counts = pair_mesh_edges(std::vector<Triangle>{{{a, b, c}}, {{b, d, c}}});
    ASSERT_TRUE(counts.has_value());
    // ids: a 0, c 1, b 2, d 3; edges {0,1} {0,2} {1,2}x2 {1,3} {2,3}
    EXPECT_EQ(*counts, (std::vector<std::uint32_t>{1, 1, 2, 1, 1}));
}

TEST(EdgeAnalysis, CachesByContentAndEvictsOldest) {
    const TriangleMesh first = mesh_of(test::tetrahedron_triangles());
    const std::uint64_t key = mesh_content_key(first);
    ASSERT_TRUE(analyze_mesh_edges_cached(first).has_value());
    EXPECT_EQ(edge_analysis_cache_lookup(key), (EdgeAnalysis{6, 0, 0, true}));
    for (int i = 1; i <= 4; ++i) {
        const float s = static_cast<float>(i + 1);
        ASSERT_TRUE(analyze_mesh_edges_cached(mesh_of(test::box_triangles({0, 0, 0}, {s, s, s}))).has_value());
    }
    EXPECT_FALSE(edge_analysis_cache_lookup(key).has_value());
    EXPECT_EQ(analyze_mesh_edges_cached(first), (EdgeAnalysis{6, 0, 0, true}));
}

TEST(EdgeAnalysis, KeyDependsOnStoredBounds) {
    TriangleMesh a = mesh_of(test::tetrahedron_triangles());
    TriangleMesh b = a;
    b.max[0] = 2.0f;
    EXPECT_NE(mesh_content_key(a), mesh_content_key(b));
    EXPECT_EQ(mesh_content_key(a), mesh_content_key(mesh_of(test::tetrahedron_triangles())));
}

TEST(EdgeAnalysis, SameCountsForOneAndManyWorkers) {
    // Large enough for the parallel sorts (more than 21845 triangles).
    auto sphere = test::sphere_triangles({0, 0, 0}, 1.0, 120, 120);
    sphere.push_back(sphere[17]);
    set_par_worker_cap(1);
    auto serial = pair_mesh_edges(sphere);
    set_par_worker_cap(0);
    auto parallel = pair_mesh_edges(sphere);
    ASSERT_TRUE(serial.has_value());
    ASSERT_TRUE(parallel.has_value());
    EXPECT_EQ(*serial, *parallel);
    auto analysis = analyze_mesh_edges_cached(mesh_of(sphere));
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->overshared_edges, 3u);
    EXPECT_EQ(analysis->open_edges, 0u);
    EXPECT_FALSE(analysis->closed);
}

}  // namespace
}  // namespace kestrum
