/*
 * Appends timeline waits and signals to lists on the native queue, each list under its own mutex,
 * so devices that share the queue also share the entries.
 */
#include "gpu/vulkan/queue_wait_signal.hpp"

#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

void add_wait_semaphore(const Queue& queue, VkSemaphore semaphore, std::uint64_t value) {
    auto& native = *queue.state(detail::Internal{})->core->native_queue;
    std::lock_guard lock(native.wait_mutex);
    // The three wait lists are parallel: entry i of each describes one wait, so they must grow
    // together under the lock.
    native.wait_stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    native.wait_semaphores.push_back(semaphore);
    native.wait_values.push_back(value);
}

void add_signal_semaphore(const Queue& queue, VkSemaphore semaphore, std::uint64_t value) {
    auto& native = *queue.state(detail::Internal{})->core->native_queue;
    std::lock_guard lock(native.signal_mutex);
    native.signal_semaphores.push_back(semaphore);
    native.signal_values.push_back(value);
}

}  // namespace kestrum::gpu
