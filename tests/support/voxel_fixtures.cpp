#include "support/voxel_fixtures.hpp"

#include <cmath>
#include <numbers>

namespace kestrum::test {

namespace {

Vertex corner(const Vertex& lo, const Vertex& hi, int bits) {
    return {(bits & 1) ? hi[0] : lo[0], (bits & 2) ? hi[1] : lo[1], (bits & 4) ? hi[2] : lo[2]};
}

// Two triangles per face; faces listed as four corner bit masks around the face.
constexpr int kFaces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};

}  // namespace

std::vector<Triangle> box_triangles(const Vertex& lo, const Vertex& hi) {
    std::vector<Triangle> out;
    for (const auto& f : kFaces) {
        out.push_back({{corner(lo, hi, f[0]), corner(lo, hi, f[1]), corner(lo, hi, f[2])}});
        out.push_back({{corner(lo, hi, f[0]), corner(lo, hi, f[2]), corner(lo, hi, f[3])}});
    }
    return out;
}

std::vector<Triangle> open_box_triangles(const Vertex& lo, const Vertex& hi) {
    auto all = box_triangles(lo, hi);
    all.erase(all.begin() + 2, all.begin() + 4);  // face x = hi
    return all;
}

std::vector<Triangle> tetrahedron_triangles() {
    const Vertex a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{0, 0, 1};
    return {{{a, c, b}}, {{a, b, d}}, {{a, d, c}}, {{b, c, d}}};
}

std::vector<Triangle> sphere_triangles(const std::array<double, 3>& centre, double radius, int rings, int segments) {
    const auto point = [&](int ring, int seg) -> Vertex {
        if (ring == 0) return {float(centre[0]), float(centre[1] + radius), float(centre[2])};
        if (ring == rings) return {float(centre[0]), float(centre[1] - radius), float(centre[2])};
        const double theta = std::numbers::pi * ring / rings;
        const double phi = 2.0 * std::numbers::pi * (seg % segments) / segments;
        return {float(centre[0] + radius * std::sin(theta) * std::cos(phi)),
                float(centre[1] + radius * std::cos(theta)),
                float(centre[2] + radius * std::sin(theta) * std::sin(phi))};
    };
    std::vector<Triangle> out;
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const Vertex p00 = point(r, s), p01 = point(r, s + 1), p10 = point(r + 1, s), p11 = point(r + 1, s + 1);
            if (r != 0) out.push_back({{p00, p01, p11}});
            if (r != rings - 1) out.push_back({{p00, p11, p10}});
        }
    return out;
}

TriangleMesh mesh_of(std::vector<Triangle> triangles) { return make_triangle_mesh(std::move(triangles)); }

}  // namespace kestrum::test
