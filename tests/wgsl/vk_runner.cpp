#include "vk_runner.hpp"

#include <vulkan/vulkan.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace kestrum::test {

struct VkTestDevice::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::mutex lock;
};

namespace {

std::string vk_error(const char* what, VkResult r) { return fmt::format("{} failed ({})", what, static_cast<int>(r)); }

struct Allocation {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
};

}  // namespace

VkTestDevice* VkTestDevice::get() {
    static std::unique_ptr<VkTestDevice> device = [] {
        std::unique_ptr<VkTestDevice> d(new VkTestDevice());
        if (!d->open()) d.reset();
        return d;
    }();
    return device.get();
}

VkTestDevice::~VkTestDevice() {
    if (!impl_) return;
    if (impl_->pool) vkDestroyCommandPool(impl_->device, impl_->pool, nullptr);
    if (impl_->device) vkDestroyDevice(impl_->device, nullptr);
    if (impl_->instance) vkDestroyInstance(impl_->instance, nullptr);
    delete impl_;
}

bool VkTestDevice::open() {
    impl_ = new Impl();
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "kestrum wgsl tests";
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, nullptr, &impl_->instance) != VK_SUCCESS) return false;
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
    if (count == 0) return false;
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());
    impl_->physical = devices[0];
    uint32_t qcount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &qcount, nullptr);
    std::vector<VkQueueFamilyProperties> families(qcount);
    vkGetPhysicalDeviceQueueFamilyProperties(impl_->physical, &qcount, families.data());
    bool found = false;
    for (uint32_t i = 0; i < qcount; ++i)
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            impl_->queue_family = i;
            found = true;
            break;
        }
    if (!found) return false;

    VkPhysicalDeviceVulkan11Features f11{};
    f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f11.pNext = &f12;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f11;
    vkGetPhysicalDeviceFeatures2(impl_->physical, &features);
    f16_ = f12.shaderFloat16 && f11.storageBuffer16BitAccess && f11.uniformAndStorageBuffer16BitAccess;
    VkPhysicalDeviceVulkan11Features e11{};
    e11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    VkPhysicalDeviceVulkan12Features e12{};
    e12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    e11.pNext = &e12;
    e11.storageBuffer16BitAccess = f11.storageBuffer16BitAccess;
    e11.uniformAndStorageBuffer16BitAccess = f11.uniformAndStorageBuffer16BitAccess;
    e12.shaderFloat16 = f12.shaderFloat16;
    VkPhysicalDeviceFeatures2 enable{};
    enable.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    enable.pNext = &e11;
    enable.features.shaderInt16 = features.features.shaderInt16;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = impl_->queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pNext = &enable;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (vkCreateDevice(impl_->physical, &dci, nullptr, &impl_->device) != VK_SUCCESS) return false;
    vkGetDeviceQueue(impl_->device, impl_->queue_family, 0, &impl_->queue);
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = impl_->queue_family;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    return vkCreateCommandPool(impl_->device, &pci, nullptr, &impl_->pool) == VK_SUCCESS;
}

std::expected<void, std::string> VkTestDevice::run(const std::vector<uint32_t>& spirv, const std::string& entry,
                                                   std::vector<VkTestBuffer>& buffers, uint32_t gx, uint32_t gy,
                                                   uint32_t gz, const std::vector<VkSpecValue>& specialization) {
    std::lock_guard guard(impl_->lock);
    VkDevice dev = impl_->device;
    std::vector<Allocation> allocs(buffers.size());
    VkShaderModule shader = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    auto cleanup = [&] {
        if (fence) vkDestroyFence(dev, fence, nullptr);
        if (cmd) vkFreeCommandBuffers(dev, impl_->pool, 1, &cmd);
        if (dpool) vkDestroyDescriptorPool(dev, dpool, nullptr);
        if (pipeline) vkDestroyPipeline(dev, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(dev, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
        if (shader) vkDestroyShaderModule(dev, shader, nullptr);
        for (auto& a : allocs) {
            if (a.mapped) vkUnmapMemory(dev, a.memory);
            if (a.buffer) vkDestroyBuffer(dev, a.buffer, nullptr);
            if (a.memory) vkFreeMemory(dev, a.memory, nullptr);
        }
    };
    auto fail = [&](std::string msg) -> std::expected<void, std::string> {
        cleanup();
        return std::unexpected(std::move(msg));
    };

    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(impl_->physical, &mem);
    for (size_t i = 0; i < buffers.size(); ++i) {
        Allocation& a = allocs[i];
        a.size = (buffers[i].data.size() + 15) / 16 * 16;
        VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = a.size;
        bci.usage = buffers[i].uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        if (VkResult r = vkCreateBuffer(dev, &bci, nullptr, &a.buffer); r != VK_SUCCESS) return fail(vk_error("vkCreateBuffer", r));
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(dev, a.buffer, &req);
        uint32_t type = UINT32_MAX;
        VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t t = 0; t < mem.memoryTypeCount; ++t)
            if ((req.memoryTypeBits & (1u << t)) && (mem.memoryTypes[t].propertyFlags & want) == want) {
                type = t;
                break;
            }
        if (type == UINT32_MAX) return fail("no host-visible memory");
        VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = type;
        if (VkResult r = vkAllocateMemory(dev, &mai, nullptr, &a.memory); r != VK_SUCCESS) return fail(vk_error("vkAllocateMemory", r));
        vkBindBufferMemory(dev, a.buffer, a.memory, 0);
        vkMapMemory(dev, a.memory, 0, VK_WHOLE_SIZE, 0, &a.mapped);
        std::memset(a.mapped, 0, a.size);
        std::memcpy(a.mapped, buffers[i].data.data(), buffers[i].data.size());
    }

    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    smci.codeSize = spirv.size() * 4;
    smci.pCode = spirv.data();
    if (VkResult r = vkCreateShaderModule(dev, &smci, nullptr, &shader); r != VK_SUCCESS) return fail(vk_error("vkCreateShaderModule", r));

    std::vector<VkDescriptorSetLayoutBinding> lb;
    for (auto& b : buffers) {
        VkDescriptorSetLayoutBinding x{};
        x.binding = b.binding;
        x.descriptorType = b.uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        x.descriptorCount = 1;
        x.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        lb.push_back(x);
    }
    VkDescriptorSetLayoutCreateInfo dslci{};
    dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dslci.bindingCount = static_cast<uint32_t>(lb.size());
    dslci.pBindings = lb.data();
    if (VkResult r = vkCreateDescriptorSetLayout(dev, &dslci, nullptr, &set_layout); r != VK_SUCCESS) return fail(vk_error("vkCreateDescriptorSetLayout", r));
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &set_layout;
    if (VkResult r = vkCreatePipelineLayout(dev, &plci, nullptr, &layout); r != VK_SUCCESS) return fail(vk_error("vkCreatePipelineLayout", r));

    std::vector<VkSpecializationMapEntry> entries;
    std::vector<uint32_t> specialization_data;
    for (size_t i = 0; i < specialization.size(); ++i) {
        entries.push_back({specialization[i].id, static_cast<uint32_t>(i * 4), 4});
        specialization_data.push_back(specialization[i].bits);
    }
    VkSpecializationInfo si{};
    si.mapEntryCount = static_cast<uint32_t>(entries.size());
    si.pMapEntries = entries.data();
    si.dataSize = specialization_data.size() * 4;
    si.pData = specialization_data.data();
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = shader;
    cpci.stage.pName = "main";
    cpci.stage.pSpecializationInfo = specialization.empty() ? nullptr : &si;
    cpci.layout = layout;
    (void)entry;
    if (VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline); r != VK_SUCCESS)
        return fail(vk_error("vkCreateComputePipelines", r));

    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16}};
    VkDescriptorPoolCreateInfo dpci{};
    dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpci.maxSets = 1;
    dpci.poolSizeCount = 2;
    dpci.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(dev, &dpci, nullptr, &dpool); r != VK_SUCCESS) return fail(vk_error("vkCreateDescriptorPool", r));
    VkDescriptorSet set;
    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = dpool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &set_layout;
    if (VkResult r = vkAllocateDescriptorSets(dev, &dsai, &set); r != VK_SUCCESS) return fail(vk_error("vkAllocateDescriptorSets", r));
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        infos[i] = {allocs[i].buffer, 0, buffers[i].data.size()};
        writes[i] = VkWriteDescriptorSet{};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = buffers[i].binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = buffers[i].uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(dev, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

    VkCommandBufferAllocateInfo cbai{};
    cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbai.commandPool = impl_->pool;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    if (VkResult r = vkAllocateCommandBuffers(dev, &cbai, &cmd); r != VK_SUCCESS) return fail(vk_error("vkAllocateCommandBuffers", r));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cmd, gx, gy, gz);
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(cmd);
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    vkCreateFence(dev, &fci, nullptr, &fence);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (VkResult r = vkQueueSubmit(impl_->queue, 1, &submit, fence); r != VK_SUCCESS) return fail(vk_error("vkQueueSubmit", r));
    if (VkResult r = vkWaitForFences(dev, 1, &fence, VK_TRUE, 60ull * 1000 * 1000 * 1000); r != VK_SUCCESS)
        return fail(vk_error("vkWaitForFences", r));
    for (size_t i = 0; i < buffers.size(); ++i) std::memcpy(buffers[i].data.data(), allocs[i].mapped, buffers[i].data.size());
    cleanup();
    return {};
}

}  // namespace kestrum::test
