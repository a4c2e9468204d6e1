#include "app/shell/vulkan_probe.hpp"

#include "gpu/instance.hpp"

namespace kestrum {

int probe_vulkan() {
    auto instance = gpu::Instance::create();
    if (!instance) return 2;
    auto adapter = instance->request_adapter({.power_preference = gpu::PowerPreference::HighPerformance});
    if (!adapter) return 2;
    // No optional features and the standard default limits, as any first device asks.
    gpu::DeviceDescriptor descriptor;
    descriptor.required_limits = gpu::Limits{};
    auto device = adapter->request_device(descriptor);
    return device ? 0 : 3;
}

}  // namespace kestrum
