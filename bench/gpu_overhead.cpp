// Cost of the GPU interface against the same work in raw Vulkan: one submission
// with one small dispatch, 1000 dispatches in one pass, and a 256 MB copy.
// Both halves run the same SPIR-V (from our WGSL compiler) on the same adapter.
#include <benchmark/benchmark.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "gpu/gpu.hpp"
#include "wgsl/wgsl.hpp"

namespace {

using namespace kestrum;

constexpr const char* kernel = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@compute @workgroup_size(64)
fn bump(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&data)) { data[id.x] = data[id.x] + 1u; }
}
)";
constexpr uint64_t small_bytes = 64 * 4;
constexpr uint64_t copy_bytes = 256ull << 20;

void check(VkResult r, const char* what) {
    if (r != VK_SUCCESS) throw std::runtime_error(what);
}

// ---- our layer -------------------------------------------------------------------

struct Ours {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    gpu::ComputePipeline pipeline;
    gpu::BindGroup group;
    gpu::Buffer copy_src, copy_dst;

    Ours() {
        instance = *gpu::Instance::create();
        device = *instance.request_adapter()->request_device({"bench"});
        queue = device.queue();
        auto module = device.create_shader_module({"bump", kernel});
        pipeline = device.create_compute_pipeline({"bump", std::nullopt, module, "bump"});
        auto data = device.create_buffer({"data", small_bytes, gpu::BufferUsage::STORAGE});
        group = device.create_bind_group({"data", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, data)}});
    }
    void make_copy_buffers() {
        if (copy_src) return;
        copy_src = device.create_buffer({"src", copy_bytes, gpu::BufferUsage::COPY_SRC});
        copy_dst = device.create_buffer({"dst", copy_bytes, gpu::BufferUsage::COPY_DST});
    }
    void dispatches(int count) {
        auto encoder = device.create_command_encoder();
        auto pass = encoder.begin_compute_pass({"bench"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        for (int i = 0; i < count; ++i) pass.dispatch_workgroups(1);
        pass.end();
        device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    }
    void copy() {
        auto encoder = device.create_command_encoder();
        encoder.copy_buffer_to_buffer(copy_src, 0, copy_dst, 0, copy_bytes);
        device.poll(gpu::Maintain::wait_for(queue.submit(encoder.finish())));
    }
};

Ours& ours() {
    static Ours o;
    return o;
}

// ---- raw Vulkan ----------------------------------------------------------------

struct RawBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct Raw {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    RawBuffer data, copy_src, copy_dst;

    Raw() {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_2;
        VkInstanceCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ii.pApplicationInfo = &app;
        check(vkCreateInstance(&ii, nullptr, &instance), "instance");
        uint32_t n = 1;
        VkResult r = vkEnumeratePhysicalDevices(instance, &n, &physical);
        if (r != VK_SUCCESS && r != VK_INCOMPLETE) throw std::runtime_error("no device");
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
        std::vector<VkQueueFamilyProperties> props(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
        for (uint32_t i = 0; i < families; ++i)
            if (props[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                family = i;
                break;
            }
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qi.queueFamilyIndex = family;
        qi.queueCount = 1;
        qi.pQueuePriorities = &priority;
        VkDeviceCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        check(vkCreateDevice(physical, &di, nullptr, &device), "device");
        vkGetDeviceQueue(device, family, 0, &queue);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pi.queueFamilyIndex = family;
        check(vkCreateCommandPool(device, &pi, nullptr, &pool), "pool");
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device, &ai, &cb), "cb");
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        check(vkCreateFence(device, &fi, nullptr, &fence), "fence");
        data = buffer(small_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        make_pipeline();
    }

    RawBuffer buffer(uint64_t size, VkBufferUsageFlags usage) {
        RawBuffer b;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        check(vkCreateBuffer(device, &bi, nullptr, &b.buffer), "buffer");
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, b.buffer, &req);
        VkPhysicalDeviceMemoryProperties mem;
        vkGetPhysicalDeviceMemoryProperties(physical, &mem);
        uint32_t type = 0;
        while (!(req.memoryTypeBits & (1u << type))) ++type;
        VkMemoryAllocateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mi.allocationSize = req.size;
        mi.memoryTypeIndex = type;
        check(vkAllocateMemory(device, &mi, nullptr, &b.memory), "memory");
        check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "bind");
        return b;
    }

    void make_pipeline() {
        auto spirv = wgsl::compile_entry_point_spirv(kernel, "bump");
        if (!spirv) throw std::runtime_error("kernel did not compile");
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                             nullptr};
        VkDescriptorSetLayoutCreateInfo sli{};
        sli.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        sli.bindingCount = 1;
        sli.pBindings = &binding;
        check(vkCreateDescriptorSetLayout(device, &sli, nullptr, &set_layout), "set layout");
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        check(vkCreatePipelineLayout(device, &pli, nullptr, &layout), "layout");
        VkShaderModuleCreateInfo smi{};
        smi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        smi.codeSize = spirv->size() * 4;
        smi.pCode = spirv->data();
        VkShaderModule module;
        check(vkCreateShaderModule(device, &smi, nullptr, &module), "module");
        VkComputePipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = layout;
        check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline), "pipeline");
        vkDestroyShaderModule(device, module, nullptr);
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &size;
        check(vkCreateDescriptorPool(device, &dpi, nullptr, &descriptor_pool), "descriptor pool");
        VkDescriptorSetAllocateInfo dsi{};
        dsi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        dsi.descriptorPool = descriptor_pool;
        dsi.descriptorSetCount = 1;
        dsi.pSetLayouts = &set_layout;
        check(vkAllocateDescriptorSets(device, &dsi, &set), "set");
        VkDescriptorBufferInfo info{data.buffer, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    }

    void make_copy_buffers() {
        if (copy_src.buffer) return;
        copy_src = buffer(copy_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        copy_dst = buffer(copy_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    }

    static void barrier(VkCommandBuffer cb) {
        VkMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0,
                             nullptr, 0, nullptr);
    }

    template <class Record>
    void submit_and_wait(Record record) {
        vkResetCommandPool(device, pool, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        record(cb);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vkQueueSubmit(queue, 1, &si, fence);
        vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(device, 1, &fence);
    }

    void dispatches(int count) {
        submit_and_wait([&](VkCommandBuffer c) {
            vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
            for (int i = 0; i < count; ++i) {
                if (i > 0) barrier(c);  // each dispatch reads what the one before wrote
                vkCmdDispatch(c, 1, 1, 1);
            }
        });
    }

    void copy() {
        submit_and_wait([&](VkCommandBuffer c) {
            VkBufferCopy region{0, 0, copy_bytes};
            vkCmdCopyBuffer(c, copy_src.buffer, copy_dst.buffer, 1, &region);
        });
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
    ours().make_copy_buffers();
    for (auto _ : state) ours().copy();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}
void BM_Copy256MB_RawVulkan(benchmark::State& state) {
    raw().make_copy_buffers();
    for (auto _ : state) raw().copy();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}

BENCHMARK(BM_OneSmallDispatch_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneSmallDispatch_RawVulkan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_1000DispatchesInOnePass_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_1000DispatchesInOnePass_RawVulkan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Copy256MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy256MB_RawVulkan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
