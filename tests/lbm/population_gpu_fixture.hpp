/*
 * Test fixture that builds pipelines and buffers for population kernels and reads their results
 * back. A test uploads values with buffer_with, compiles a kernel with population_pipeline,
 * dispatches it with run and fetches the output with read_as. They work on the gpu member
 * inherited from GpuPrecisionTest, and has_f16 tells a test which element width to expect.
 */
#pragma once
// Population kernels on the test device, once with 16-bit shader floats and once with
// them hidden: every kernel text goes through the population codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/gpu_test_helpers.hpp"
#include "lbm/model_bind_groups.hpp"
#include "lbm/pop_f32.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

class PopulationGpuTest : public GpuPrecisionTest {
protected:
    bool has_f16() const { return gpu.device.features().contains(gpu::Feature::ShaderF16); }

    gpu::ComputePipeline population_pipeline(std::string_view text, const char* entry) {
        const gpu::ShaderModule module = create_population_shader_module(gpu.device, {entry, std::string(text)});
        gpu::ComputePipelineDescriptor descriptor;
        descriptor.label = entry;
        descriptor.module = module;
        descriptor.entry_point = entry;
        return gpu.device.create_compute_pipeline(descriptor);
    }

    template <class T>
    gpu::Buffer buffer_with(std::span<const T> values, std::uint32_t usage = gpu::BufferUsage::STORAGE) {
        // Sizes are rounded up to whole 32-bit words, as WebGPU buffer writes require, and to at
        // least 16 bytes: 9 codes of 2 bytes take 20 bytes, 3 take 16. The bytes past the values
        // are written as zero.
        const std::uint64_t bytes = std::max<std::uint64_t>(16, (values.size_bytes() + 3) / 4 * 4);
        gpu::Buffer buffer = gpu.device.create_buffer(
            {"population test", bytes, usage | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC});
        std::vector<std::byte> padded(bytes);
        std::memcpy(padded.data(), values.data(), values.size_bytes());
        gpu.queue.write_buffer(buffer, 0, std::span<const std::byte>(padded));
        return buffer;
    }

    void run(const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group, std::uint32_t groups) {
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"population test pass"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(groups);
        pass.end();
        gpu.queue.submit(encoder.finish());
    }

    template <class T>
    std::vector<T> read_as(const gpu::Buffer& buffer) {
        const std::vector<std::uint32_t> words = read_words(gpu.device, buffer);
        // The whole buffer comes back, padding included, so the count can exceed what was
        // uploaded: 5 codes of 2 bytes give 8 elements.
        std::vector<T> values(words.size() * 4 / sizeof(T));
        std::memcpy(values.data(), words.data(), values.size() * sizeof(T));
        return values;
    }
};

}  // namespace kestrum::test
