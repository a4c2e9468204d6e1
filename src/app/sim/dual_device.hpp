#pragma once
// The process's GPU devices: one device for the view and the solver, or a pair on one
// adapter (the view's queue and a separate compute queue for the solver).
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum {

enum class GpuDevicesKind : std::uint8_t { One = 0, VulkanPair = 1, D3d12Pair = 2 };

// Made once by the window set-up and shared with the solver side.
struct GpuDevices {
    GpuDevicesKind kind = GpuDevicesKind::One;
    // With one device: why the "auto" mode fell back to it, if it did.
    std::optional<std::string> fallback_reason{};
    gpu::Device view_device{};
    gpu::Queue view_queue{};
    // Present with a pair; with one device the solver uses the view device.
    gpu::Device solver_device{};
    gpu::Queue solver_queue{};
    gpu::Adapter adapter{};
    std::uint32_t view_queue_family = 0;    // with a Vulkan pair
    std::uint32_t solver_queue_family = 0;  // with a Vulkan pair
};

// The device layout as one line: "one device", "one device (fallback: {reason})",
// "Vulkan: view queue family {}, solver compute family {}" or
// "D3D12: view DIRECT queue, solver COMPUTE queue".
std::string describe_device_queues(const GpuDevices& devices);

}  // namespace kestrum
