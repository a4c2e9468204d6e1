#pragma once
// The process's GPU devices: one device, or a pair on one adapter where the solver has a
// device of its own. Made once by the window's GPU set-up and shared with every run.
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum {

enum class DeviceMode : std::uint32_t {
    OneDevice = 0,
    VulkanPair = 1,
    D3d12Pair = 2,
};

struct GpuDevices {
    DeviceMode kind = DeviceMode::OneDevice;
    // With one device: why the "auto" choice fell back from two.
    std::optional<std::string> fallback_reason;
    gpu::Device view_device;
    gpu::Queue view_queue;
    // Only with a pair; one device serves the view and the solver alike.
    std::optional<gpu::Device> solver_device_of_pair;
    std::optional<gpu::Queue> solver_queue_of_pair;
    gpu::Adapter adapter;
    std::uint32_t view_queue_family = 0;
    std::uint32_t solver_queue_family = 0;

    const gpu::Device& solver_device() const { return solver_device_of_pair ? *solver_device_of_pair : view_device; }
    const gpu::Queue& solver_queue() const { return solver_queue_of_pair ? *solver_queue_of_pair : view_queue; }
};

}  // namespace kestrum
