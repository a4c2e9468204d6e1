#pragma once
// Pure numeric routines shared by the voxelisers and the wall geometry: no state,
// no allocation, callable from any thread.
#include <array>

#include "geometry/mesh/mesh.hpp"

namespace kestrum {

using Vec3 = std::array<double, 3>;

// Half-size of a lattice cell in the overlap test: a unit cell enlarged by 1e-4 on
// each side, so triangles lying on a cell face meet the cells on both sides.
inline constexpr double cell_overlap_half_size = 0.5001;

// Euclidean length, scaled by the largest component so that it neither overflows
// nor underflows. A NaN component is ignored when the others are all zero.
double safe_norm3(const Vec3& v);

// Distance from p to the nearest point of triangle (a, b, c).
double point_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

// True when triangle t (lattice coordinates) meets the box of half-size
// cell_overlap_half_size around centre; touching counts as meeting.
bool triangle_box_overlap(const Triangle& t, const Vec3& centre);

}  // namespace kestrum
