// The per-level tables a Precise construction makes on the CPU before any buffer exists, on a
// level of n x n/2 x n/2 cells around a solid block whose shell is wall cells: the links
// table with its lists, the compact mask, the dead-neighbour words and the wall normals.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "precise/precise_wall_tables.hpp"

namespace kestrum {
namespace {

struct BlockLevel {
    LevelGeometry geometry;
    PreciseLevelInput input;
};

// A block over the middle third of each axis; its outer layer holds the wall cells.
BlockLevel block_level(std::uint32_t n) {
    BlockLevel level;
    const GridDims dims{n, n / 2, n / 2};
    LevelGeometry& g = level.geometry;
    g.mask.assign(dims.cells(), 0);
    g.cell_normal.assign(dims.cells(), {0u, 0u});
    const auto lo = [&](int a) { return dims[a] / 3; };
    const auto hi = [&](int a) { return 2 * dims[a] / 3; };
    std::uint32_t walls = 0;
    for (std::uint32_t z = lo(2); z <= hi(2); ++z) {
        for (std::uint32_t y = lo(1); y <= hi(1); ++y) {
            for (std::uint32_t x = lo(0); x <= hi(0); ++x) {
                const bool shell = x == lo(0) || x == hi(0) || y == lo(1) || y == hi(1) || z == lo(2) || z == hi(2);
                const std::uint64_t k = dims.index(x, y, z);
                g.mask[k] = shell ? 2 + walls : 1;
                if (shell) g.cell_normal[k] = {0x7f00u + walls++, 0u};
            }
        }
    }
    g.boundary_count = walls;
    g.links.assign(std::uint64_t{7} * walls, 0x80808080u);
    level.input.dims = dims;
    level.input.geometry = &level.geometry;
    return level;
}

PreciseRunDescription plain_run() {
    PreciseRunDescription run;
    run.tau = 0.51;
    run.lattice_inflow = 0.04f;
    run.coarse_cells_per_length = 32.0f;
    run.finest_cell_mm = 2.0;
    return run;
}

void BM_LinksTable(benchmark::State& state) {
    const BlockLevel level = block_level(static_cast<std::uint32_t>(state.range(0)));
    const PreciseRunDescription run = plain_run();
    for (auto _ : state) benchmark::DoNotOptimize(build_precise_wall_tables(run, level.input, 0, 1, {}));
    state.counters["cells"] = static_cast<double>(level.geometry.mask.size());
    state.counters["walls"] = level.geometry.boundary_count;
}
BENCHMARK(BM_LinksTable)->Arg(128)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_CompactMask(benchmark::State& state) {
    const BlockLevel level = block_level(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(precise_compact_mask(level.geometry.mask));
}
BENCHMARK(BM_CompactMask)->Arg(128)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_DeadNeighbours(benchmark::State& state) {
    const BlockLevel level = block_level(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(precise_dead_neighbour_words(level.geometry.mask, level.input.dims,
                                                              level.geometry.boundary_count));
    }
}
BENCHMARK(BM_DeadNeighbours)->Arg(128)->Arg(384)->Unit(benchmark::kMillisecond);

void BM_WallNormals(benchmark::State& state) {
    const BlockLevel level = block_level(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(precise_wall_normal_words(level.geometry, true));
}
BENCHMARK(BM_WallNormals)->Arg(128)->Arg(384)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
