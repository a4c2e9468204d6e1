#pragma once
// A bare Vulkan device with one compute queue, used where work must run without our GPU
// layer: kernel checks against CPU references and the layer's overhead benchmark.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrum::test {

struct RawBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;  // set for host-visible buffers
    VkDeviceSize size = 0;
};

// One buffer bound in set 0 of a compute pipeline.
struct RawBinding {
    uint32_t binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize range = VK_WHOLE_SIZE;
};

struct RawSpecialization {
    uint32_t id = 0;
    uint32_t bits = 0;  // 32-bit value (bool as 0/1)
};

// A compute pipeline with its layouts and the one descriptor set it is dispatched with.
struct RawPipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

class RawVulkan {
public:
    // The first adapter with a compute queue; 16-bit storage and arithmetic are enabled
    // where the adapter has them.
    static std::expected<std::unique_ptr<RawVulkan>, std::string> open(const char* application);
    ~RawVulkan();
    RawVulkan(const RawVulkan&) = delete;
    RawVulkan& operator=(const RawVulkan&) = delete;

    bool has_f16() const { return f16_; }

    // Memory of the first type the buffer allows that has every flag in `memory_flags`;
    // host-visible memory is mapped for the buffer's lifetime.
    std::expected<RawBuffer, std::string> create_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                        VkMemoryPropertyFlags memory_flags);
    void destroy(RawBuffer& buffer);

    // Entry point "main" of the SPIR-V module, with every binding in set 0 written.
    std::expected<RawPipeline, std::string> create_compute_pipeline(std::span<const uint32_t> spirv,
                                                                    std::span<const RawBinding> bindings,
                                                                    std::span<const RawSpecialization> specialization = {});
    void destroy(RawPipeline& pipeline);

    // Records into the device's one command buffer, submits it and waits for it.
    std::expected<void, std::string> submit_and_wait(const std::function<void(VkCommandBuffer)>& record);

private:
    RawVulkan() = default;
    std::expected<void, std::string> open_device(const char* application);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    bool f16_ = false;
};

}  // namespace kestrum::test
