// The queue-family hook that opens the view's Vulkan device with the solver's queue, and
// the Vulkan pair the set-up makes with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/window_setup.hpp"
#include "app/sim/dual_device.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

TEST(DualDeviceHook, AppendsOneQueueRequestAndReplacesTheExtensionList) {
    // The test and the hook share this list, which is how the extension names get out of the
    // callback. The "stale" entry shows that old content is thrown away.
    auto cell = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"stale"});
    const auto hook = dual_device_queue_family_hook(3, cell);
    std::vector<VkDeviceQueueCreateInfo> queues;
    hook(queues, {"VK_KHR_swapchain", "VK_KHR_zero_initialize_workgroup_memory"});
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].sType, VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    EXPECT_EQ(queues[0].pNext, nullptr);
    EXPECT_EQ(queues[0].flags, 0u);
    EXPECT_EQ(queues[0].queueFamilyIndex, 3u);
    EXPECT_EQ(queues[0].queueCount, 1u);
    // The create info only points at its priorities, so the float has to outlive the hook call
    // that filled it in.
    ASSERT_NE(queues[0].pQueuePriorities, nullptr);
    EXPECT_EQ(queues[0].pQueuePriorities[0], 1.0f);
    EXPECT_EQ(*cell, (std::vector<std::string>{"VK_KHR_swapchain", "VK_KHR_zero_initialize_workgroup_memory"}));

    // The same queue vector goes in again: requests add up to two, while the extension list holds
    // just the names of the latest call.
    hook(queues, {"VK_KHR_swapchain"});
    EXPECT_EQ(queues.size(), 2u);
    EXPECT_EQ(*cell, (std::vector<std::string>{"VK_KHR_swapchain"})) << "a second call replaces the list";
}

class DevicePairTest : public test::GpuTest {};

TEST_F(DevicePairTest, SoftwareDriverHasNoSeparateComputeFamily) {
    const auto descriptor_limits = requested_limits(gpu.adapter.limits());
    // The check gives an error when the adapter has no compute family apart from the one used for
    // the view, and the caller gets the reason as text.
    const auto family = check_device_pair(gpu.adapter, requested_features(gpu.adapter.features(), false),
                                          descriptor_limits);
    ASSERT_FALSE(family.has_value());
    EXPECT_EQ(family.error(), "no separate compute queue family");
}

TEST_F(DevicePairTest, VulkanPairOnOneVkDevice) {
    // The family check is passed over: the software driver's one family stands in for the
    // compute family, so both devices share its queue.
    gpu::DeviceDescriptor descriptor;
    descriptor.label = "kestrum";
    descriptor.required_features = requested_features(gpu.adapter.features(), false);
    descriptor.required_limits = requested_limits(gpu.adapter.limits());
    // The last argument is the compute family, here 0, the same family the view uses.
    auto devices = open_device_pair(gpu.adapter, descriptor, 0);
    ASSERT_TRUE(devices.has_value()) << devices.error();
    const GpuDevices& d = **devices;
    EXPECT_EQ(d.kind, DeviceMode::VulkanPair);
    EXPECT_FALSE(d.fallback_reason.has_value());
    EXPECT_FALSE(d.solver_device() == d.view_device) << "the solver has an interface device of its own";
    // Two different interface devices wrap one VkDevice handle, so the solver and the view work on
    // the same Vulkan device.
    EXPECT_EQ(gpu::vulkan_device(d.solver_device()).device, gpu::vulkan_device(d.view_device).device);
    EXPECT_EQ(d.solver_device().features().bits, d.view_device.features().bits);
    EXPECT_EQ(devices_line(d), "kestrum devices: Vulkan: view queue family 0, solver compute family 0");
}

}  // namespace
}  // namespace kestrum
