#pragma once
// The triangle of every model: three vertices of x, y, z as 32-bit floats, in the
// file's vertex order, with no normal. It lives in core because the parallel-work
// utility hashes triangle lists; the mesh module builds on it.
#include <array>

namespace kestrum {

using Vertex = std::array<float, 3>;

struct Triangle {
    std::array<Vertex, 3> v{};

    friend bool operator==(const Triangle&, const Triangle&) = default;
};

static_assert(sizeof(Triangle) == 36, "a triangle is nine packed 32-bit floats");

}  // namespace kestrum
