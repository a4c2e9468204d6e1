// Models made of several closed shells that cut into one another (a car body and its
// wheels) must be solid wherever any shell is; models of one shell, or of shells that
// keep apart, keep exactly the cells they always had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "geometry/voxel/solid_fill.hpp"
#include "geometry/voxel/voxel.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::read_asset;

// 64-bit FNV-1a: each byte is mixed in by xor before the multiplication. Bytes are taken from the
// low end of each word by shifting, so the hash is the same on machines of either byte order.
std::uint64_t fnv1a(const std::vector<std::uint32_t>& words) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) {
            h ^= (w >> (8 * b)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

// The count gives a readable first hint, while the hash covers every word of the mask, including
// the numbers of the boundary records. A change in numbering therefore fails here even when the
// solid cells stay the same.
TEST(ParityShells, SingleShellModelsKeepTheirMasksBitForBit) {
    // Masks of these placements as the one-shell parity fill has always produced them.
    struct Case {
        const char* asset;
        GridSize grid;
        double resolution;
        std::array<double, 3> origin;
        std::uint64_t solid_cells;
        std::uint64_t mask_hash;
    };
    // The cube is 13.7 cells wide and covers 14 cell centres along each axis at this placement,
    // and 14 * 14 * 14 = 2744.
    const Case cases[] = {
        {"sphere.stl", {44, 42, 46}, 37.3, {20.31, 19.72, 21.13}, 26889, 18327495968089101144ull},
        {"cube.stl", {24, 25, 23}, 13.7, {10.26, 11.81, 11.13}, 2744, 7591648174600038393ull},
    };
    for (const Case& c : cases) {
        const TriangleMesh mesh = read_asset(c.asset);
        const auto lattice = voxelize_into_lattice(
            mesh, c.grid, test::identity_axes_placement(c.origin, 1.0, c.resolution), false, {},
            kFillParity);
        ASSERT_TRUE(lattice.has_value()) << c.asset;
        EXPECT_EQ(lattice->solid_cells, c.solid_cells) << c.asset;
        EXPECT_EQ(fnv1a(lattice->mask), c.mask_hash) << c.asset;
    }
}

// Two triangles belong together when they share a whole side, that is both of its end points. The
// boxes meeting at (1, 1, 1) have one point in common and stay two shells, while those sharing the
// side from (1, 1, 0) to (1, 1, 1) become one.
TEST(ParityShells, ShellsAreJoinedThroughSharedSidesOnly) {
    const auto a = test::box_triangles({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    struct Case {
        const char* what;
        std::vector<Triangle> second;
        std::uint32_t shells;
    };
    const Case cases[] = {
        {"apart", test::box_triangles({3.0f, 0.0f, 0.0f}, {4.0f, 1.0f, 1.0f}), 2},
        {"touching at one corner", test::box_triangles({1.0f, 1.0f, 1.0f}, {2.0f, 2.0f, 2.0f}), 2},
        {"sharing a side", test::box_triangles({1.0f, 1.0f, 0.0f}, {2.0f, 2.0f, 1.0f}), 1},
    };
    for (const Case& c : cases) {
        auto triangles = a;
        triangles.insert(triangles.end(), c.second.begin(), c.second.end());
        std::uint32_t count = 0;
        const auto shell = closed_shells(triangles, count);
        EXPECT_EQ(count, c.shells) << c.what;
        // Numbered in the order of each shell's first triangle.
        EXPECT_EQ(shell.front(), 0u) << c.what;
        // The second box is appended after the first, so its last triangle carries the highest
        // shell number.
        EXPECT_EQ(shell.back(), c.shells - 1) << c.what;
    }
}

// Along the row y = z = 5 the surfaces are crossed at x = 1, 4, 6 and 9. Pairing these regardless
// of shell would fill 1 to 4 and 6 to 9. Pairing them per shell gives 1 to 6 and 4 to 9, whose
// union has no gap.
TEST(ParityShells, OverlappingBoxesFillTheirUnion) {
    // Two closed boxes sharing the cube [4, 6]^3: the plain crossing parity along x
    // would leave the shared part empty.
    auto triangles = test::box_triangles({1.0f, 1.0f, 1.0f}, {6.0f, 6.0f, 6.0f});
    const auto second = test::box_triangles({4.0f, 4.0f, 4.0f}, {9.0f, 9.0f, 9.0f});
    triangles.insert(triangles.end(), second.begin(), second.end());
    const auto fill = parity_fill(triangles, 11, 11, 11);
    ASSERT_TRUE(fill.has_value());
    EXPECT_EQ(fill->odd_columns, 0u);
    std::uint64_t expected = 0;
    for (std::uint64_t z = 0; z < 11; ++z)
        for (std::uint64_t y = 0; y < 11; ++y)
            for (std::uint64_t x = 0; x < 11; ++x) {
                // The upper bound is excluded because cell x covers x to x + 1: a box from 1 to 6
                // holds cells 1 to 5.
                const auto in = [&](std::uint64_t lo, std::uint64_t hi) {
                    return x >= lo && x < hi && y >= lo && y < hi && z >= lo && z < hi;
                };
                const bool solid = in(1, 6) || in(4, 9);
                expected += solid;
                ASSERT_EQ(fill->mask[(z * 11 + y) * 11 + x], solid ? 1u : 0u) << x << "," << y << "," << z;
            }
    // Checks the loop's own expectation by hand: two boxes of 5 * 5 * 5 cells, less the shared 2 *
    // 2 * 2 counted twice.
    EXPECT_EQ(expected, 125u + 125u - 8u);
}

// Shells of a mesh: triangles joined through shared corners.
std::vector<std::size_t> shells_by_corner(const std::vector<Triangle>& triangles, std::size_t& count) {
    // Union-find over the distinct corners. Each new corner starts as its own root, and each
    // triangle joins its three. Corners match by equal coordinates, so boxes touching at one point
    // would form one shell here, unlike in closed_shells.
    std::map<Vertex, std::size_t> ids;
    std::vector<std::size_t> parent;
    const auto id = [&](const Vertex& v) {
        auto [it, fresh] = ids.try_emplace(v, parent.size());
        if (fresh) parent.push_back(parent.size());
        return it->second;
    };
    // Follows parents to the root and points each visited corner at its grandparent on the way,
    // which keeps later searches short.
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (const Triangle& t : triangles) {
        const std::size_t a = id(t.v[0]);
        parent[root(id(t.v[1]))] = root(a);
        parent[root(id(t.v[2]))] = root(a);
    }
    std::map<std::size_t, std::size_t> numbering;
    std::vector<std::size_t> shell;
    // Roots are final only after all triangles have been joined, so numbering needs this second
    // pass. A new root takes the next free number and a known one keeps its own.
    for (const Triangle& t : triangles) {
        const std::size_t r = root(id(t.v[0]));
        shell.push_back(numbering.try_emplace(r, numbering.size()).first->second);
    }
    count = numbering.size();
    return shell;
}

// Volume of the union of the closed shells, from the inside stretches of many thin
// lines along y: each shell's crossings of a line pair up into stretches, and the
// stretches of all shells are merged before they are measured.
double union_volume(const TriangleMesh& mesh, double spacing) {
    // Collects crossings per line, tagged with their shell, then turns them into stretches and
    // adds up the merged length. It shares no code with the voxel fill, so it can serve as an
    // independent reference for it.
    std::size_t shell_count = 0;
    const auto shell = shells_by_corner(mesh.triangles, shell_count);
    // The bounds of the triangle test below are inclusive, so a line through a side shared by two
    // triangles would be hit twice. The uneven offsets keep the lines off the mesh's lower bounds,
    // where such sides are likely.
    const double x0 = mesh.min[0] + 0.31 * spacing, z0 = mesh.min[2] + 0.47 * spacing;
    const auto columns = std::size_t((mesh.max[0] - x0) / spacing) + 1;
    const auto rows = std::size_t((mesh.max[2] - z0) / spacing) + 1;
    std::vector<std::vector<std::pair<std::size_t, double>>> hits(columns * rows);
    for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
        const auto& v = mesh.triangles[k].v;
        const double ax = v[0][0], az = v[0][2], bx = v[1][0], bz = v[1][2], cx = v[2][0], cz = v[2][2];
        // Twice the signed area of the triangle seen along y. It is zero for a triangle parallel
        // to the lines, which has no single crossing and would cause a division by zero.
        const double d = (bx - ax) * (cz - az) - (cx - ax) * (bz - az);
        if (d == 0.0) continue;
        const double lo_x = std::min({ax, bx, cx}), hi_x = std::max({ax, bx, cx});
        const double lo_z = std::min({az, bz, cz}), hi_z = std::max({az, bz, cz});
        // The first line at or past the triangle's lower bound. Clamping comes before the cast,
        // since converting a negative double to an unsigned type is undefined.
        const auto i0 = std::size_t(std::max(0.0, std::ceil((lo_x - x0) / spacing)));
        const auto j0 = std::size_t(std::max(0.0, std::ceil((lo_z - z0) / spacing)));
        for (std::size_t j = j0; j < rows && z0 + j * spacing <= hi_z; ++j)
            for (std::size_t i = i0; i < columns && x0 + i * spacing <= hi_x; ++i) {
                const double px = x0 + i * spacing, pz = z0 + j * spacing;
                // Weights of the second and third corners at the line's position. The line misses
                // the triangle if either is negative or their sum exceeds 1; otherwise they also
                // interpolate y.
                const double wb = ((px - ax) * (cz - az) - (cx - ax) * (pz - az)) / d;
                const double wc = ((bx - ax) * (pz - az) - (px - ax) * (bz - az)) / d;
                if (wb < 0.0 || wc < 0.0 || wb + wc > 1.0) continue;
                const double y = v[0][1] + wb * (v[1][1] - v[0][1]) + wc * (v[2][1] - v[0][1]);
                hits[j * columns + i].push_back({shell[k], y});
            }
    }
    double length = 0.0;
    for (auto& line : hits) {
        // Sorting by shell first and y second puts each shell's crossings next to each other in
        // the order they are met.
        std::sort(line.begin(), line.end());
        std::vector<std::pair<double, double>> stretches;
        for (std::size_t a = 0; a < line.size();) {
            std::size_t b = a;
            while (b < line.size() && line[b].first == line[a].first) ++b;
            // Entry and exit alternate within a shell, so crossings pair up two by two. A last one
            // without a partner is left out.
            for (std::size_t k = a; k + 1 < b; k += 2) stretches.push_back({line[k].second, line[k + 1].second});
            a = b;
        }
        // Merging relies on ascending starts. For stretches 1 to 6 and 4 to 9, the first adds 5
        // and the second adds only 9 - 6 = 3, giving 8; one that ends inside what is already
        // covered adds nothing.
        std::sort(stretches.begin(), stretches.end());
        double end = -1e300;
        for (const auto& [lo, hi] : stretches) {
            if (hi <= end) continue;
            length += hi - std::max(lo, end);
            end = hi;
        }
    }
    // Each line stands for a column of spacing by spacing.
    return length * spacing * spacing;
}

TEST(ParityShells, CarSolidMatchesTheUnionOfItsShells) {
    const TriangleMesh car = read_asset("car.stl");
    const double union_m3 = union_volume(car, 0.0025);
    // Body and wheels overlap: their summed volumes exceed the union.
    ASSERT_GT(union_m3, 1.0);
    // Two cell sizes show that the agreement does not hinge on how one particular grid happens to
    // cut the car.
    for (const double cell : {0.04, 0.02}) {
        GridPlacement placement;  // up +z, front -y: tunnel x along the car, y up
        placement.up_axis = 2;
        placement.up_sign = 1;
        placement.front_axis = 1;
        placement.front_sign = -1;
        placement.reference_length = 4.0;
        placement.resolution = 4.0 / cell;
        // Eight cells more than the length needs leave empty space around the car; at 0.04 m the 4
        // m length takes 100 + 8 cells.
        const auto n = [&](double metres) { return std::int32_t(std::ceil(metres / cell)) + 8; };
        const GridSize grid{n(4.0), n(1.6), n(2.2)};
        placement.origin = {grid.nx / 2.0, grid.ny / 2.0, grid.nz / 2.0};
        const auto lattice = voxelize_into_lattice(car, grid, placement, false, {}, kFillAutomatic);
        ASSERT_TRUE(lattice.has_value());
        // The automatic mode has to settle on parity for this mesh, otherwise the volume below
        // would be testing another fill.
        EXPECT_EQ(lattice->fill_mode, kFillParity);
        const double solid_m3 = double(lattice->solid_cells) * cell * cell * cell;
        EXPECT_NEAR(solid_m3 / union_m3, 1.0, 0.02) << "cell " << cell << " m";
    }
}

}  // namespace
}  // namespace kestrum
