#pragma once
// Fixtures for the wall geometry tests: meshes placed so that model coordinates are
// lattice coordinates, and lattices made from a solid predicate.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"

namespace kestrum::test {

// A placement that leaves every vertex where it is: up +y, front -x, one cell per
// model unit, the bounding-box centre landing on itself.
GridPlacement identity_placement(const TriangleMesh& mesh);

// Two triangles of the quad p0 p1 p2 p3 (in this order around it).
std::vector<Triangle> quad_triangles(const Vertex& p0, const Vertex& p1, const Vertex& p2,
                                     const Vertex& p3);

// A lattice whose solid cells are those where solid(x, y, z) holds, numbered by the
// voxeliser's final pass.
VoxelLattice lattice_from_solid(GridSize grid, bool symmetry,
                                const std::function<bool(int, int, int)>& solid);

std::size_t cell_index(GridSize grid, int x, int y, int z);

}  // namespace kestrum::test
