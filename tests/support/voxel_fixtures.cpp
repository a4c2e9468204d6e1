/*
 * Builds triangle lists by formula, reads sample models, and fills in grid placements. The
 * triangle builders return plain lists, which mesh_of turns into a TriangleMesh. Corners shared
 * between triangles are computed to identical floats, so that neighbouring triangles meet exactly.
 */
#include "support/voxel_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include "shared/fixture_paths.hpp"

namespace kestrum::test {

std::vector<Triangle> open_box_triangles(const Vertex& lo, const Vertex& hi) {
    auto all = box_triangles(lo, hi);
    // Relies on box_triangles listing this face's triangles third and fourth; a change of order
    // there would open a different face.
    all.erase(all.begin() + 2, all.begin() + 4);  // the two triangles of the face x = hi
    return all;
}

std::vector<Triangle> tetrahedron_triangles() {
    const Vertex a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{0, 0, 1};
    // Each triangle is wound so that its normal points outwards: a, c, b gives -z for the face in
    // the plane z = 0.
    return {{{a, c, b}}, {{a, b, d}}, {{a, d, c}}, {{b, c, d}}};
}

std::vector<Triangle> sphere_triangles(const std::array<double, 3>& centre, double radius, int rings, int segments) {
    const auto point = [&](int ring, int seg) -> Vertex {
        // Each pole ignores `seg`, so all sectors get the very same point there, free of the
        // rounding that sin(pi) would bring in.
        if (ring == 0) return {float(centre[0]), float(centre[1] + radius), float(centre[2])};
        if (ring == rings) return {float(centre[0]), float(centre[1] - radius), float(centre[2])};
        const double theta = std::numbers::pi * ring / rings;
        // The remainder maps the last sector's far edge back to segment 0, giving bit-identical
        // corners where the sphere closes; cos and sin of a full turn could round differently.
        const double phi = 2.0 * std::numbers::pi * (seg % segments) / segments;
        return {float(centre[0] + radius * std::sin(theta) * std::cos(phi)),
                float(centre[1] + radius * std::cos(theta)),
                float(centre[2] + radius * std::sin(theta) * std::sin(phi))};
    };
    std::vector<Triangle> out;
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const Vertex p00 = point(r, s), p01 = point(r, s + 1), p10 = point(r + 1, s), p11 = point(r + 1, s + 1);
            // At a pole two of the four corners coincide, so one triangle of the pair would have
            // no area and is left out. With 4 rings and 8 segments that makes 8 * (2 * 4 - 2) = 48
            // triangles.
            if (r != 0) out.push_back({{p00, p01, p11}});
            if (r != rings - 1) out.push_back({{p00, p11, p10}});
        }
    return out;
}

TriangleMesh mesh_of(std::vector<Triangle> triangles) { return make_triangle_mesh(std::move(triangles)); }

TriangleMesh read_asset(const std::string& name) {
    std::ifstream in(kestrum::test::assets_dir() + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(bytes);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void; the caller goes on with an empty mesh.
    EXPECT_TRUE(mesh.has_value()) << name;
    return mesh.value_or(TriangleMesh{});
}

GridPlacement identity_axes_placement(const std::array<double, 3>& origin, double unit_scale, double resolution) {
    GridPlacement gp;
    gp.up_axis = 1;
    gp.up_sign = 1;
    gp.front_axis = 0;
    gp.front_sign = -1;
    gp.unit_scale = unit_scale;
    gp.reference_length = 1.0;
    gp.resolution = resolution;
    gp.origin = origin;
    return gp;
}

GridPlacement z_up_placement(const std::array<double, 3>& origin, double unit_scale, double reference_length,
                             double resolution) {
    GridPlacement gp;
    gp.up_axis = 2;
    gp.up_sign = 1;
    gp.front_axis = 1;
    gp.front_sign = -1;
    gp.unit_scale = unit_scale;
    gp.reference_length = reference_length;
    gp.resolution = resolution;
    gp.origin = origin;
    return gp;
}

}  // namespace kestrum::test
