#pragma once
// Small triangle models for the voxeliser tests: open boxes, tetrahedra and spheres with
// exactly shared corners, so that they are closed meshes.
#include <array>
#include <string>
#include <vector>

#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum::test {

// The same box without its two triangles on the face x = hi.
std::vector<Triangle> open_box_triangles(const Vertex& lo, const Vertex& hi);
// A closed tetrahedron of four triangles over four shared corners.
std::vector<Triangle> tetrahedron_triangles();
// A closed UV sphere with `rings` latitude bands and `segments` longitude sectors.
std::vector<Triangle> sphere_triangles(const std::array<double, 3>& centre, double radius, int rings, int segments);

TriangleMesh mesh_of(std::vector<Triangle> triangles);

// One of the sample models shipped in assets/, read with the STL reader; a model
// that cannot be read fails the calling test and comes back empty.
TriangleMesh read_asset(const std::string& name);

// Up +y, front -x, so that the placement axes are the identity; the bounding-box
// centre lands on `origin`.
GridPlacement identity_axes_placement(const std::array<double, 3>& origin, double unit_scale = 1.0,
                                      double resolution = 1.0);

// Up +z, front -y (the sample car's axes): tunnel x is model y, tunnel y is model z and
// tunnel z is model x.
GridPlacement z_up_placement(const std::array<double, 3>& origin, double unit_scale, double reference_length,
                             double resolution);

}  // namespace kestrum::test
