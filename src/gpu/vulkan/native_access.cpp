/*
 * Opens the interface's handles to give out the Vulkan objects under them, and builds interface
 * devices and buffers on top of native objects that already exist. The access functions follow a
 * handle to its state and core and return plain copies, which keep nothing alive. The semaphore
 * helpers work from such a copy alone. A second device shares the first one's native device but
 * gets its own core and state, and a buffer wrapped for either device belongs to that device's
 * core.
 */
#include "gpu/vulkan/native_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

using detail::Internal;

VulkanDeviceAccess vulkan_device(const Device& device) {
    const auto& native = *device.state(Internal{})->core->native;
    return {native.device, native.functions};
}

std::string vulkan_result_text(VkResult result) { return detail::vk_result_text(result); }

VkResult create_timeline_semaphore(const VulkanDeviceAccess& device, VkSemaphore* semaphore) {
    VkSemaphoreTypeCreateInfo type{};
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // Without this chained struct Vulkan would create a binary semaphore, which has no counter to
    // wait on. No allocator is passed at creation, so the semaphore must be destroyed with a null
    // allocator too.
    info.pNext = &type;
    return device.functions.create_semaphore(device.device, &info, nullptr, semaphore);
}

VkResult wait_for_timeline(const VulkanDeviceAccess& device, VkSemaphore semaphore, std::uint64_t value,
                           std::uint64_t timeout_ns) {
    VkSemaphoreWaitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    info.semaphoreCount = 1;
    info.pSemaphores = &semaphore;
    info.pValues = &value;
    return device.functions.wait_semaphores(device.device, &info, timeout_ns);
}

VulkanAdapterAccess vulkan_adapter(const Adapter& adapter) {
    const auto& state = *adapter.state(Internal{});
    return {state.physical, state.memory};
}

VulkanQueueAccess vulkan_queue(const Queue& queue) {
    const auto& core = *queue.state(Internal{})->core;
    return {core.queue, core.queue_family};
}

std::expected<Device, std::string> request_device_with_hook(const Adapter& adapter,
                                                            const DeviceDescriptor& descriptor,
                                                            const VulkanDeviceOpenHook& hook) {
    const auto& state = adapter.state(Internal{});
    if (auto why = detail::device_request_error(*state, descriptor)) return std::unexpected(*why);
    auto made = detail::create_device_state(state, descriptor, &hook);
    if (!made) return std::unexpected(made.error());
    return Device(std::move(*made));
}

std::expected<Device, std::string> open_second_device(const Device& first, std::uint32_t queue_family,
                                                      std::span<const std::string> extensions) {
    const auto& first_state = *first.state(Internal{});
    const auto& first_core = *first_state.core;
    auto native_queue = first_core.native->queue(queue_family);
    if (!native_queue)
        return std::unexpected(
            fmt::format("the Vulkan device of \"{}\" has no queue of family {}", first_state.label, queue_family));
    auto core = std::make_shared<detail::DeviceCore>();
    // The new core points to the same native device but is a separate object. Checks that compare
    // cores, such as those of the texture copies, therefore refuse one device's resources on the
    // other, and a shared VkBuffer has to be wrapped once for each device.
    core->adapter = first_core.adapter;
    core->native = first_core.native;
    core->device = first_core.device;
    core->native_queue = std::move(native_queue);
    // Read through the core because the local `native_queue` was moved from on the line above.
    core->queue = core->native_queue->queue;
    core->queue_family = queue_family;
    core->extensions.assign(extensions.begin(), extensions.end());
    core->features = first_core.features;
    core->limits = first_core.limits;
    core->memory_hint = first_core.memory_hint;
    // Follows the list passed in, not the first device's setting: an empty list gives false even
    // if the first device has the extension enabled.
    core->zero_init_workgroup_memory =
        std::find(extensions.begin(), extensions.end(), VK_KHR_ZERO_INITIALIZE_WORKGROUP_MEMORY_EXTENSION_NAME) !=
        extensions.end();

    auto state = std::make_shared<detail::DeviceState>();
    state->core = std::move(core);
    state->label = first_state.label;
    return Device(std::move(state));
}

Buffer wrap_vulkan_buffer(const Device& device, VkBuffer buffer, const BufferDescriptor& descriptor) {
    const auto& state = device.state(Internal{});
    auto b = std::make_shared<detail::BufferImpl>();
    b->core = state->core;
    b->state = state;
    b->label = descriptor.label;
    b->size = descriptor.size;
    b->usage = descriptor.usage;
    b->buffer = buffer;
    b->borrowed = true;
    std::string why;
    // Only the first reason that applies is reported. Usage bits outside ALL are refused, so 1024
    // fails because ALL is 1023. Size and usage come from the descriptor and are not compared with
    // the VkBuffer, so the caller must state them correctly.
    if (buffer == VK_NULL_HANDLE) why = "there is no native buffer";
    else if (descriptor.size == 0) why = "its size is 0";
    else if (descriptor.usage == 0 || (descriptor.usage & ~BufferUsage::ALL)) why = "its usage is empty or unknown";
    else if (descriptor.usage & (BufferUsage::MAP_READ | BufferUsage::MAP_WRITE))
        why = "a wrapped native buffer cannot be mapped";
    if (!why.empty()) {
        state->report(ErrorFilter::Validation, fmt::format("Buffer \"{}\" is invalid: {}", descriptor.label, why));
        return Buffer(b);
    }
    b->valid = true;
    return Buffer(b);
}

}  // namespace kestrum::gpu
