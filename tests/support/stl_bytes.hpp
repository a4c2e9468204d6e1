#pragma once
// Builds binary STL file contents for tests.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/triangle.hpp"

namespace kestrum::test {

// A binary STL: the 80-byte header (padded with zeros), the count and one 50-byte
// record per triangle with a zero normal and zero attribute bytes.
std::vector<std::uint8_t> binary_stl(const std::vector<Triangle>& triangles,
                                     std::string_view header = "");

// The twelve triangles of the axis-aligned box from lo to hi, outward facing.
std::vector<Triangle> box_triangles(const Vertex& lo, const Vertex& hi);

}  // namespace kestrum::test
