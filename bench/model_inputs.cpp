// What the CPU prepares before a Fast/Mid model goes to the GPU: the cell classes, the
// packed mask and the cell lists of one grid.
#include <benchmark/benchmark.h>

#include <vector>

#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum {
namespace {

// A 2n x n x n channel with a solid ball of radius n/4 wrapped in boundary cells.
struct Channel {
    GridDims dims;
    std::vector<std::uint32_t> mask;

    explicit Channel(std::uint32_t n) : dims{2 * n, n, n} {
        mask.assign(grid_cell_count(dims), 0);
        // The same centre c serves all three axes, so the ball sits a quarter of the way along x:
        // for n = 32 the grid is 64 x 32 x 32, r = 8 and the centre is (16, 16, 16).
        const double r = n / 4.0, c = n / 2.0;
        // Boundary cells are numbered from 2 in scan order, since 0 marks cells outside the ball
        // and its shell and 1 marks the solid. No two boundary cells share a number.
        std::uint32_t next = 2;
        for (std::uint32_t z = 0; z < dims.nz; ++z)
            for (std::uint32_t y = 0; y < dims.ny; ++y)
                for (std::uint32_t x = 0; x < dims.nx; ++x) {
                    // c is a double, so x - c is computed in floating point and goes negative
                    // below the centre instead of wrapping round.
                    const double d2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
                    const std::uint64_t i = x + std::uint64_t{dims.nx} * (y + std::uint64_t{dims.ny} * z);
                    if (d2 <= r * r) {
                        mask[i] = 1;
                    } else if (d2 <= (r + 1) * (r + 1)) {
                        mask[i] = next++;
                    }
                }
    }
};

void BM_CellClasses(benchmark::State& state) {
    // Built before the timed loop, so filling the mask does not count towards the result.
    const Channel channel(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(build_cell_classes(channel.dims, channel.mask));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channel.mask.size()));
}
BENCHMARK(BM_CellClasses)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond);

void BM_PackModelMask(benchmark::State& state) {
    const Channel channel(static_cast<std::uint32_t>(state.range(0)));
    // Kept outside the loop because the counter below needs the packed size after the last
    // iteration.
    std::size_t words = 0;
    for (auto _ : state) {
        const auto packed = pack_model_mask(channel.mask);
        words = packed.size();
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channel.mask.size()));
    state.counters["bytes_per_cell"] = 4.0 * static_cast<double>(words) / static_cast<double>(channel.mask.size());
}
BENCHMARK(BM_PackModelMask)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond);

void BM_CellLists(benchmark::State& state) {
    const Channel channel(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        // One iteration builds all three kinds of list, so the reported time is their sum while
        // the cells are counted once.
        benchmark::DoNotOptimize(split_rest_lists(channel.dims, channel.mask, std::nullopt, {true, false, true}));
        benchmark::DoNotOptimize(domain_face_cells(channel.dims, channel.mask));
        benchmark::DoNotOptimize(open_face_cell_list(channel.dims, channel.mask, {}));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channel.mask.size()));
}
BENCHMARK(BM_CellLists)->Arg(32)->Arg(96)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
