#pragma once
// Small 64-bit vector arithmetic shared by the wall geometry: links, strips, sharp
// edges and wall normals all work on triangle vertices widened to doubles.
#include <array>

#include "core/triangle.hpp"
#include "geometry/primitives.hpp"

namespace kestrum {

inline Vec3 widen(const std::array<float, 3>& v) {
    return {double(v[0]), double(v[1]), double(v[2])};
}
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec3 scaled(const Vec3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }

// (w1 - w0) x (w2 - w0) of a triangle widened to doubles: twice its area long.
inline Vec3 triangle_normal(const Triangle& t) {
    const Vec3 w0 = widen(t.v[0]);
    return cross(sub(widen(t.v[1]), w0), sub(widen(t.v[2]), w0));
}

}  // namespace kestrum
