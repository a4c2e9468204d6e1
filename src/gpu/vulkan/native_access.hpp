#pragma once
// The Vulkan objects behind the GPU interface's handles, for the two-device mode: two
// interface devices over one VkDevice that share native buffers and order their work with
// timeline semaphores. Everything else stays behind the interface.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gpu/buffer.hpp"
#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/queue.hpp"

namespace kestrum::gpu {

// The device functions that a caller owning native semaphores and buffers needs, taken
// from the device itself.
struct VulkanDeviceFunctions {
    PFN_vkCreateSemaphore create_semaphore = nullptr;
    PFN_vkDestroySemaphore destroy_semaphore = nullptr;
    PFN_vkWaitSemaphores wait_semaphores = nullptr;
    PFN_vkGetSemaphoreCounterValue get_semaphore_counter_value = nullptr;
    PFN_vkCreateBuffer create_buffer = nullptr;
    PFN_vkDestroyBuffer destroy_buffer = nullptr;
    PFN_vkGetBufferMemoryRequirements get_buffer_memory_requirements = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkBindBufferMemory bind_buffer_memory = nullptr;
};

// Valid while a handle of the device (or of any device over the same VkDevice) lives.
struct VulkanDeviceAccess {
    VkDevice device = VK_NULL_HANDLE;
    VulkanDeviceFunctions functions;
};

struct VulkanAdapterAccess {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
};

// Queue 0 of `family`. Its pending wait and signal lists are reached through
// add_wait_semaphore and add_signal_semaphore (queue_wait_signal.hpp).
struct VulkanQueueAccess {
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
};

VulkanDeviceAccess vulkan_device(const Device& device);
// The driver's result code as the layer words it in its own errors.
std::string vulkan_result_text(VkResult result);
VulkanAdapterAccess vulkan_adapter(const Adapter& adapter);

// A timeline semaphore of the device starting at 0; the caller destroys it.
VkResult create_timeline_semaphore(const VulkanDeviceAccess& device, VkSemaphore* semaphore);
// Waits at most `timeout_ns` for the timeline to reach `value`: VK_SUCCESS, VK_TIMEOUT or
// the driver's error.
VkResult wait_for_timeline(const VulkanDeviceAccess& device, VkSemaphore semaphore, std::uint64_t value,
                           std::uint64_t timeout_ns);
VulkanQueueAccess vulkan_queue(const Queue& queue);

// Called while the VkDevice is being created, with the queue requests so far (the
// device's own family first) and the extensions to enable; it may append requests. A
// family requested twice gets its one queue once.
using VulkanDeviceOpenHook =
    std::function<void(std::vector<VkDeviceQueueCreateInfo>& queues, const std::vector<const char*>& extensions)>;

// Adapter::request_device with a hook into the VkDevice's creation.
std::expected<Device, std::string> request_device_with_hook(const Adapter& adapter,
                                                            const DeviceDescriptor& descriptor,
                                                            const VulkanDeviceOpenHook& hook);

// A second interface device over `first`'s VkDevice, on queue 0 of `queue_family` (which
// the VkDevice must have been created with), with `first`'s features and limits and the
// given enabled extensions. It keeps the VkDevice alive after `first` is dropped. Two
// interface devices on one VkQueue share its lock and its wait and signal lists.
std::expected<Device, std::string> open_second_device(const Device& first, std::uint32_t queue_family,
                                                      std::span<const std::string> extensions);

// An interface buffer of `device` over a VkBuffer of the same VkDevice that the caller
// owns: dropping the wrapper frees neither the buffer nor its memory, so the caller keeps
// both until the last wrapper and the work using it are gone. The descriptor gives the
// buffer's size, usage (never a map usage: the memory is not the layer's) and label.
Buffer wrap_vulkan_buffer(const Device& device, VkBuffer buffer, const BufferDescriptor& descriptor);

}  // namespace kestrum::gpu
