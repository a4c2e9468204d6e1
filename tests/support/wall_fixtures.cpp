/*
 * Supplies placements, quads and lattices for wall tests. lattice_from_solid turns a predicate
 * into one raw value per cell and passes them to finish_voxel_lattice, using cell_index for the
 * order of the cells.
 */
#include "support/wall_fixtures.hpp"

#include <stdexcept>

namespace kestrum::test {

GridPlacement identity_placement(const TriangleMesh& mesh) {
    GridPlacement p;
    p.up_axis = 1;
    p.up_sign = 1;
    p.front_axis = 0;
    p.front_sign = -1;
    p.unit_scale = 1.0;
    p.reference_length = 1.0;
    p.resolution = 1.0;
    // Corners are widened to double before they are added, so the midpoint is not rounded to
    // float.
    for (int a = 0; a < 3; ++a) p.origin[a] = (double(mesh.min[a]) + double(mesh.max[a])) * 0.5;
    return p;
}

std::vector<Triangle> quad_triangles(const Vertex& p0, const Vertex& p1, const Vertex& p2,
                                     const Vertex& p3) {
    return {Triangle{{p0, p1, p2}}, Triangle{{p0, p2, p3}}};
}

// x runs fastest, then y, then z: in a grid with nx = 4 and ny = 3, cell (1, 2, 1) is (1 * 3 + 2)
// * 4 + 1 = 21.
std::size_t cell_index(GridSize grid, int x, int y, int z) {
    return (std::size_t(z) * std::size_t(grid.ny) + std::size_t(y)) * std::size_t(grid.nx) +
           std::size_t(x);
}

VoxelLattice lattice_from_solid(GridSize grid, bool symmetry,
                                const std::function<bool(int, int, int)>& solid) {
    std::vector<std::uint32_t> raw(std::size_t(grid.nx) * grid.ny * grid.nz, 0);
    for (int z = 0; z < grid.nz; ++z)
        for (int y = 0; y < grid.ny; ++y)
            for (int x = 0; x < grid.nx; ++x)
                if (solid(x, y, z)) raw[cell_index(grid, x, y, z)] = 1;
    // This triangle only serves to make a placement, with origin (0.5, 0.5, 0); the solid cells
    // come from `raw` alone.
    TriangleMesh unit =
        make_triangle_mesh({Triangle{{Vertex{0, 0, 0}, Vertex{1, 0, 0}, Vertex{0, 1, 0}}}});
    auto lattice = finish_voxel_lattice(std::move(raw), 0, 0, grid, identity_placement(unit),
                                        symmetry, WheelPlinths{}, kFillOpen);
    if (!lattice) throw std::runtime_error("fixture lattice failed");
    return std::move(*lattice);
}

}  // namespace kestrum::test
