// The sample models shipped in assets/ must be closed, outward-facing shells of a
// plausible size, readable by the STL reader.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <string>

#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::read_asset;

using Edge = std::pair<Vertex, Vertex>;

// Each directed edge must appear exactly once and its reverse exactly once: the
// shell is closed and consistently wound.
void expect_closed_and_consistent(const TriangleMesh& mesh, const std::string& name) {
    std::map<Edge, int> directed;
    for (const Triangle& t : mesh.triangles) {
        for (int k = 0; k < 3; ++k) ++directed[{t.v[k], t.v[(k + 1) % 3]}];
    }
    for (const auto& [edge, count] : directed) {
        ASSERT_EQ(count, 1) << name << ": directed edge used twice";
        const auto reverse = directed.find({edge.second, edge.first});
        ASSERT_NE(reverse, directed.end()) << name << ": open edge";
    }
}

// Signed volume of each connected shell (joined through shared vertices); outward
// winding makes each positive.
std::vector<double> shell_volumes(const TriangleMesh& mesh) {
    std::map<Vertex, std::size_t> ids;
    std::vector<std::size_t> parent;
    auto id = [&](const Vertex& v) {
        auto [it, fresh] = ids.try_emplace(v, parent.size());
        if (fresh) parent.push_back(parent.size());
        return it->second;
    };
    auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (const Triangle& t : mesh.triangles) {
        const std::size_t a = id(t.v[0]);
        parent[root(id(t.v[1]))] = root(a);
        parent[root(id(t.v[2]))] = root(a);
    }
    std::map<std::size_t, double> volume;
    for (const Triangle& t : mesh.triangles) {
        const auto& a = t.v[0];
        const auto& b = t.v[1];
        const auto& c = t.v[2];
        const double det = double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                           double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                           double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
        volume[root(id(a))] += det / 6.0;
    }
    std::vector<double> volumes;
    for (const auto& [shell, v] : volume) volumes.push_back(v);
    return volumes;
}

TEST(SampleModels, AreClosedOutwardShellsOfModestSize) {
    for (const std::string name : {"sphere.stl", "cube.stl", "car.stl"}) {
        const auto mesh = read_asset(name);
        EXPECT_LE(mesh.triangles.size(), 5000u) << name;
        expect_closed_and_consistent(mesh, name);
        for (double v : shell_volumes(mesh)) EXPECT_GT(v, 0.0) << name;
    }
}

TEST(SampleModels, SizesInMetres) {
    const auto sphere = read_asset("sphere.stl");
    const auto cube = read_asset("cube.stl");
    const auto car = read_asset("car.stl");
    EXPECT_NEAR(sphere.max[0] - sphere.min[0], 1.0, 1e-3);
    EXPECT_EQ(cube.max[2] - cube.min[2], 1.0f);
    EXPECT_EQ(shell_volumes(car).size(), 5u);  // body and four wheels
    EXPECT_NEAR(car.max[1] - car.min[1], 4.0, 0.01);  // length along y, front at -y
    EXPECT_NEAR(car.min[2], 0.0, 1e-6);               // wheels stand on z = 0
    EXPECT_GT(car.max[2], 1.2);
    EXPECT_LT(car.max[2], 1.6);
}

TEST(SampleModels, FrontalAreasWithDefaultAxes) {
    const auto up = parse_axis("+z").value();
    const auto front = parse_axis("-y").value();
    EXPECT_EQ(frontal_area(read_asset("cube.stl"), 1.0, up, front).value(), 1.0);
    EXPECT_NEAR(frontal_area(read_asset("sphere.stl"), 1.0, up, front).value(),
                std::numbers::pi * 0.25, 0.02);
    const double car = frontal_area(read_asset("car.stl"), 1.0, up, front).value();
    EXPECT_GT(car, 1.5);
    EXPECT_LT(car, 2.6);
}

}  // namespace
}  // namespace kestrum
