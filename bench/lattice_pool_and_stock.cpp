// Band mask of a placed sphere, lattice pool take with and without a pooled buffer, and the
// write and read-back of one stored position through the stock's file format.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "refine/ahead/prefetch_stock.hpp"
#include "refine/levels/lattice_pool.hpp"

namespace {

using namespace kestrum;

// Builds a latitude-longitude mesh of 2 * rings * segments triangles, so 120 by 240 gives 57600.
// Each patch between two rings is split along one diagonal. At the poles a whole ring falls on one
// point, so one triangle of each pair there shrinks to practically no area.
std::vector<Triangle> sphere(double cx, double cy, double cz, double r, int rings, int segments) {
    auto at = [&](int i, int j) {
        const double theta = std::numbers::pi * i / rings;
        const double phi = 2.0 * std::numbers::pi * j / segments;
        return Vertex{static_cast<float>(cx + r * std::sin(theta) * std::cos(phi)),
                      static_cast<float>(cy + r * std::sin(theta) * std::sin(phi)),
                      static_cast<float>(cz + r * std::cos(theta))};
    };
    std::vector<Triangle> triangles;
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            triangles.push_back(Triangle{{at(i, j), at(i + 1, j), at(i + 1, j + 1)}});
            triangles.push_back(Triangle{{at(i, j), at(i + 1, j + 1), at(i, j + 1)}});
        }
    }
    return triangles;
}

void BM_TriangleBandMask(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    // The radius of n / 3 about the centre n / 2 keeps the surface between n / 6 and 5n / 6 on
    // each axis, about 10.7 to 53.3 for n = 64, so it never reaches the grid's edge. The mesh is
    // built before the loop and stays out of the timing.
    const auto triangles = sphere(n / 2.0, n / 2.0, n / 2.0, n / 3.0, 120, 240);
    for (auto _ : state) {
        auto mask = triangle_band_mask(triangles, n, n, n);
        benchmark::DoNotOptimize(mask);
    }
    state.counters["triangles"] = static_cast<double>(triangles.size());
    // The counter takes the cells of one iteration, 262144 for n = 64; the flag multiplies them by
    // the iteration count before dividing by time.
    state.counters["cells/s"] = benchmark::Counter(static_cast<double>(n) * n * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TriangleBandMask)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_LatticePoolTake(benchmark::State& state) {
    // Both branches write the variable, so a value inherited from the shell cannot decide which
    // case is measured.
    const bool pooled = state.range(0) != 0;
    if (pooled) {
        setenv("KESTRUM_LATTICE_POOL", "1", 1);
    } else {
        unsetenv("KESTRUM_LATTICE_POOL");
    }
    const TriangleMesh mesh = make_triangle_mesh(sphere(0.0, 0.0, 0.0, 1.0, 400, 800));
    GridPlacement placement;
    placement.origin = {100.0, 100.0, 100.0};
    placement.resolution = 100.0;
    for (auto _ : state) {
        // The result dies at the end of each pass, so its destruction is timed too and no earlier
        // result is still held when the next take begins.
        auto placed = lattice_pool_take(mesh, placement);
        benchmark::DoNotOptimize(placed);
    }
    release_lattice_pool();
    unsetenv("KESTRUM_LATTICE_POOL");
    state.SetLabel(pooled ? "pool on" : "pool off");
    state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
}
BENCHMARK(BM_LatticePoolTake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StockFileRoundTrip(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    StockEntry entry;
    LevelLattice lattice;
    lattice.mask.assign(words, 7);
    lattice.links.assign(words / 8, 3);
    entry.lattices = std::make_shared<std::vector<LevelLattice>>(std::vector<LevelLattice>{lattice});
    entry.normals = std::make_shared<std::vector<LevelNormals>>(std::vector<LevelNormals>{{std::vector<std::uint32_t>(words / 8, 1), 1}});
    // The process id keeps benchmark processes running at the same time from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kestrum-bench-stock-" + std::to_string(::getpid()) + ".bin");
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (!write_stock_file(path, entry)) state.SkipWithError("write failed");
        bytes = std::filesystem::file_size(path);
        // A fresh entry each pass means the read never starts from one already filled.
        StockEntry back;
        if (!read_stock_file(path, back)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
    std::filesystem::remove(path);
    // Every byte counts twice, once written and once read: a 1000-byte file over 10 iterations
    // reports 20000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes * state.iterations()));
}
BENCHMARK(BM_StockFileRoundTrip)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
