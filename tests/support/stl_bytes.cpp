/*
 * Serialises triangles into an in-memory binary STL and generates box meshes to feed it.
 */
#include "support/stl_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace kestrum::test {

std::vector<std::uint8_t> binary_stl(const std::vector<Triangle>& triangles,
                                     std::string_view header) {
    std::vector<std::uint8_t> bytes(84 + 50 * triangles.size(), 0);
    std::memcpy(bytes.data(), header.data(), std::min<std::size_t>(header.size(), 80));
    const auto count = static_cast<std::uint32_t>(triangles.size());
    // The count is written low byte first, as STL expects: 12 becomes 0C 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[80 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        // Copies the vertices as raw memory just past the 12-byte normal, which stays zero.
        std::memcpy(bytes.data() + 84 + 50 * i + 12, &triangles[i], sizeof(Triangle));
    }
    return bytes;
}

std::vector<Triangle> box_triangles(const Vertex& lo, const Vertex& hi) {
    // Bits 0, 1 and 2 of the number pick hi over lo for x, y and z: corner 5 is (hi, lo, hi).
    auto corner = [&](int i) {
        return Vertex{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]};
    };
    // Each face as a quad of corner numbers, counter-clockwise seen from outside.
    const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    std::vector<Triangle> triangles;
    for (const auto& f : faces) {
        triangles.push_back({{corner(f[0]), corner(f[1]), corner(f[2])}});
        triangles.push_back({{corner(f[0]), corner(f[2]), corner(f[3])}});
    }
    return triangles;
}

}  // namespace kestrum::test
