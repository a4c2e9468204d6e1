/*
 * Opens one Vulkan device with raw API calls and runs compute work on it one submission at a time.
 * Handles made by create_buffer go into the bindings of create_compute_pipeline, and
 * submit_and_wait runs a callback that records the commands using them. All submissions share one
 * command pool, command buffer and fence, so calls must not overlap. Buffers and pipelines are
 * plain handles without destructors: the caller passes them to destroy once the GPU has finished
 * with them and before the RawVulkan itself goes. Failures come back as text holding the failed
 * call and its numeric VkResult.
 */
#include "shared/raw_vulkan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrum::test {

namespace {

std::string vk_error(const char* what, VkResult r) { return fmt::format("{} failed ({})", what, static_cast<int>(r)); }

// Returns from the enclosing function on failure, so it fits only functions returning
// std::expected with a string error, at points where no local handle would be left behind.
#define KESTRUM_RAW_VK(call, what)                                      \
    if (VkResult r_ = (call); r_ != VK_SUCCESS) return std::unexpected(vk_error(what, r_))

// Takes the lowest family index with the compute bit; the family may support graphics as well. The
// properties are queried twice, first for the count and then to fill the sized vector.
std::expected<uint32_t, std::string> compute_family(VkPhysicalDevice physical) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    for (uint32_t i = 0; i < count; ++i)
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
    return std::unexpected("no compute queue");
}

}  // namespace

std::expected<std::unique_ptr<RawVulkan>, std::string> RawVulkan::open(const char* application) {
    // The constructor is private, which std::make_unique cannot reach. If open_device fails, the
    // unique_ptr runs the destructor, which releases whatever had been created by then.
    std::unique_ptr<RawVulkan> raw(new RawVulkan());
    if (auto opened = raw->open_device(application); !opened) return std::unexpected(opened.error());
    return raw;
}

// Stores each handle in its member as soon as it exists, so an early return at any step leaves the
// destructor enough to clean up.
std::expected<void, std::string> RawVulkan::open_device(const char* application) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = application;
    // Version 1.2 is what allows the Vulkan 1.1 and 1.2 feature structures to be chained below.
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    KESTRUM_RAW_VK(vkCreateInstance(&ici, nullptr, &instance_), "vkCreateInstance");
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    if (count == 0) return std::unexpected("no Vulkan device");
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    // Only the first enumerated device is considered; if it has no compute queue, opening fails
    // with the error of compute_family.
    physical_ = devices[0];
    auto family = compute_family(physical_);
    if (!family) return std::unexpected(family.error());
    family_ = *family;

    // These structures are filled in by the query: features points to f11, which points to f12,
    // and one call writes all three.
    VkPhysicalDeviceVulkan11Features f11{};
    f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f11.pNext = &f12;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f11;
    vkGetPhysicalDeviceFeatures2(physical_, &features);
    // Half-float use needs arithmetic in shaders as well as 16-bit access to both storage and
    // uniform buffers, so one missing feature turns the flag off.
    f16_ = f12.shaderFloat16 && f11.storageBuffer16BitAccess && f11.uniformAndStorageBuffer16BitAccess;
    // A second, zeroed chain carries only the features wanted. Handing the queried chain to
    // vkCreateDevice would enable everything the device supports. Copying the queried values keeps
    // unsupported features off, since requesting one makes device creation fail.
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
    // 16-bit integers are enabled where present but do not count towards f16_.
    enable.features.shaderInt16 = features.features.shaderInt16;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // With VkPhysicalDeviceFeatures2 in the pNext chain, pEnabledFeatures has to stay null, as the
    // zero initialisation leaves it.
    dci.pNext = &enable;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    KESTRUM_RAW_VK(vkCreateDevice(physical_, &dci, nullptr, &device_), "vkCreateDevice");
    vkGetDeviceQueue(device_, family_, 0, &queue_);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The pool is created without the flag for resetting single command buffers, so
    // submit_and_wait resets the whole pool instead.
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pci.queueFamilyIndex = family_;
    KESTRUM_RAW_VK(vkCreateCommandPool(device_, &pci, nullptr, &pool_), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cbai{};
    cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbai.commandPool = pool_;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    KESTRUM_RAW_VK(vkAllocateCommandBuffers(device_, &cbai, &commands_), "vkAllocateCommandBuffers");
    // Created unsignalled, as vkQueueSubmit requires of the fence it is given.
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    KESTRUM_RAW_VK(vkCreateFence(device_, &fci, nullptr, &fence_), "vkCreateFence");
    return {};
}

// Children go before their parents: fence and pool, then device, then instance. Destroying the
// pool also frees commands_. The null checks cover an open_device that stopped partway.
RawVulkan::~RawVulkan() {
    if (fence_) vkDestroyFence(device_, fence_, nullptr);
    if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
    if (device_) vkDestroyDevice(device_, nullptr);
    if (instance_) vkDestroyInstance(instance_, nullptr);
}

// Creates the buffer first, because its memory requirements decide which memory types are allowed,
// then allocates, binds and, if host-visible, maps. The size must be greater than zero.
std::expected<RawBuffer, std::string> RawVulkan::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                               VkMemoryPropertyFlags memory_flags) {
    RawBuffer b;
    b.size = size;
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = size;
    bci.usage = usage;
    KESTRUM_RAW_VK(vkCreateBuffer(device_, &bci, nullptr, &b.buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical_, &mem);
    // UINT32_MAX marks "not found" and also ends the loop at the first match. With memoryTypeBits
    // 0b110 and the wanted flags on types 0 and 2, type 0 is barred by the mask, type 1 lacks the
    // flags and type 2 is chosen.
    uint32_t type = UINT32_MAX;
    for (uint32_t t = 0; t < mem.memoryTypeCount && type == UINT32_MAX; ++t)
        if ((req.memoryTypeBits & (1u << t)) && (mem.memoryTypes[t].propertyFlags & memory_flags) == memory_flags)
            type = t;
    // From here on a buffer handle exists, so errors go through this helper; destroy skips the
    // members that are still null.
    const auto fail = [&](std::string message) -> std::expected<RawBuffer, std::string> {
        destroy(b);
        return std::unexpected(std::move(message));
    };
    if (type == UINT32_MAX)
        return fail(memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT ? "no host-visible memory" : "no memory type");
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The required size can exceed the requested one because of alignment and padding.
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(device_, &mai, nullptr, &b.memory); r != VK_SUCCESS)
        return fail(vk_error("vkAllocateMemory", r));
    if (VkResult r = vkBindBufferMemory(device_, b.buffer, b.memory, 0); r != VK_SUCCESS)
        return fail(vk_error("vkBindBufferMemory", r));
    // No flush or invalidate is done here; a caller relying on coherent access has to include the
    // host-coherent flag in memory_flags.
    if (memory_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
        if (VkResult r = vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped); r != VK_SUCCESS)
            return fail(vk_error("vkMapMemory", r));
    return b;
}

// Unmaps while the memory still exists and destroys the buffer before freeing what backs it.
// Clearing the struct makes a second call do nothing.
void RawVulkan::destroy(RawBuffer& b) {
    if (b.mapped) vkUnmapMemory(device_, b.memory);
    if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device_, b.memory, nullptr);
    b = {};
}

// Builds the layouts, then the pipeline, then a descriptor set already pointing at the given
// buffers. Those buffers must therefore exist before this call and outlive the dispatches that use
// the set.
std::expected<RawPipeline, std::string> RawVulkan::create_compute_pipeline(
    std::span<const uint32_t> spirv, std::span<const RawBinding> bindings,
    std::span<const RawSpecialization> specialization) {
    RawPipeline p;
    VkShaderModule shader = VK_NULL_HANDLE;
    // Cleans up after a failure at any stage: handles not yet created are null and skipped.
    const auto fail = [&](const char* what, VkResult r) -> std::expected<RawPipeline, std::string> {
        if (shader) vkDestroyShaderModule(device_, shader, nullptr);
        destroy(p);
        return std::unexpected(vk_error(what, r));
    };

    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (const RawBinding& b : bindings)
        layout_bindings.push_back({b.binding, b.type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    VkDescriptorSetLayoutCreateInfo dslci{};
    dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dslci.bindingCount = static_cast<uint32_t>(layout_bindings.size());
    dslci.pBindings = layout_bindings.data();
    if (VkResult r = vkCreateDescriptorSetLayout(device_, &dslci, nullptr, &p.set_layout); r != VK_SUCCESS)
        return fail("vkCreateDescriptorSetLayout", r);
    // No push constant ranges are declared, so shaders get their parameters through bindings or
    // specialization constants.
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &p.set_layout;
    if (VkResult r = vkCreatePipelineLayout(device_, &plci, nullptr, &p.layout); r != VK_SUCCESS)
        return fail("vkCreatePipelineLayout", r);

    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The size is in bytes, while the span counts 32-bit words.
    smci.codeSize = spirv.size() * 4;
    smci.pCode = spirv.data();
    if (VkResult r = vkCreateShaderModule(device_, &smci, nullptr, &shader); r != VK_SUCCESS)
        return fail("vkCreateShaderModule", r);
    std::vector<VkSpecializationMapEntry> entries;
    std::vector<uint32_t> values;
    for (size_t i = 0; i < specialization.size(); ++i) {
        // Values are packed as consecutive 4-byte words: the third constant, i = 2, is read from
        // offset 8.
        entries.push_back({specialization[i].id, static_cast<uint32_t>(i * 4), 4});
        values.push_back(specialization[i].bits);
    }
    // Points into the two vectors, so they must not grow between here and pipeline creation.
    VkSpecializationInfo si{};
    si.mapEntryCount = static_cast<uint32_t>(entries.size());
    si.pMapEntries = entries.data();
    si.dataSize = values.size() * 4;
    si.pData = values.data();
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = shader;
    cpci.stage.pName = "main";
    cpci.stage.pSpecializationInfo = specialization.empty() ? nullptr : &si;
    cpci.layout = p.layout;
    if (VkResult r = vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cpci, nullptr, &p.pipeline); r != VK_SUCCESS)
        return fail("vkCreateComputePipelines", r);
    vkDestroyShaderModule(device_, shader, nullptr);
    // The pipeline no longer needs the module. Nulling the handle keeps a later fail from
    // destroying it twice.
    shader = VK_NULL_HANDLE;

    // Each type gets room for all bindings, so any mix of the two fits: two storage and one
    // uniform buffer reserve three of each. The minimum of 1 is there because a pool size of zero
    // descriptors is not allowed.
    const auto count = static_cast<uint32_t>(std::max<size_t>(bindings.size(), 1));
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, count}};
    VkDescriptorPoolCreateInfo dpci{};
    dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpci.maxSets = 1;
    dpci.poolSizeCount = 2;
    dpci.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(device_, &dpci, nullptr, &p.descriptor_pool); r != VK_SUCCESS)
        return fail("vkCreateDescriptorPool", r);
    VkDescriptorSetAllocateInfo dsai{};
    dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dsai.descriptorPool = p.descriptor_pool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &p.set_layout;
    if (VkResult r = vkAllocateDescriptorSets(device_, &dsai, &p.set); r != VK_SUCCESS)
        return fail("vkAllocateDescriptorSets", r);
    // Sized up front so that the addresses stored in writes stay valid until the update call.
    std::vector<VkDescriptorBufferInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
        infos[i] = {bindings[i].buffer, 0, bindings[i].range};
        writes[i] = VkWriteDescriptorSet{};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = p.set;
        writes[i].dstBinding = bindings[i].binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].type;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return p;
}

// Destroying the descriptor pool frees the set with it, so p.set needs no call of its own.
void RawVulkan::destroy(RawPipeline& p) {
    if (p.descriptor_pool) vkDestroyDescriptorPool(device_, p.descriptor_pool, nullptr);
    if (p.pipeline) vkDestroyPipeline(device_, p.pipeline, nullptr);
    if (p.layout) vkDestroyPipelineLayout(device_, p.layout, nullptr);
    if (p.set_layout) vkDestroyDescriptorSetLayout(device_, p.set_layout, nullptr);
    p = {};
}

// The callback runs once, before the submission, between begin and end; it should only record
// commands.
std::expected<void, std::string> RawVulkan::submit_and_wait(const std::function<void(VkCommandBuffer)>& record) {
    // Puts commands_ back into its initial state, which requires that the previous submission has
    // finished.
    KESTRUM_RAW_VK(vkResetCommandPool(device_, pool_, 0), "vkResetCommandPool");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    KESTRUM_RAW_VK(vkBeginCommandBuffer(commands_, &begin), "vkBeginCommandBuffer");
    record(commands_);
    KESTRUM_RAW_VK(vkEndCommandBuffer(commands_), "vkEndCommandBuffer");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    KESTRUM_RAW_VK(vkQueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit");
    // A minute is far beyond any kernel under test; a hang is reported rather than waited out.
    const VkResult waited = vkWaitForFences(device_, 1, &fence_, VK_TRUE, 60ull * 1000 * 1000 * 1000);
    // A timeout is also reported here, as code 2 (VK_TIMEOUT).
    if (waited != VK_SUCCESS) return std::unexpected(vk_error("vkWaitForFences", waited));
    // Leaves the fence unsignalled for the next submission.
    KESTRUM_RAW_VK(vkResetFences(device_, 1, &fence_), "vkResetFences");
    return {};
}

#undef KESTRUM_RAW_VK

}  // namespace kestrum::test
