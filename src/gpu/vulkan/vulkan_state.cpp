/*
 * Releases the Vulkan objects behind the GPU handles and keeps the record of live memory
 * allocations. Objects made on a device still hold their core while the destructor body runs, so
 * the VkDevice exists until the call returns. Null handles are skipped, so an object whose
 * creation stopped early can be dropped. Command buffers are handed back to the core instead of
 * being destroyed.
 */
#include "gpu/vulkan/vulkan_state.hpp"

// Destruction of the internal states, kept apart from the creation code so that
// a program that only moves buffers around links no shader compiler.
namespace kestrum::gpu::detail {

void DeviceCore::record_allocation(VkDeviceMemory memory, const std::string& label, uint64_t size) {
    std::lock_guard lock(allocation_mutex);
    allocations[memory] = AllocationReportEntry{label, size};
}

void DeviceCore::forget_allocation(VkDeviceMemory memory) {
    std::lock_guard lock(allocation_mutex);
    allocations.erase(memory);
}

BufferImpl::~BufferImpl() {
    if (!core || borrowed) return;
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) {
        // The record goes first: once the memory is freed, the driver may give the same handle
        // value to an allocation on another thread, and a late erase would remove that new entry.
        core->forget_allocation(memory);
        vkFreeMemory(core->device, memory, nullptr);
    }
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
    if (core && layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
    if (core && layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

BindGroupImpl::~BindGroupImpl() {
    // Destroying the pool also frees the descriptor set allocated from it, so the set needs no
    // call of its own.
    if (core && pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

ComputePipelineImpl::~ComputePipelineImpl() {
    if (core && pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

TextureImpl::~TextureImpl() {
    if (!core) return;
    // A surface texture's image belongs to its swapchain.
    if (memory != VK_NULL_HANDLE) {
        vkDestroyImage(core->device, image, nullptr);
        core->forget_allocation(memory);
        vkFreeMemory(core->device, memory, nullptr);
    } else if (image != VK_NULL_HANDLE && !owner) {
        // With no memory and no owner the image is not a swapchain's, so it is destroyed alone.
        vkDestroyImage(core->device, image, nullptr);
    }
}

TextureViewImpl::~TextureViewImpl() {
    if (core && view != VK_NULL_HANDLE) vkDestroyImageView(core->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
    if (core && sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

RenderPipelineImpl::~RenderPipelineImpl() {
    if (core && pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

PipelineCacheImpl::~PipelineCacheImpl() {
    if (core && cache != VK_NULL_HANDLE) vkDestroyPipelineCache(core->device, cache, nullptr);
}

QuerySetImpl::~QuerySetImpl() {
    if (core && pool != VK_NULL_HANDLE) vkDestroyQueryPool(core->device, pool, nullptr);
}

EncoderImpl::~EncoderImpl() {
    if (core && cb.pool != VK_NULL_HANDLE) core->recycle_command_buffer(cb);
}

CommandBufferImpl::~CommandBufferImpl() {
    // There is no core pointer in this type, so the core is reached through the strongly held
    // device state.
    if (state && cb.pool != VK_NULL_HANDLE) state->core->recycle_command_buffer(cb);
}

InstanceState::~InstanceState() {
    // Adapters hold the instance and a DeviceCore holds its adapter, so the instance outlives the
    // cores.
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

}  // namespace kestrum::gpu::detail
