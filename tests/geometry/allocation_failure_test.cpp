// Voxelisation, surface links and wall normals of a grid with some two million
// boundary records, run where memory runs out: each must end in AllocationFailed,
// whichever allocation fails and on whichever thread, and never end the process.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "support/limited_child.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr int kSucceeded = 0;
constexpr int kAllocationFailed = 3;
constexpr int kOtherError = 4;

template <class T>
int outcome(const std::expected<T, VoxelError>& result) {
    if (result) return kSucceeded;
    const bool allocation = result.error().kind == VoxelErrorKind::AllocationFailed &&
                            message(result.error()) == std::string_view("could not allocate CPU voxelization storage");
    return allocation ? kAllocationFailed : kOtherError;
}

// A plate 1.4 cells thick and 1000 x 1000 cells wide: two faces of a million
// boundary cells each.
struct Plate {
    TriangleMesh mesh = test::mesh_of(test::box_triangles({0.0f, 0.0f, 0.0f}, {1.4f, 1000.0f, 1000.0f}));
    GridSize grid{6, 1006, 1006};
    GridPlacement placement = test::identity_axes_placement({3.0, 503.0, 503.0});
};

const Plate& plate() {
    static const Plate p;
    return p;
}

const VoxelLattice& plate_lattice() {
    static const VoxelLattice lattice = [] {
        auto l = voxelize_into_lattice(plate().mesh, plate().grid, plate().placement, false, {}, kFillParity);
        return l.value_or(VoxelLattice{});
    }();
    return lattice;
}

constexpr std::uint64_t MiB = 1u << 20;

// Runs the pass at once in children with less memory to spare than it needs (the
// budgets in falling order): every child must end in success or AllocationFailed, and
// the tightest must fail.
void expect_allocation_failures(std::initializer_list<std::uint64_t> budgets, const std::function<int()>& pass) {
    // The plate and its lattice are made here, before any child starts with less memory.
    ASSERT_GT(plate_lattice().boundary_count, 0u);
    std::vector<std::pair<std::uint64_t, int>> children;
    for (const std::uint64_t budget : budgets) children.emplace_back(budget, test::start_limited_child(budget, pass));
    for (std::size_t k = 0; k < children.size(); ++k) {
        const auto [budget, child] = children[k];
        const test::ChildEnd end = test::wait_for_child(child);
        EXPECT_TRUE(end.exited) << "killed by signal " << end.signal << " with " << budget / MiB << " MiB to spare";
        if (!end.exited) continue;
        if (k + 1 == children.size()) {
            EXPECT_EQ(end.code, kAllocationFailed) << "with " << budget / MiB << " MiB to spare";
        } else {
            EXPECT_TRUE(end.code == kSucceeded || end.code == kAllocationFailed)
                << "exit " << end.code << " with " << budget / MiB << " MiB to spare";
        }
    }
}

TEST(AllocationFailure, PlateHasAboutTwoMillionBoundaryRecords) {
    ASSERT_EQ(plate_lattice().mask.size(), 6u * 1006u * 1006u);
    EXPECT_GT(plate_lattice().boundary_count, 2'000'000u);
    EXPECT_LT(plate_lattice().boundary_count, 2'100'000u);
}

TEST(AllocationFailure, VoxelisationEndsInAllocationFailed) {
    for (const std::uint8_t mode : {kFillParity, kFillOpen}) {
        const auto pass = [mode] {
            return outcome(voxelize_into_lattice(plate().mesh, plate().grid, plate().placement, false, {}, mode));
        };
        expect_allocation_failures({30 * MiB, 15 * MiB, 3 * MiB}, pass);
    }
}

TEST(AllocationFailure, SurfaceLinksEndInAllocationFailed) {
    const auto pass = [] {
        VoxelLattice lattice = plate_lattice();
        return outcome(build_surface_links_on(8, plate().mesh, plate().grid, plate().placement, false, lattice,
                                              LinkSkipBox{}));
    };
    // The pass needs some 300 MiB.
    expect_allocation_failures({200 * MiB, 100 * MiB, 30 * MiB}, pass);
}

TEST(AllocationFailure, WallNormalsEndInAllocationFailed) {
    const auto pass = [] {
        const GridSize g = plate().grid;
        const std::array<std::uint32_t, 3> dims{std::uint32_t(g.nx), std::uint32_t(g.ny), std::uint32_t(g.nz)};
        return outcome(build_wall_normals(plate().mesh, dims, plate().placement, 0, plate_lattice(),
                                          WallNormalOptions{}, std::nullopt, 16));
    };
    // The pass needs some 320 MiB.
    expect_allocation_failures({200 * MiB, 100 * MiB, 30 * MiB}, pass);
}

}  // namespace
}  // namespace kestrum
