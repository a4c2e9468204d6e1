#pragma once
// The device layout of the process's GPU devices, as the start-up line and the error
// report show it.
#include <string>

#include "app/shell/gpu_devices.hpp"

namespace kestrum {

// "one device", "one device (fallback: {reason})",
// "Vulkan: view queue family {}, solver compute family {}" or
// "D3D12: view DIRECT queue, solver COMPUTE queue".
std::string describe_device_queues(const GpuDevices& devices);

}  // namespace kestrum
