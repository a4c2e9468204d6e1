// CPU voxeliser speed: the sample car at about 10 M cells and a 1,000,000-triangle
// sphere at about 50 M cells, each with one worker and with every processor.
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
#include "geometry/voxel.hpp"

namespace {

using namespace kestrum;

TriangleMesh read_car() {
    std::ifstream in(std::string(KESTRUM_ASSETS) + "/car.stl", std::ios::binary);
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

BENCHMARK(BM_VoxeliseCar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseCarOpenFill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseSphere1M)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxeliseSphere1MOpenFill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
