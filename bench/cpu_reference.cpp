// Cell updates per second of the CPU reference step (the oracle of the GPU batch check)
// and of the population code, on a channel with a block in it.
#include <benchmark/benchmark.h>

#include <vector>

#include "lbm/cpu_reference.hpp"
#include "shared/cpu_reference_scene.hpp"

namespace {

using namespace kestrum;

// A channel twice as long as it is wide, a solid block in the middle, a floor, and air
// at the inflow speed.
struct Channel {
    test::Scene scene;

    explicit Channel(std::uint32_t n)
        : scene(test::make_scene({2 * n, n, n}, [n](int x, int y, int z) {
              const int c = static_cast<int>(n);
              return x >= c / 2 && x < c && y >= c / 4 && y < c / 2 && z >= c / 4 && z < c / 2;
          })) {
        scene.floor = true;
        test::set_flow(scene, [](int, int, int) { return Vec3f{0.05f, 0.0f, 0.0f}; });
    }

    CpuReferenceInputs inputs(bool mid) const {
        CpuReferenceInputs in = scene.inputs();
        in.tau0 = 0.52;
        in.inflow_speed = 0.05f;
        in.mid = mid;
        in.floor_kind = FloorKind::moving;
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
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channel.scene.populations.size()));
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
