// Cost of the GPU interface against the same work in raw Vulkan: one submission
// with one small dispatch, 1000 dispatches in one pass, and a 256 MB copy.
// Both halves run the same SPIR-V (from our WGSL compiler) on the same adapter.
#include <benchmark/benchmark.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "gpu/gpu.hpp"
#include "shared/raw_vulkan.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum;

// Each invocation adds one to its own element, so every dispatch reads what the previous one wrote
// and consecutive dispatches depend on each other. The bounds test drops ids past the end of the
// buffer. Both halves look the entry point up by the string "bump", so renaming it means changing
// those strings too.
constexpr const char* kernel = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@compute @workgroup_size(64)
fn bump(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&data)) { data[id.x] = data[id.x] + 1u; }
}
)";
// 64 u32 elements of 4 bytes, 256 bytes in all: one workgroup of 64 invocations touches each
// element exactly once. Keep it in step with workgroup_size.
constexpr uint64_t small_bytes = 64 * 4;
constexpr uint64_t copy_bytes = 256ull << 20;

// ---- our layer -------------------------------------------------------------------

struct Ours {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    gpu::ComputePipeline pipeline;
    gpu::BindGroup group;
    gpu::Buffer copy_src, copy_dst;

    // The pipeline is created without an explicit layout, and the bind group then takes its layout
    // from the pipeline, so the pipeline has to exist first.
    Ours() {
        instance = *gpu::Instance::create();
        device = *instance.request_adapter()->request_device({"bench"});
        queue = device.queue();
        auto module = device.create_shader_module({"bump", kernel});
        pipeline = device.create_compute_pipeline({"bump", std::nullopt, module, "bump"});
        auto data = device.create_buffer({"data", small_bytes, gpu::BufferUsage::STORAGE});
        group = device.create_bind_group({"data", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, data)}});
    }
    // Kept out of the constructor so that running only the dispatch benchmarks does not allocate
    // two 256 MB buffers. copy_src stands for both, which makes repeat calls no-ops.
    void make_copy_buffers() {
        if (copy_src) return;
        copy_src = device.create_buffer({"src", copy_bytes, gpu::BufferUsage::COPY_SRC});
        copy_dst = device.create_buffer({"dst", copy_bytes, gpu::BufferUsage::COPY_DST});
    }
    // Encoding is repeated on every call, so the measured time covers recording, submission and
    // the wait. Pipeline and bind group are set once per pass, whatever the count.
    void dispatches(int count) {
        auto encoder = device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"bench"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        for (int i = 0; i < count; ++i) pass.dispatch_workgroups(1);
        pass.end();
        // Waits for the submission just made; otherwise an iteration would end while its GPU work
        // was still pending.
        device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    }
    void copy() {
        auto encoder = device.create_command_encoder();
        encoder.copy_buffer_to_buffer(copy_src, 0, copy_dst, 0, copy_bytes);
        device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    }
};

Ours& ours() {
    // Built on first use and then shared by all benchmarks of this half, so a filtered run that
    // never calls this creates no device.
    static Ours o;
    return o;
}

// ---- raw Vulkan ----------------------------------------------------------------

template <class T>
T must(std::expected<T, std::string> value) {
    if (!value) throw std::runtime_error(value.error());
    // With T = void there is nothing to move out, so only the error check remains.
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

struct Raw {
    std::unique_ptr<test::RawVulkan> vulkan = must(test::RawVulkan::open("kestrum gpu overhead"));
    test::RawBuffer data, copy_src, copy_dst;
    test::RawPipeline pipeline;

    Raw() {
        data = must(vulkan->create_buffer(small_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0));
        auto spirv = wgsl::compile_entry_point_spirv(kernel, "bump");
        if (!spirv) throw std::runtime_error("kernel did not compile");
        const test::RawBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, data.buffer, VK_WHOLE_SIZE};
        pipeline = must(vulkan->create_compute_pipeline(*spirv, std::span(&binding, 1)));
    }
    // The body runs before members are destroyed, so vulkan is still alive here. The pipeline goes
    // before the data buffer its descriptor set refers to. The copy buffers are still
    // default-constructed if make_copy_buffers never ran.
    ~Raw() {
        vulkan->destroy(pipeline);
        for (test::RawBuffer* b : {&data, &copy_src, &copy_dst}) vulkan->destroy(*b);
    }

    void make_copy_buffers() {
        if (copy_src.buffer) return;
        copy_src = must(vulkan->create_buffer(copy_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0));
        copy_dst = must(vulkan->create_buffer(copy_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 0));
    }

    // Makes one dispatch's writes visible to the reads and writes of the next. Without it the
    // dispatches could overlap and lose increments.
    static void barrier(VkCommandBuffer cb) {
        VkMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0,
                             nullptr, 0, nullptr);
    }

    // A count of 1 records no barrier; 1000 records 999, one between each pair of neighbours.
    void dispatches(int count) {
        must(vulkan->submit_and_wait([&](VkCommandBuffer c) {
            vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
            vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0, nullptr);
            for (int i = 0; i < count; ++i) {
                if (i > 0) barrier(c);  // each dispatch reads what the one before wrote
                vkCmdDispatch(c, 1, 1, 1);
            }
        }));
    }

    void copy() {
        must(vulkan->submit_and_wait([&](VkCommandBuffer c) {
            VkBufferCopy region{0, 0, copy_bytes};
            vkCmdCopyBuffer(c, copy_src.buffer, copy_dst.buffer, 1, &region);
        }));
    }
};

Raw& raw() {
    static Raw r;
    return r;
}

void BM_OneSmallDispatch_Ours(benchmark::State& state) {
    for (auto _ : state) ours().dispatches(1);
}
void BM_OneSmallDispatch_RawVulkan(benchmark::State& state) {
    for (auto _ : state) raw().dispatches(1);
}
void BM_1000DispatchesInOnePass_Ours(benchmark::State& state) {
    for (auto _ : state) ours().dispatches(1000);
}
void BM_1000DispatchesInOnePass_RawVulkan(benchmark::State& state) {
    for (auto _ : state) raw().dispatches(1000);
}
void BM_Copy256MB_Ours(benchmark::State& state) {
    // Allocates before the loop, which keeps buffer creation out of the timed region.
    ours().make_copy_buffers();
    for (auto _ : state) ours().copy();
    // Counts each copied byte once, not once for the read and once for the write: 10 iterations
    // report 2,684,354,560 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}
void BM_Copy256MB_RawVulkan(benchmark::State& state) {
    raw().make_copy_buffers();
    for (auto _ : state) raw().copy();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}

// Wall-clock time is used because the thread spends much of an iteration waiting for the GPU,
// which CPU time could miss.
BENCHMARK(BM_OneSmallDispatch_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneSmallDispatch_RawVulkan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_1000DispatchesInOnePass_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_1000DispatchesInOnePass_RawVulkan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Copy256MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy256MB_RawVulkan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
