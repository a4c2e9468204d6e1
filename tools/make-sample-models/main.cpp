// Writes the sample models shipped in assets/ as binary STL: a sphere, a cube and a
// small car-like body with four wheels. Every shell is closed (each edge shared by
// exactly two triangles, wound counter-clockwise seen from outside). Sizes are in
// metres; the models use the default axes: up +z, front facing -y.
//
//   make-sample-models [output folder]   (default: assets)
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "core/triangle.hpp"

namespace {

using kestrum::Triangle;
using kestrum::Vertex;

using Mesh = std::vector<Triangle>;

Vertex vertex(double x, double y, double z) {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

Vertex face_normal(const Triangle& t) {
    const double ux = t.v[1][0] - t.v[0][0], uy = t.v[1][1] - t.v[0][1], uz = t.v[1][2] - t.v[0][2];
    const double wx = t.v[2][0] - t.v[0][0], wy = t.v[2][1] - t.v[0][1], wz = t.v[2][2] - t.v[0][2];
    const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (length == 0.0) return {0, 0, 0};
    return vertex(nx / length, ny / length, nz / length);
}

bool write_binary_stl(const std::filesystem::path& path, const Mesh& mesh, const std::string& name) {
    std::vector<char> bytes(84 + 50 * mesh.size(), 0);
    const std::string header = "Kestrum sample model " + name;
    std::memcpy(bytes.data(), header.data(), std::min<std::size_t>(header.size(), 80));
    const auto count = static_cast<std::uint32_t>(mesh.size());
    std::memcpy(bytes.data() + 80, &count, 4);  // little-endian host
    for (std::size_t i = 0; i < mesh.size(); ++i) {
        const Vertex normal = face_normal(mesh[i]);
        std::memcpy(bytes.data() + 84 + 50 * i, normal.data(), 12);
        std::memcpy(bytes.data() + 84 + 50 * i + 12, &mesh[i], sizeof(Triangle));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A closed tube: `rings` rings of equal point count (counter-clockwise seen from the
// +axis end, the rings running along that axis), its two ends closed by fans to the
// given centres.
void add_closed_tube(Mesh& mesh, const std::vector<std::vector<Vertex>>& rings,
                     const Vertex& start_centre, const Vertex& end_centre) {
    const std::size_t n = rings.front().size();
    for (std::size_t r = 0; r + 1 < rings.size(); ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t k1 = (k + 1) % n;
            const Vertex& a = rings[r][k];
            const Vertex& b = rings[r][k1];
            const Vertex& c = rings[r + 1][k1];
            const Vertex& d = rings[r + 1][k];
            mesh.push_back({{a, b, c}});
            mesh.push_back({{a, c, d}});
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t k1 = (k + 1) % n;
        mesh.push_back({{start_centre, rings.front()[k1], rings.front()[k]}});
        mesh.push_back({{end_centre, rings.back()[k], rings.back()[k1]}});
    }
}

// Sphere of radius r around the origin: rings of latitude along +z.
Mesh make_sphere(double r, int rings, int segments) {
    std::vector<std::vector<Vertex>> circles;
    for (int i = 1; i < rings; ++i) {
        const double polar = std::numbers::pi * (1.0 - static_cast<double>(i) / rings);
        std::vector<Vertex> circle;
        for (int j = 0; j < segments; ++j) {
            const double azimuth = 2.0 * std::numbers::pi * j / segments;
            circle.push_back(vertex(r * std::sin(polar) * std::cos(azimuth),
                                    r * std::sin(polar) * std::sin(azimuth), r * std::cos(polar)));
        }
        circles.push_back(circle);
    }
    Mesh mesh;
    add_closed_tube(mesh, circles, vertex(0, 0, -r), vertex(0, 0, r));
    return mesh;
}

Mesh make_cube(double size) {
    const double h = size / 2;
    std::vector<std::vector<Vertex>> squares;
    for (double z : {-h, h}) {
        squares.push_back({vertex(-h, -h, z), vertex(h, -h, z), vertex(h, h, z), vertex(-h, h, z)});
    }
    // The fan centres are the face centres: each square face becomes four triangles.
    Mesh mesh;
    add_closed_tube(mesh, squares, vertex(0, 0, -h), vertex(0, 0, h));
    return mesh;
}

// Smooth step from 0 at t <= 0 to 1 at t >= 1.
double smooth(double t) {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    return t * t * (3 - 2 * t);
}

// Side-view profile of the car body along its length y (0 at the front bumper).
struct BodySection {
    double bottom, top, half_width;
};

BodySection car_section(double y, double length) {
    const double hood = 0.85;
    const double roof = 1.42;
    const double tail = 1.0;
    // Windscreen rises over 1.2..1.9 m, the rear window falls over 3.0..3.6 m.
    double top = hood + (roof - hood) * smooth((y - 1.2) / 0.7);
    top -= (roof - tail) * smooth((y - 3.0) / 0.6);
    // Rounded nose and tail: the section shrinks towards both ends.
    const double nose = std::sqrt(std::max(0.0, 1.0 - std::pow(1.0 - std::min(y / 0.35, 1.0), 2)));
    const double rear = std::sqrt(std::max(0.0, 1.0 - std::pow(1.0 - std::min((length - y) / 0.25, 1.0), 2)));
    const double end = std::min(nose, rear);
    const double bottom = 0.22;
    const double mid = (bottom + top) / 2;
    const double shrink = 0.55 + 0.45 * end;
    return {mid - (mid - bottom) * shrink, mid + (top - mid) * shrink, 0.9 * shrink};
}

// A rounded-rectangle ring (superellipse of exponent 4) in the x-z plane at y.
std::vector<Vertex> body_ring(double y, const BodySection& s, int points) {
    std::vector<Vertex> ring;
    const double centre = (s.bottom + s.top) / 2;
    const double half_height = (s.top - s.bottom) / 2;
    for (int k = 0; k < points; ++k) {
        // Clockwise seen from +y, which is counter-clockwise seen from the -y front
        // and keeps the tube's outward winding with rings running towards +y.
        const double angle = -2.0 * std::numbers::pi * k / points;
        const double c = std::cos(angle), s_ = std::sin(angle);
        const double x = s.half_width * std::copysign(std::sqrt(std::fabs(c)), c);
        const double z = centre + half_height * std::copysign(std::sqrt(std::fabs(s_)), s_);
        ring.push_back(vertex(x, y, z));
    }
    return ring;
}

// Wheel: a cylinder along x centred at (x, y, radius), standing on z = 0.
void add_wheel(Mesh& mesh, double x, double y, double radius, double width, int segments) {
    std::vector<std::vector<Vertex>> rims;
    for (double side : {x - width / 2, x + width / 2}) {
        std::vector<Vertex> rim;
        for (int k = 0; k < segments; ++k) {
            const double angle = 2.0 * std::numbers::pi * k / segments;
            rim.push_back(vertex(side, y + radius * std::cos(angle), radius + radius * std::sin(angle)));
        }
        rims.push_back(rim);
    }
    add_closed_tube(mesh, rims, vertex(x - width / 2, y, radius), vertex(x + width / 2, y, radius));
}

Mesh make_car() {
    constexpr double length = 4.0;
    constexpr int stations = 41;
    constexpr int ring_points = 28;
    std::vector<std::vector<Vertex>> rings;
    for (int i = 0; i < stations; ++i) {
        // Stations are denser near the rounded ends.
        const double t = static_cast<double>(i) / (stations - 1);
        const double y = length * (0.5 - 0.5 * std::cos(std::numbers::pi * t));
        const double inset = 0.02;  // keeps the end rings apart from the fan centres
        const double y_station = inset + (length - 2 * inset) * (y / length);
        rings.push_back(body_ring(y_station, car_section(y_station, length), ring_points));
    }
    const BodySection front = car_section(0.02, length);
    const BodySection back = car_section(length - 0.02, length);
    Mesh mesh;
    add_closed_tube(mesh, rings, vertex(0, 0, (front.bottom + front.top) / 2),
                    vertex(0, length, (back.bottom + back.top) / 2));
    for (double y : {0.85, 3.2}) {
        for (double x : {-0.78, 0.78}) add_wheel(mesh, x, y, 0.32, 0.24, 28);
    }
    return mesh;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "assets";
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        Mesh mesh;
    } models[] = {
        {"sphere", make_sphere(0.5, 24, 32)},
        {"cube", make_cube(1.0)},
        {"car", make_car()},
    };
    for (const auto& model : models) {
        const auto path = folder / (std::string(model.name) + ".stl");
        if (!write_binary_stl(path, model.mesh, model.name)) {
            std::fprintf(stderr, "could not write %s\n", path.string().c_str());
            return 1;
        }
        std::printf("%s: %zu triangles\n", path.string().c_str(), model.mesh.size());
    }
    return 0;
}
