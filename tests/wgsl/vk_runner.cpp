/*
 * Runs a compute shader once on a Vulkan device shared by the whole process and copies the results
 * back into the caller's buffers. The first get() opens the device. Each run() then creates its
 * own buffers and pipeline, dispatches, waits, reads back and frees them, holding one mutex
 * throughout so that concurrent callers take turns.
 */
#include "vk_runner.hpp"

#include <memory>
#include <mutex>

#include "shared/raw_vulkan.hpp"

namespace kestrum::test {

struct VkTestDevice::Impl {
    std::unique_ptr<RawVulkan> vulkan;
    std::mutex lock;
};

VkTestDevice* VkTestDevice::get() {
    // The initialiser runs once, so a failed open is kept too: later calls return null without
    // trying again.
    static std::unique_ptr<VkTestDevice> device = [] {
        std::unique_ptr<VkTestDevice> d(new VkTestDevice());
        if (!d->open()) d.reset();
        return d;
    }();
    return device.get();
}

VkTestDevice::~VkTestDevice() { delete impl_; }

bool VkTestDevice::open() {
    auto vulkan = RawVulkan::open("kestrum wgsl tests");
    if (!vulkan) return false;
    impl_ = new Impl();
    impl_->vulkan = std::move(*vulkan);
    f16_ = impl_->vulkan->has_f16();
    return true;
}

std::expected<void, std::string> VkTestDevice::run(const std::vector<uint32_t>& spirv, const std::string& entry,
                                                   std::vector<VkTestBuffer>& buffers, uint32_t gx, uint32_t gy,
                                                   uint32_t gz, const std::vector<VkSpecValue>& specialization) {
    (void)entry;  // our compiler names the one entry point "main"
    std::lock_guard guard(impl_->lock);
    RawVulkan& vk = *impl_->vulkan;
    std::vector<RawBuffer> allocs;
    RawPipeline pipeline;
    // Shared by the success path and fail(); allocs holds just the buffers created so far, so an
    // early failure frees no more than those.
    auto release = [&] {
        vk.destroy(pipeline);
        for (auto& a : allocs) vk.destroy(a);
    };
    auto fail = [&](std::string msg) -> std::expected<void, std::string> {
        release();
        return std::unexpected(std::move(msg));
    };

    std::vector<RawBinding> bindings;
    for (const VkTestBuffer& b : buffers) {
        // Rounded up to a multiple of 16: 20 bytes become 32, and 16 stay 16. The binding below
        // still gets the unpadded byte count.
        const VkDeviceSize size = (b.data.size() + 15) / 16 * 16;
        auto a = vk.create_buffer(size, b.uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        if (!a) return fail(a.error());
        allocs.push_back(*a);
        std::memset(a->mapped, 0, size);
        std::memcpy(a->mapped, b.data.data(), b.data.size());
        bindings.push_back({b.binding, b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                            a->buffer, b.data.size()});
    }
    std::vector<RawSpecialization> values;
    for (const VkSpecValue& s : specialization) values.push_back({s.id, s.bits});
    auto made = vk.create_compute_pipeline(spirv, bindings, values);
    if (!made) return fail(made.error());
    pipeline = *made;

    auto ran = vk.submit_and_wait([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0, nullptr);
        vkCmdDispatch(cmd, gx, gy, gz);
        // Waiting for the submission does not by itself make shader writes visible to the host;
        // this barrier does, and the coherent memory then needs no invalidate before the read.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    if (!ran) return fail(ran.error());
    // allocs has one entry per buffer in the same order, so the index pairs them. The copy must
    // come before release(), which destroys the mapped buffers.
    for (size_t i = 0; i < buffers.size(); ++i) std::memcpy(buffers[i].data.data(), allocs[i].mapped, buffers[i].data.size());
    release();
    return {};
}

}  // namespace kestrum::test
