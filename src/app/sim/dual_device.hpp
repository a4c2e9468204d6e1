#pragma once
// The two-device mode's side of the GPU devices: the device layout, as the start-up line
// and the error report show it, and the hook that opens the view's Vulkan device with a
// queue of the solver's family.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/gpu_devices.hpp"
#include "gpu/vulkan/native_access.hpp"

namespace kestrum {

// "one device", "one device (fallback: {reason})",
// "Vulkan: view queue family {}, solver compute family {}" or
// "D3D12: view DIRECT queue, solver COMPUTE queue".
std::string describe_device_queues(const GpuDevices& devices);

// The enabled extensions of the device the hook opened, for the solver's device over it.
using ExtensionCell = std::shared_ptr<std::vector<std::string>>;

// Asks for queue 0 of `compute_family` (flags 0, priority 1.0) besides the device's own,
// and copies the enabled extension names into `cell`, replacing what it held.
gpu::VulkanDeviceOpenHook dual_device_queue_family_hook(std::uint32_t compute_family, ExtensionCell cell);

}  // namespace kestrum
