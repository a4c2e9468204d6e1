// The allocator report lists the memory of the live buffers and textures by label.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

using AllocatorReportTest = test::GpuTest;

// Adds up all entries with the label, since a label need not be unique, and gives 0 when none is
// left. The tests use that 0 to show that a resource is gone.
std::uint64_t bytes_named(const gpu::AllocatorReport& report, std::string_view name) {
    std::uint64_t bytes = 0;
    for (const auto& e : report.allocations) {
        if (e.name == name) bytes += e.size;
    }
    return bytes;
}

TEST_F(AllocatorReportTest, LiveResourcesAreListedUntilTheyGo) {
    // The baseline for the later totals, because the device may already hold memory of its own.
    const auto before = gpu.device.generate_allocator_report();
    ASSERT_TRUE(before);
    {
        const gpu::Buffer buffer = gpu.device.create_buffer({"report probe buffer", 100000, gpu::BufferUsage::STORAGE});
        gpu::TextureDescriptor texture_descriptor;
        texture_descriptor.label = "report probe texture";
        texture_descriptor.size = {64, 64, 1};
        texture_descriptor.format = gpu::TextureFormat::Rgba8Unorm;
        texture_descriptor.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT;
        const gpu::Texture texture = gpu.device.create_texture(texture_descriptor);
        const auto during = gpu.device.generate_allocator_report();
        ASSERT_TRUE(during);
        // Lower bounds, as an allocation may be larger than the request. The texture needs at
        // least 64 * 64 * 4 = 16384 bytes.
        EXPECT_GE(bytes_named(*during, "report probe buffer"), 100000u);
        EXPECT_GE(bytes_named(*during, "report probe texture"), 64u * 64 * 4);
        // The growth must be exactly the two labelled resources, so nothing else may be created
        // between the two reports.
        EXPECT_EQ(during->total_allocated_bytes,
                  before->total_allocated_bytes + bytes_named(*during, "report probe buffer") +
                      bytes_named(*during, "report probe texture"));
        EXPECT_EQ(during->total_reserved_bytes, during->total_allocated_bytes);
    }
    // Resources that pending work still holds go once that work is done.
    gpu.queue.submit(gpu.device.create_command_encoder().finish());
    ASSERT_TRUE(gpu.device.poll(gpu::Maintain::wait()));
    const auto after = gpu.device.generate_allocator_report();
    EXPECT_EQ(bytes_named(*after, "report probe buffer"), 0u);
    EXPECT_EQ(after->total_allocated_bytes, before->total_allocated_bytes);
}

}  // namespace
}  // namespace kestrum
