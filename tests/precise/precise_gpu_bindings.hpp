#pragma once
// Buffers by binding number for single passes of Precise kernels in tests: any binding a pipeline
// reaches that has no buffer gets a small zeroed one, so a test sets only what its kernel reads.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "gpu/gpu_test_helpers.hpp"

namespace kestrum::test {

struct PreciseGpuBindings {
    std::map<std::uint32_t, gpu::Buffer> buffers;

    // A storage (or uniform) buffer holding `words`, at least 16 bytes.
    static gpu::Buffer make(const gpu::Device& device, const gpu::Queue& queue, const std::vector<std::uint32_t>& words,
                            bool uniform = false) {
        const std::uint64_t bytes = std::max<std::uint64_t>(16, words.size() * 4);
        const std::uint32_t usage = (uniform ? gpu::BufferUsage::UNIFORM : gpu::BufferUsage::STORAGE) |
                                    gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        gpu::Buffer b = make_buffer(device, bytes, usage, "precise kernel test");
        if (!words.empty()) write_words(queue, b, words);
        return b;
    }

    // One compute pass of `groups` workgroups with every binding the pipeline reaches.
    void run(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
             const std::string& label, std::uint32_t groups) {
        gpu::BindGroupDescriptor d;
        d.label = label;
        d.layout = pipeline.get_bind_group_layout(0);
        for (const gpu::BindGroupLayoutEntry& entry : d.layout.entries()) {
            if (!buffers.contains(entry.binding)) buffers[entry.binding] = make(device, queue, {});
            d.entries.push_back(gpu::BindGroupEntry{entry.binding, gpu::BufferBinding{buffers.at(entry.binding), 0, std::nullopt}});
        }
        const gpu::BindGroup group = device.create_bind_group(d);
        gpu::CommandEncoder encoder = device.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({label});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(groups);
        pass.end();
        queue.submit(encoder.finish());
    }
};

}  // namespace kestrum::test
