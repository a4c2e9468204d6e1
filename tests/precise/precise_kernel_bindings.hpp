#pragma once
// Buffers by binding for tests that dispatch single Precise kernels: a pipeline's bind group is
// made from them, and a binding the pipeline reaches without a buffer gets a small one.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

struct PreciseKernelBindings {
    std::map<std::uint32_t, gpu::Buffer> buffers;

    // A storage (or uniform) buffer holding `words`, at least 16 bytes.
    static gpu::Buffer make(const TestGpu& gpu, const std::vector<std::uint32_t>& words, bool uniform = false) {
        const std::uint64_t bytes = std::max<std::uint64_t>(16, words.size() * 4);
        const std::uint32_t usage = (uniform ? gpu::BufferUsage::UNIFORM : gpu::BufferUsage::STORAGE) |
                                    gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        gpu::Buffer buffer = make_buffer(gpu.device, bytes, usage, "precise kernel test");
        if (!words.empty()) write_words(gpu.queue, buffer, words);
        return buffer;
    }

    void put(const TestGpu& gpu, std::uint32_t binding, const std::vector<std::uint32_t>& words, bool uniform = false) {
        buffers[binding] = make(gpu, words, uniform);
    }

    // A zero buffer for a binding the test left out, of the kind the layout asks for; a
    // uniform one is as large as the largest uniform block of the kernels (the moving-part
    // table's 33 vec4).
    void put_empty(const TestGpu& gpu, const gpu::BindGroupLayoutEntry& entry) {
        const auto* layout = std::get_if<gpu::BufferBindingLayout>(&entry.type);
        const bool uniform = layout && layout->type == gpu::BufferBindingType::Uniform;
        put(gpu, entry.binding, std::vector<std::uint32_t>(uniform ? 132 : 0, 0u), uniform);
    }

    std::vector<std::uint32_t> words(const TestGpu& gpu, std::uint32_t binding) const {
        return read_words(gpu.device, buffers.at(binding));
    }

    void run(const TestGpu& gpu, const gpu::ComputePipeline& pipeline, const std::string& label, std::uint32_t groups) {
        gpu::BindGroupDescriptor d;
        d.label = label;
        d.layout = pipeline.get_bind_group_layout(0);
        for (const gpu::BindGroupLayoutEntry& entry : d.layout.entries()) {
            if (!buffers.contains(entry.binding)) put_empty(gpu, entry);
            d.entries.push_back(
                gpu::BindGroupEntry{entry.binding, gpu::BufferBinding{buffers.at(entry.binding), 0, std::nullopt}});
        }
        const gpu::BindGroup group = gpu.device.create_bind_group(d);
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({label});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(groups);
        pass.end();
        gpu.queue.submit(encoder.finish());
    }
};

}  // namespace kestrum::test
