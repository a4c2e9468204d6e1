/*
 * Opens instance, adapter and device in turn and stops at the first that fails.
 */
#include "support/bench_gpu.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace kestrum::bench {

std::optional<BenchGpu> open_bench_gpu(const std::string& label, std::span<const gpu::Feature> wanted) {
    auto instance = gpu::Instance::create();
    if (!instance) return std::nullopt;
    auto adapter = instance->request_adapter();
    if (!adapter) return std::nullopt;
    gpu::Features features;
    // Requesting a feature the adapter lacks would fail the device request, so missing ones are
    // dropped silently; callers that depend on one must check the device.
    for (const gpu::Feature f : wanted)
        if (adapter->features().contains(f)) features.insert(f);
    auto device = adapter->request_device({label, features});
    if (!device) {
        fmt::print(stderr, "no device: {}\n", device.error());
        return std::nullopt;
    }
    return BenchGpu{std::move(*instance), *device, device->queue(), adapter->info().name};
}

}  // namespace kestrum::bench
