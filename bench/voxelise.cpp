// CPU voxeliser speed: the sample car at about 10 M cells and a 1,000,000-triangle
// sphere at about 50 M cells, each with one worker and with every processor; then
// the surface links and wall normals of the voxelised car.
// Argument 0 of each case is the worker cap (0: all processors). For a true
// one-core figure also run the program under `taskset -c 0`, since the surface
// raster sizes its thread count by the processor count, not by the cap.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/par.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;

TriangleMesh read_car() {
    std::ifstream in(kestrum::test::assets_dir() + "/car.stl", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(bytes);
    if (!mesh) throw std::runtime_error("assets/car.stl could not be read");
    return *mesh;
}

// A closed UV sphere of radius 1 with about `triangles` triangles.
TriangleMesh sphere_mesh(std::size_t triangles) {
    const int n = static_cast<int>(std::sqrt(triangles / 2.0));
    const auto point = [&](int ring, int seg) -> Vertex {
        if (ring == 0) return {0.0f, 1.0f, 0.0f};
        if (ring == n) return {0.0f, -1.0f, 0.0f};
        const double theta = std::numbers::pi * ring / n, phi = 2.0 * std::numbers::pi * (seg % n) / n;
        return {float(std::sin(theta) * std::cos(phi)), float(std::cos(theta)), float(std::sin(theta) * std::sin(phi))};
    };
    std::vector<Triangle> out;
    out.reserve(2 * std::size_t(n) * n);
    for (int r = 0; r < n; ++r)
        for (int s = 0; s < n; ++s) {
            if (r != 0) out.push_back({{point(r, s), point(r, s + 1), point(r + 1, s + 1)}});
            if (r != n - 1) out.push_back({{point(r, s), point(r + 1, s + 1), point(r + 1, s)}});
        }
    return make_triangle_mesh(std::move(out));
}

struct Case {
    TriangleMesh mesh;
    GridSize grid;
    GridPlacement placement;
};

// The car (up +z, front -y, metres) three body lengths long in a 400 x 125 x 200 grid.
const Case& car_case() {
    static const Case c = [] {
        Case k{read_car(), {400, 125, 200}, {}};
        k.placement.up_axis = 2;
        k.placement.up_sign = 1;
        k.placement.front_axis = 1;
        k.placement.front_sign = -1;
        k.placement.unit_scale = 1.0;
        k.placement.reference_length = double(k.mesh.max[1]) - double(k.mesh.min[1]);
        k.placement.resolution = 400.0 / 3.0;
        k.placement.origin = {140.0, 40.0, 100.0};
        return k;
    }();
    return c;
}

// The 1 M-triangle sphere, 220 cells across, in a 370^3 grid.
const Case& sphere_case() {
    static const Case c = [] {
        Case k{sphere_mesh(1'000'000), {370, 370, 370}, {}};
        k.placement.reference_length = 2.0;
        k.placement.resolution = 220.0;
        k.placement.origin = {185.3, 185.1, 184.9};
        return k;
    }();
    return c;
}

void run(benchmark::State& state, const Case& c, std::uint8_t fill_mode) {
    set_par_worker_cap(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        auto lattice = voxelize_into_lattice(c.mesh, c.grid, c.placement, false, {}, fill_mode);
        if (!lattice) {
            state.SkipWithError(std::string(message(lattice.error())).c_str());
            break;
        }
        benchmark::DoNotOptimize(lattice->mask.data());
        state.counters["solid"] = double(lattice->solid_cells);
        state.counters["boundary"] = double(lattice->boundary_count);
    }
    state.counters["cells"] = double(c.grid.nx) * c.grid.ny * c.grid.nz;
    state.counters["triangles"] = double(c.mesh.triangles.size());
    set_par_worker_cap(0);
}

void BM_VoxeliseCar(benchmark::State& state) { run(state, car_case(), kFillAutomatic); }
void BM_VoxeliseCarOpenFill(benchmark::State& state) { run(state, car_case(), kFillOpen); }
void BM_VoxeliseSphere1M(benchmark::State& state) { run(state, sphere_case(), kFillAutomatic); }
void BM_VoxeliseSphere1MOpenFill(benchmark::State& state) { run(state, sphere_case(), kFillOpen); }

// The car voxelised once, before and after its boundary cells were renumbered by the
// surface links.
struct CarLattices {
    VoxelLattice voxelised;
    VoxelLattice linked;
};

const CarLattices& car_lattices() {
    static const CarLattices lattices = [] {
        const Case& c = car_case();
        auto lattice = voxelize_into_lattice(c.mesh, c.grid, c.placement, false, {}, kFillAutomatic);
        if (!lattice) throw std::runtime_error(std::string(message(lattice.error())));
        CarLattices l{*lattice, *lattice};
        if (!build_surface_links(c.mesh, c.grid, c.placement, false, l.linked, {})) {
            throw std::runtime_error("surface links of the car failed");
        }
        return l;
    }();
    return lattices;
}

void count_boundary(benchmark::State& state, const VoxelLattice& lattice) {
    state.counters["cells"] = double(lattice.mask.size());
    state.counters["boundary"] = double(lattice.boundary_count);
    state.counters["boundary_per_s"] = benchmark::Counter(
        double(lattice.boundary_count) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Argument 0: the processor count the slabs and workers follow (0: the machine's).
void BM_SurfaceLinksCar(benchmark::State& state) {
    const Case& c = car_case();
    const CarLattices& l = car_lattices();
    const std::size_t processors = state.range(0) ? std::size_t(state.range(0)) : processor_count();
    for (auto _ : state) {
        state.PauseTiming();
        VoxelLattice lattice = l.voxelised;
        state.ResumeTiming();
        auto links = build_surface_links_on(processors, c.mesh, c.grid, c.placement, false, lattice, {});
        benchmark::DoNotOptimize(links);
    }
    count_boundary(state, l.voxelised);
}

// Argument 0: the worker cap (0: all processors); plain normals, or with the sharp
// mesh edges marked.
void wall_normals(benchmark::State& state, const WallNormalOptions& options) {
    const Case& c = car_case();
    const CarLattices& l = car_lattices();
    const std::array<std::uint32_t, 3> dims{std::uint32_t(c.grid.nx), std::uint32_t(c.grid.ny),
                                            std::uint32_t(c.grid.nz)};
    set_par_worker_cap(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        auto normals = build_wall_normals_default(c.mesh, dims, c.placement, 0, l.linked, options,
                                                  std::nullopt);
        benchmark::DoNotOptimize(normals);
    }
    set_par_worker_cap(0);
    count_boundary(state, l.linked);
}

void BM_WallNormalsCar(benchmark::State& state) { wall_normals(state, {0.0, 0.0, 1.0, 0}); }
void BM_WallNormalsCarSharpEdges(benchmark::State& state) { wall_normals(state, {0.0, 0.5, 1.5, 0}); }

BENCHMARK(BM_VoxeliseCar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseCarOpenFill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseSphere1M)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseSphere1MOpenFill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SurfaceLinksCar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallNormalsCar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallNormalsCarSharpEdges)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
