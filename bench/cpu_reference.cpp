// Cell updates per second of the CPU reference step (the oracle of the GPU batch check)
// and of the population code, on a channel with a block in it.
#include <benchmark/benchmark.h>

#include <vector>

#include "lbm/cpu_reference.hpp"

namespace {

using namespace kestrum;

struct Channel {
    GridDims dims;
    std::vector<std::uint32_t> mask;
    std::vector<std::uint8_t> solid;
    std::vector<float> fractions;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> normals;
    std::vector<D3q19Populations> populations;
    std::vector<PackedField> fields;

    explicit Channel(std::uint32_t n) : dims{2 * n, n, n} {
        const std::size_t cells = std::size_t{dims.nx} * dims.ny * dims.nz;
        mask.assign(cells, 0);
        solid.assign(cells, 0);
        normals.assign(cells, {0, 0});
        // A solid block in the middle; its fluid neighbours become boundary cells.
        const auto index = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
            return x + dims.nx * (y + dims.ny * std::size_t{z});
        };
        for (std::uint32_t z = n / 4; z < n / 2; ++z)
            for (std::uint32_t y = n / 4; y < n / 2; ++y)
                for (std::uint32_t x = n / 2; x < n; ++x) mask[index(x, y, z)] = 1, solid[index(x, y, z)] = 1;
        std::uint32_t records = 0;
        for (std::uint32_t z = 1; z + 1 < n; ++z)
            for (std::uint32_t y = 1; y + 1 < n; ++y)
                for (std::uint32_t x = 1; x + 1 < dims.nx; ++x) {
                    const std::size_t i = index(x, y, z);
                    if (solid[i]) continue;
                    bool near = false;
                    for (int d = -1; d <= 1; d += 2)
                        near = near || solid[index(x + d, y, z)] || solid[index(x, y + d, z)] ||
                               solid[index(x, y, z + d)];
                    if (!near) continue;
                    mask[i] = 2 + records++;
                    fractions.insert(fractions.end(), 27, 0.4f);
                }
        populations.assign(cells, d3q19_equilibrium(1.0f, {0.05f, 0.0f, 0.0f}));
        fields.assign(cells, *pack_macro_field(0.05f, 0.0f, 0.0f, 1.0f));
    }

    CpuReferenceInputs inputs(bool mid) const {
        CpuReferenceInputs in;
        in.dims = dims;
        in.geometry = {mask, solid, fractions, normals, false, true};
        in.populations = populations;
        in.fields = fields;
        in.tau0 = 0.52;
        in.inflow_speed = 0.05f;
        in.mid = mid;
        in.floor_kind = 3;
        in.sponge_width = 8.0f;
        return in;
    }
};

void BM_CpuReferenceStep(benchmark::State& state) {
    const Channel channel(static_cast<std::uint32_t>(state.range(0)));
    const auto in = channel.inputs(state.range(1) != 0);
    for (auto _ : state) {
        auto out = run_cpu_reference_threads(in);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channel.populations.size()));
    state.SetLabel(state.range(1) ? "Mid" : "Fast");
}
BENCHMARK(BM_CpuReferenceStep)->Args({16, 0})->Args({32, 0})->Args({32, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PopulationCodeRoundTrip(benchmark::State& state) {
    std::vector<float> values(4096);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.02f + 1e-5f * static_cast<float>(i);
    for (auto _ : state) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < values.size(); ++i)
            sum += decode_population(i % 19, encode_population(i % 19, values[i]));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_PopulationCodeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
