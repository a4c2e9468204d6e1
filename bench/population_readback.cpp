// CPU work of a checked read-back: bringing binary32 populations back to binary16
// codes (devices without 16-bit shader floats) and folding a grid into the flow
// statistics, for grids of 32³ to 128³ cells.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"

namespace {

using namespace kestrum;

// Builds 19 directions of binary32 values as raw bytes. Each direction takes
// population_stride(cells) entries, which sets the buffer's size rather than the plain cell count.
std::vector<std::byte> wide_populations(std::uint64_t cells) {
    const std::uint64_t count = 19 * population_stride(cells);
    std::vector<std::byte> bytes(count * 4);
    for (std::uint64_t k = 0; k < count; ++k) {
        // The multiplier scatters neighbouring entries over the codes 0x2000 to 0x4FFF, all
        // positive, normal and finite (0.0078 to just under 32). For k = 1 the remainder is 6577,
        // giving code 0x39B1, about 0.711. Each value is exactly a binary16 number, so narrowing
        // loses nothing.
        const float value = half_bits_to_float(static_cast<std::uint16_t>(0x2000 + (k * 2654435761u) % 0x3000));
        std::memcpy(bytes.data() + 4 * k, &value, 4);
    }
    return bytes;
}

void BM_NarrowPopulations(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    // Built outside the loop, so making the input is not timed.
    const std::vector<std::byte> wide = wide_populations(side * side * side);
    for (auto _ : state) {
        auto codes = narrow_population_bytes(wide);
        benchmark::DoNotOptimize(codes.data());
    }
    // Counts the binary32 bytes read, not the half as many written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wide.size()));
    state.counters["cells/s"] = benchmark::Counter(static_cast<double>(side * side * side * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NarrowPopulations)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_AddReadbackToFlowStats(benchmark::State& state) {
    const auto side = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t cells = side * side * side;
    const std::vector<std::byte> codes = narrow_population_bytes(wide_populations(cells));
    std::vector<std::byte> fields(cells * 8);
    for (std::uint64_t c = 0; c < cells; ++c) {
        // The second value cycles through 7 steps and the last through 11, so the pattern repeats
        // only after 77 cells.
        const PackedField field = pack_macro_field(0.05f, 0.001f * (c % 7), 0.0f, 1.0f + 1e-4f * (c % 11)).value();
        std::memcpy(fields.data() + 8 * c, field.words.data(), 8);
    }
    std::vector<std::uint8_t> solid(cells, 0);
    // Marks every ninth cell from cell 0 as solid, 3641 of the 32768 cells at side 32, so the fold
    // meets both kinds.
    for (std::uint64_t c = 0; c < cells; c += 9) solid[c] = 1;
    for (auto _ : state) {
        // Fresh statistics for each iteration keep one fold from adding to the last.
        FlowStats stats;
        auto result = add_readback_to_flow_stats(stats, codes, fields, solid);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(stats);
    }
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(cells * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddReadbackToFlowStats)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
