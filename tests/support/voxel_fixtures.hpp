#pragma once
// Small triangle models for the voxeliser tests: boxes, tetrahedra and spheres with
// exactly shared corners, so that they are closed meshes.
#include <array>
#include <vector>

#include "geometry/mesh.hpp"

namespace kestrum::test {

// The 12 triangles of the closed axis-aligned box [lo, hi].
std::vector<Triangle> box_triangles(const Vertex& lo, const Vertex& hi);
// The same box without its two triangles on the face x = hi.
std::vector<Triangle> open_box_triangles(const Vertex& lo, const Vertex& hi);
// A closed tetrahedron of four triangles over four shared corners.
std::vector<Triangle> tetrahedron_triangles();
// A closed UV sphere with `rings` latitude bands and `segments` longitude sectors.
std::vector<Triangle> sphere_triangles(const std::array<double, 3>& centre, double radius, int rings, int segments);

TriangleMesh mesh_of(std::vector<Triangle> triangles);

}  // namespace kestrum::test
