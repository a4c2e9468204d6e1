#include "app/sim/dual_device.hpp"

#include <fmt/format.h>

namespace kestrum {

std::string describe_device_queues(const GpuDevices& devices) {
    switch (devices.kind) {
    case GpuDevicesKind::D3d12Pair: return "D3D12: view DIRECT queue, solver COMPUTE queue";
    case GpuDevicesKind::VulkanPair:
        return fmt::format("Vulkan: view queue family {}, solver compute family {}", devices.view_queue_family,
                           devices.solver_queue_family);
    case GpuDevicesKind::One: break;
    }
    if (devices.fallback_reason) return fmt::format("one device (fallback: {})", *devices.fallback_reason);
    return "one device";
}

}  // namespace kestrum
