// Blocking read-back speed: mapping a staging buffer, waiting for the device and copying
// its bytes into CPU memory, for buffers from 4 KiB to 64 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

#include "gpu/instance.hpp"
#include "gpu/readback.hpp"

namespace {

using namespace kestrum::gpu;

// The device is made once, by the function-local static on the first call, so the runs at 4 KiB,
// 64 KiB, 1 MiB, 16 MiB and 64 MiB share it and none of them times its creation. A throw leaves
// the static unset.
const Device& bench_device() {
    static const Device device = [] {
        auto instance = Instance::create();
        if (!instance) throw std::runtime_error(instance.error());
        auto adapter = instance->request_adapter();
        if (!adapter) throw std::runtime_error("no GPU adapter");
        auto device = adapter->request_device();
        if (!device) throw std::runtime_error(device.error());
        return *device;
    }();
    return device;
}

void BM_ReadBufferBlocking(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Device& device = bench_device();
    const std::uint64_t sizes[] = {size};
    // The staging buffer is made before the loop, so its allocation is not timed and each
    // iteration reads the same one.
    auto segments = create_readback_segments(device, "bench readback", sizes);
    for (auto _ : state) {
        auto bytes = read_buffer_blocking(device, {segments[0].buffer});
        if (!bytes) state.SkipWithError("read-back failed");
        benchmark::DoNotOptimize(bytes);
    }
    // Bytes over all iterations, which the library divides by the time to report a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReadBufferBlocking)->RangeMultiplier(16)->Range(4 << 10, 64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
