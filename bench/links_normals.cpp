// Surface links and wall normals of the sample car on a grid of about 10 million
// cells (400 x 160 x 160), the car about 200 cells long. The lattice is voxelised
// once; each iteration rebuilds the links (on a fresh copy of the lattice) or the
// normals (on the renumbered lattice).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/mesh.hpp"
#include "geometry/surface_links.hpp"
#include "geometry/voxel.hpp"
#include "geometry/wall_normals.hpp"

#ifndef KESTRUM_ASSETS
#define KESTRUM_ASSETS "assets"
#endif

namespace {

using namespace kestrum;

constexpr GridSize grid{400, 160, 160};

struct CarGrid {
    TriangleMesh mesh;
    GridPlacement placement;
    VoxelLattice voxels;      // as the voxeliser numbered it
    VoxelLattice renumbered;  // after the surface links
};

TriangleMesh read_car() {
    std::ifstream in(std::string(KESTRUM_ASSETS) + "/car.stl", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    auto mesh = read_stl(std::string_view(bytes.data(), bytes.size()));
    if (!mesh) throw std::runtime_error("cannot read assets/car.stl");
    return std::move(*mesh);
}

// The sample car stands up +z with its front towards -y; 200 cells long, 2 cells
// above the floor, in the middle of the tunnel's width.
GridPlacement car_placement(const TriangleMesh& mesh) {
    GridPlacement p;
    p.up_axis = 2;
    p.up_sign = 1;
    p.front_axis = 1;
    p.front_sign = -1;
    p.unit_scale = 1.0;
    p.reference_length = double(mesh.max[1]) - double(mesh.min[1]);
    p.resolution = 200.0;
    const double cells_per_metre = p.resolution / p.reference_length;
    const double height = double(mesh.max[2]) - double(mesh.min[2]);
    p.origin = {140.0, height * 0.5 * cells_per_metre + 2.0, 80.0};
    return p;
}

const CarGrid& car_grid() {
    static const CarGrid car = [] {
        CarGrid c;
        c.mesh = read_car();
        c.placement = car_placement(c.mesh);
        auto lattice = voxelize_into_lattice(c.mesh, grid, c.placement, false, {}, kFillAutomatic);
        if (!lattice) throw std::runtime_error(std::string(message(lattice.error())));
        c.voxels = *lattice;
        c.renumbered = *lattice;
        auto links = build_surface_links(c.mesh, grid, c.placement, false, c.renumbered, {});
        if (!links) throw std::runtime_error(std::string(message(links.error())));
        return c;
    }();
    return car;
}

void report(benchmark::State& state, const VoxelLattice& lattice) {
    state.counters["cells"] = double(lattice.mask.size());
    state.counters["boundary_cells"] = double(lattice.boundary_count);
    state.counters["boundary_cells_per_s"] = benchmark::Counter(
        double(lattice.boundary_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SurfaceLinksCar10M(benchmark::State& state) {
    const CarGrid& car = car_grid();
    for (auto _ : state) {
        state.PauseTiming();
        VoxelLattice lattice = car.voxels;
        state.ResumeTiming();
        auto links = build_surface_links(car.mesh, grid, car.placement, false, lattice, {});
        benchmark::DoNotOptimize(links);
    }
    report(state, car.voxels);
}

// Wall normals alone (edge cosine 0) or with the sharp mesh edges marked.
void BM_WallNormalsCar10M(benchmark::State& state, WallNormalOptions options) {
    const CarGrid& car = car_grid();
    for (auto _ : state) {
        auto normals = build_wall_normals_default(car.mesh, {400, 160, 160}, car.placement, 0,
                                                  car.renumbered, options, std::nullopt);
        benchmark::DoNotOptimize(normals);
    }
    report(state, car.renumbered);
}

BENCHMARK(BM_SurfaceLinksCar10M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WallNormalsCar10M, plain, WallNormalOptions{0.0, 0.0, 1.0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WallNormalsCar10M, sharp_edges, WallNormalOptions{0.0, 0.5, 1.5, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
