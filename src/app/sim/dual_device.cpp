#include "app/sim/dual_device.hpp"

#include <fmt/format.h>

namespace kestrum {

std::string describe_device_queues(const GpuDevices& devices) {
    switch (devices.kind) {
    case DeviceMode::D3d12Pair: return "D3D12: view DIRECT queue, solver COMPUTE queue";
    case DeviceMode::VulkanPair:
        return fmt::format("Vulkan: view queue family {}, solver compute family {}", devices.view_queue_family,
                           devices.solver_queue_family);
    case DeviceMode::OneDevice: break;
    }
    if (devices.fallback_reason) return fmt::format("one device (fallback: {})", *devices.fallback_reason);
    return "one device";
}

gpu::VulkanDeviceOpenHook dual_device_queue_family_hook(std::uint32_t compute_family, ExtensionCell cell) {
    return [compute_family, cell = std::move(cell)](std::vector<VkDeviceQueueCreateInfo>& queues,
                                                    const std::vector<const char*>& extensions) {
        // The create info points at it until the device is made, so it must outlive the call.
        static constexpr float priority = 1.0f;
        VkDeviceQueueCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.flags = 0;
        info.queueFamilyIndex = compute_family;
        info.queueCount = 1;
        info.pQueuePriorities = &priority;
        queues.push_back(info);
        cell->assign(extensions.begin(), extensions.end());
    };
}

}  // namespace kestrum
