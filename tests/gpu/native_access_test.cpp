// Two interface devices over one VkDevice: native buffers wrapped on both, the second
// device outliving the first, and the wait and signal lists they share on one VkQueue.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "gpu/bounded_wait.hpp"
#include "gpu/vulkan/queue_wait_signal.hpp"
#include "gpu_test_helpers.hpp"
#include "native_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;
namespace BufferUsage = gpu::BufferUsage;

constexpr uint32_t kSlotUsage = BufferUsage::COPY_SRC | BufferUsage::COPY_DST | BufferUsage::STORAGE;

class NativeAccessTest : public GpuTest {};

// Records and submits on `device` a copy of `words` into `target`, and waits for it.
void copy_words_into(const gpu::Device& device, const gpu::Buffer& target, const std::vector<uint32_t>& words) {
    auto source = make_buffer(device, target.size(), BufferUsage::COPY_SRC | BufferUsage::COPY_DST, "source");
    write_words(device.queue(), source, words);
    auto encoder = device.create_command_encoder();
    encoder.copy_buffer_to_buffer(source, 0, target, 0, target.size());
    device.queue().submit(encoder.finish());
    ASSERT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
}

TEST_F(NativeAccessTest, BufferWrappedOnBothDevicesSharesItsBytes) {
    auto pair = open_test_pair(gpu.adapter);
    ASSERT_TRUE(pair.a && pair.b);
    EXPECT_FALSE(pair.a == pair.b);
    EXPECT_EQ(gpu::vulkan_device(pair.a).device, gpu::vulkan_device(pair.b).device);
    NativeBuffer native(pair.a, gpu.adapter, 32);
    const std::vector<uint32_t> words{11, 22, 33, 44, 55, 66, 77, 88};
    {
        auto on_a = gpu::wrap_vulkan_buffer(pair.a, native.buffer, {"slot on A", 32, kSlotUsage});
        ASSERT_TRUE(on_a.valid());
        {
            auto on_b = gpu::wrap_vulkan_buffer(pair.b, native.buffer, {"slot on B", 32, kSlotUsage});
            ASSERT_TRUE(on_b.valid());
            copy_words_into(pair.b, on_b, words);
            EXPECT_EQ(read_words(pair.a, on_a), words);
        }
        ASSERT_TRUE(pair.b.poll(gpu::Maintain::wait()).has_value());
        // B's wrapper and its work are gone; the buffer and its memory are not.
        EXPECT_EQ(read_words(pair.a, on_a), words);
    }
    ASSERT_TRUE(pair.a.poll(gpu::Maintain::wait()).has_value());
    // `native` frees the buffer and memory now; a wrapper that had freed them would make
    // this a double free.
}

TEST_F(NativeAccessTest, SecondDeviceWorksAfterTheFirstIsDropped) {
    auto pair = open_test_pair(gpu.adapter);
    ASSERT_TRUE(pair.a && pair.b);
    gpu::Device b = pair.b;
    {
        // Leave A some finished work and objects to release with it.
        auto buffer = make_buffer(pair.a, 16, kSlotUsage);
        copy_words_into(pair.a, buffer, {1, 2, 3, 4});
    }
    pair = {};
    auto target = make_buffer(b, 16, kSlotUsage);
    copy_words_into(b, target, {5, 6, 7, 8});
    EXPECT_EQ(read_words(b, target), (std::vector<uint32_t>{5, 6, 7, 8}));
}

TEST_F(NativeAccessTest, DevicesOnOneQueueShareItsLists) {
    // A wait added through A's queue holds the next submission on the VkQueue, which is B's.
    auto pair = open_test_pair(gpu.adapter);
    ASSERT_TRUE(pair.a && pair.b);
    EXPECT_EQ(gpu::vulkan_queue(pair.a.queue()).queue, gpu::vulkan_queue(pair.b.queue()).queue);
    TestTimeline s(pair.a);
    gpu::add_wait_semaphore(pair.a.queue(), s.handle(), 1);
    pair.b.queue().submit({});
    EXPECT_EQ(gpu::wait_within(pair.b, 300ms), gpu::BoundedWait::TimedOut);
    s.signal_from_host(1);
    EXPECT_EQ(gpu::wait_within(pair.b, 300ms), gpu::BoundedWait::Done);
}

TEST_F(NativeAccessTest, SecondDeviceNeedsAFamilyTheVkDeviceHas) {
    // The test device was made with its own queue family only.
    const auto families = gpu.adapter.queue_families();
    const auto missing = static_cast<uint32_t>(families.size());
    auto second = gpu::open_second_device(gpu.device, missing, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("no queue of family"), std::string::npos) << second.error();
}

TEST_F(NativeAccessTest, WrapperRefusesBadDescriptors) {
    NativeBuffer native(gpu.device, gpu.adapter, 16);
    struct Case {
        VkBuffer buffer;
        gpu::BufferDescriptor descriptor;
        const char* why;
    };
    const Case cases[] = {
        {native.buffer, {"mapped", 16, BufferUsage::MAP_READ | BufferUsage::COPY_DST}, "cannot be mapped"},
        {native.buffer, {"empty", 0, kSlotUsage}, "size is 0"},
        {native.buffer, {"no usage", 16, 0}, "usage"},
        {VK_NULL_HANDLE, {"no buffer", 16, kSlotUsage}, "no native buffer"},
    };
    for (const auto& c : cases) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto wrapped = gpu::wrap_vulkan_buffer(gpu.device, c.buffer, c.descriptor);
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(wrapped.valid()) << c.descriptor.label;
        ASSERT_TRUE(error.has_value()) << c.descriptor.label;
        EXPECT_NE(error->message.find(c.why), std::string::npos) << error->message;
    }
}

}  // namespace
}  // namespace kestrum::test
