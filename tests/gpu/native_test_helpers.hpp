#pragma once
// Native Vulkan objects for the tests of the two-device pieces: timeline semaphores, a
// device-local buffer owned by the test, and the test pair (two interface devices over
// one VkDevice and, on a driver with one queue family, its single queue).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/vulkan/native_access.hpp"

namespace kestrum::test {

// A timeline semaphore at value 0, destroyed with the holder.
class TestTimeline {
public:
    explicit TestTimeline(const gpu::Device& device) : device_(device), access_(gpu::vulkan_device(device)) {
        EXPECT_EQ(gpu::create_timeline_semaphore(access_, &semaphore_), VK_SUCCESS);
    }
    // A submission still waiting on it (a failed test) is released first, so the test
    // fails rather than hangs.
    ~TestTimeline() {
        constexpr uint64_t release = uint64_t{1} << 40;
        if (value() < release) signal_from_host(release);
        (void)device_.poll(gpu::Maintain::wait());
        access_.functions.destroy_semaphore(access_.device, semaphore_, nullptr);
    }
    TestTimeline(const TestTimeline&) = delete;
    TestTimeline& operator=(const TestTimeline&) = delete;

    VkSemaphore handle() const { return semaphore_; }
    uint64_t value() const {
        uint64_t v = 0;
        EXPECT_EQ(access_.functions.get_semaphore_counter_value(access_.device, semaphore_, &v), VK_SUCCESS);
        return v;
    }
    // The driver may mark a submission done (its fence) a moment before its timeline signal
    // lands, so a signal from the GPU is waited for rather than read at once.
    bool reaches(uint64_t target) const {
        return gpu::wait_for_timeline(access_, semaphore_, target, 5'000'000'000ull) == VK_SUCCESS;
    }
    void signal_from_host(uint64_t value) const {
        VkSemaphoreSignalInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        info.semaphore = semaphore_;
        info.value = value;
        EXPECT_EQ(vkSignalSemaphore(access_.device, &info), VK_SUCCESS);
    }

private:
    gpu::Device device_;  // keeps the VkDevice alive
    gpu::VulkanDeviceAccess access_;
    VkSemaphore semaphore_ = VK_NULL_HANDLE;
};

// A device-local VkBuffer with its own memory, made and freed by the test alone.
struct NativeBuffer {
    gpu::Device device;  // keeps the VkDevice alive
    gpu::VulkanDeviceAccess access;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;

    NativeBuffer(const gpu::Device& owner, const gpu::Adapter& adapter, uint64_t size)
        : device(owner), access(gpu::vulkan_device(owner)) {
        const auto& f = access.functions;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        EXPECT_EQ(f.create_buffer(access.device, &info, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements req;
        f.get_buffer_memory_requirements(access.device, buffer, &req);
        const auto memory_types = gpu::vulkan_adapter(adapter).memory;
        uint32_t type = 0;
        while (type < memory_types.memoryTypeCount &&
               !((req.memoryTypeBits & (1u << type)) &&
                 (memory_types.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)))
            ++type;
        EXPECT_LT(type, memory_types.memoryTypeCount) << "no DEVICE_LOCAL memory type";
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = type;
        EXPECT_EQ(f.allocate_memory(access.device, &alloc, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(f.bind_buffer_memory(access.device, buffer, memory, 0), VK_SUCCESS);
    }
    ~NativeBuffer() {
        access.functions.destroy_buffer(access.device, buffer, nullptr);
        access.functions.free_memory(access.device, memory, nullptr);
    }
    NativeBuffer(const NativeBuffer&) = delete;
    NativeBuffer& operator=(const NativeBuffer&) = delete;
};

struct TestPair {
    gpu::Device a;
    gpu::Device b;
};

// Device A through a hook that asks for queue 0 of `family` a second time, device B a
// second interface device over A's VkDevice on that family.
inline TestPair open_test_pair(const gpu::Adapter& adapter, uint32_t family = 0) {
    std::vector<std::string> extensions;
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "test pair";
    auto hook = [&](std::vector<VkDeviceQueueCreateInfo>& queues, const std::vector<const char*>& enabled) {
        static constexpr float priority = 1.0f;
        VkDeviceQueueCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.queueFamilyIndex = family;
        info.queueCount = 1;
        info.pQueuePriorities = &priority;
        queues.push_back(info);
        extensions.assign(enabled.begin(), enabled.end());
    };
    auto a = gpu::request_device_with_hook(adapter, descriptor, hook);
    EXPECT_TRUE(a.has_value()) << a.error();
    if (!a) return {};
    auto b = gpu::open_second_device(*a, family, extensions);
    EXPECT_TRUE(b.has_value()) << b.error();
    if (!b) return {};
    return {*a, *b};
}

}  // namespace kestrum::test
