/*
 * Turns a Vulkan instance into a choice of adapters and, from one of them, a logical device.
 * Instance::create enables the window-system extensions the loader offers; enumerate_adapters then
 * drops devices that are older than Vulkan 1.2 or have no compute queue, and describe_adapter
 * queries the rest once and keeps the answers in a shared AdapterState. Later calls for info,
 * features and limits read that stored state and do not ask the driver again. request_adapter
 * filters and ranks the same list, and request_device checks a descriptor against the stored
 * features and limits before device creation starts. Each AdapterState holds a reference to its
 * InstanceState, so an adapter keeps the instance state alive.
 */
#include "gpu/instance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace detail {


// Codes without a case of their own fall through to their number, so VK_TIMEOUT, which is 2, reads
// "VkResult 2". The result goes into error messages such as the one from Instance::create.
std::string vk_result_text(VkResult result) {
    switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory (VK_ERROR_OUT_OF_HOST_MEMORY)";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory (VK_ERROR_OUT_OF_DEVICE_MEMORY)";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "device lost (VK_ERROR_DEVICE_LOST)";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_INVALID_SHADER_NV: return "VK_ERROR_INVALID_SHADER_NV";
    default: return fmt::format("VkResult {}", static_cast<int>(result));
    }
}

}  // namespace detail

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// Feature added without a name here. The return after it serves values outside the listed cases.
const char* feature_name(Feature feature) {
    switch (feature) {
    case Feature::ShaderF16: return "shader-f16";
    case Feature::TimestampQuery: return "timestamp-query";
    case Feature::TimestampQueryInsideEncoders: return "timestamp-query-inside-encoders";
    case Feature::TimestampQueryInsidePasses: return "timestamp-query-inside-passes";
    case Feature::ShaderF16RoundToNearestEven: return "shader-f16-round-to-nearest-even";
    case Feature::PipelineCache: return "pipeline-cache";
    }
    return "unknown feature";
}

namespace {

using detail::AdapterState;

// device_request_error walks this array to compare a request with the adapter. A Feature left out
// of it would pass that check even on an adapter that lacks it, so a new one has to be added here
// as well as in feature_name.
constexpr Feature all_features[] = {Feature::ShaderF16, Feature::TimestampQuery,
                                    Feature::TimestampQueryInsideEncoders,
                                    Feature::TimestampQueryInsidePasses, Feature::ShaderF16RoundToNearestEven,
                                    Feature::PipelineCache};

DeviceType device_type_of(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
    }
}

// Uses Vulkan's two-call pattern: the first call with a null array only yields the count, the
// second fills the vector of that size. The names are compared as strings because the driver
// reports them in its own character arrays, where comparing pointers would never match.
bool has_extension(VkPhysicalDevice physical, const char* name) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// The first queue family that runs compute work; graphics+compute preferred so the
// view can share it later.
std::optional<uint32_t> compute_queue_family(VkPhysicalDevice physical, uint32_t* timestamp_bits) {
    // timestamp_bits is written only when a family is found; with no compute family the caller's
    // value stays as it was and the result is nullopt.
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    std::optional<uint32_t> found;
    for (uint32_t i = 0; i < count; ++i) {
        const auto flags = families[i].queueFlags;
        if ((flags & VK_QUEUE_COMPUTE_BIT) == 0) continue;
        // The first compute family is taken as a fallback, and a later one replaces it only if it
        // also does graphics, which ends the search. With families {transfer, compute,
        // graphics+compute} the loop settles on 1, then moves to 2 and stops; with {compute,
        // compute} it stays at 0. The timestamp bits are rewritten with each choice so that they
        // describe the family returned.
        if (!found || (flags & VK_QUEUE_GRAPHICS_BIT)) {
            found = i;
            *timestamp_bits = families[i].timestampValidBits;
            if (flags & VK_QUEUE_GRAPHICS_BIT) break;
        }
    }
    return found;
}

// Maps Vulkan's limits to the interface's own. max_buffer is 0 when the driver does not report a
// buffer size limit, and then only max_allocation bounds a buffer.
Limits limits_of(const VkPhysicalDeviceProperties& p, uint64_t max_allocation, uint64_t max_buffer) {
    const auto& l = p.limits;
    Limits out;
    // Capped at 8 however many sets the driver allows: 32 becomes 8, while 4 stays 4.
    out.max_bind_groups = std::min<uint32_t>(l.maxBoundDescriptorSets, 8);
    out.max_bindings_per_bind_group = 1000;
    out.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
    out.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
    out.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
    out.max_storage_buffer_binding_size = l.maxStorageBufferRange;
    // Offsets are kept to multiples of at least 4 bytes even where the driver would accept less: a
    // reported alignment of 1 becomes 4, and 64 stays 64. The storage alignment below follows the
    // same rule.
    out.min_uniform_buffer_offset_alignment =
        static_cast<uint32_t>(std::max<VkDeviceSize>(l.minUniformBufferOffsetAlignment, 4));
    out.min_storage_buffer_offset_alignment =
        static_cast<uint32_t>(std::max<VkDeviceSize>(l.minStorageBufferOffsetAlignment, 4));
    // A buffer lives in one allocation, so the allocation limit bounds it too.
    out.max_buffer_size = max_buffer ? std::min(max_buffer, max_allocation) : max_allocation;
    out.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
    out.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
    out.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
    out.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
    out.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
    // One number has to hold for x, y and z alike, so the smallest of the three counts is used:
    // 65535, 65535 and 1000000 give 65535.
    out.max_compute_workgroups_per_dimension =
        std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2]});
    // The framebuffer width counts too, so that a texture of the largest size can still be as wide
    // as a render target: 32768 for images and 16384 for framebuffers give 16384.
    out.max_texture_dimension_2d = std::min(l.maxImageDimension2D, l.maxFramebufferWidth);
    return out;
}

// Gathers what the rest of the interface needs to know about one physical device. The caller must
// have made sure that the device supports Vulkan 1.2, since the 1.2 property and feature
// structures are chained in without a further check.
std::shared_ptr<AdapterState> describe_adapter(std::shared_ptr<detail::InstanceState> instance,
                                               VkPhysicalDevice physical) {
    auto a = std::make_shared<AdapterState>();
    a->instance = std::move(instance);
    a->physical = physical;
    vkGetPhysicalDeviceMemoryProperties(physical, &a->memory);

    // These structures are linked through pNext as props, maint3, p12 and, with the extension,
    // maint4, and one vkGetPhysicalDeviceProperties2 call fills the whole chain. The links must be
    // set before that call, and the fields read only after it.
    auto maint4 = vk_info<VkPhysicalDeviceMaintenance4Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES);
    auto maint3 = vk_info<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
    auto p12 = vk_info<VkPhysicalDeviceVulkan12Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    auto props = vk_info<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    const bool has_maint4 = has_extension(physical, VK_KHR_MAINTENANCE_4_EXTENSION_NAME);
    props.pNext = &maint3;
    maint3.pNext = &p12;
    // maint4 joins the chain only when the device has the extension. Otherwise nothing fills it,
    // which is why limits_of is then handed 0 instead of its maxBufferSize.
    if (has_maint4) p12.pNext = &maint4;
    vkGetPhysicalDeviceProperties2(physical, &props);
    a->properties = props.properties;

    a->info.name = props.properties.deviceName;
    a->info.driver = p12.driverName;
    a->info.driver_info = p12.driverInfo;
    a->info.vendor = props.properties.vendorID;
    a->info.device = props.properties.deviceID;
    a->info.device_type = device_type_of(props.properties.deviceType);
    // Adds up the heaps marked device-local: with an 8 GiB device-local heap and a 16 GiB host
    // heap, 8 GiB is added. On an integrated GPU such a heap is often ordinary system memory.
    for (uint32_t h = 0; h < a->memory.memoryHeapCount; ++h)
        if (a->memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            a->info.device_local_memory += a->memory.memoryHeaps[h].size;

    a->limits = limits_of(props.properties, maint3.maxMemoryAllocationSize, has_maint4 ? maint4.maxBufferSize : 0);

    // The feature query is built like the property query: features, f11, f12 and, if the extension
    // is present, zero, filled by one call.
    auto zero = vk_info<VkPhysicalDeviceZeroInitializeWorkgroupMemoryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ZERO_INITIALIZE_WORKGROUP_MEMORY_FEATURES_KHR);
    auto f12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto f11 = vk_info<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    auto features = vk_info<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    a->has_zero_init_extension = has_extension(physical, VK_KHR_ZERO_INITIALIZE_WORKGROUP_MEMORY_EXTENSION_NAME);
    features.pNext = &f11;
    f11.pNext = &f12;
    if (a->has_zero_init_extension) f12.pNext = &zero;
    vkGetPhysicalDeviceFeatures2(physical, &features);
    // Offering the extension is not enough, the feature bit must be set too. The extension is
    // tested first, so the bit counts only when the driver was asked to fill it in.
    a->zero_init_supported = a->has_zero_init_extension && zero.shaderZeroInitializeWorkgroupMemory;
    // VK_KHR_swapchain depends on the instance extension VK_KHR_surface, so without surfaces on
    // the instance the adapter counts as having no swapchain, whatever the device itself lists.
    a->has_swapchain_extension = a->instance->surfaces && has_extension(physical, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    a->robust_buffer_access = features.features.robustBufferAccess;

    // Pipeline caches are core Vulkan: every adapter can keep one.
    a->features.insert(Feature::PipelineCache);
    uint32_t timestamp_bits = 0;
    // enumerate_adapters has already skipped devices without a compute family, so on that path the
    // fallback 0 is not used. The search is repeated here to store the family and to learn its
    // timestamp bits.
    a->queue_family = compute_queue_family(physical, &timestamp_bits).value_or(0);
    // Half floats need both arithmetic in shaders and 16-bit access to storage and uniform
    // buffers; a device with shaderFloat16 alone does not get ShaderF16. The rounding feature is
    // nested inside, so an adapter never offers it without ShaderF16.
    if (f12.shaderFloat16 && f11.storageBuffer16BitAccess && f11.uniformAndStorageBuffer16BitAccess) {
        a->features.insert(Feature::ShaderF16);
        // Float controls are core in Vulkan 1.2, the least version an adapter has here.
        if (p12.shaderRoundingModeRTEFloat16) a->features.insert(Feature::ShaderF16RoundToNearestEven);
    }
    // Zero valid bits mean that the chosen queue family cannot write timestamps, and a period of 0
    // would leave no way to turn ticks into nanoseconds. The three timestamp features are granted
    // together or not at all.
    if (timestamp_bits > 0 && props.properties.limits.timestampPeriod > 0) {
        a->features.insert(Feature::TimestampQuery);
        a->features.insert(Feature::TimestampQueryInsideEncoders);
        a->features.insert(Feature::TimestampQueryInsidePasses);
    }
    return a;
}

// Returns a message for the first limit, in the order listed, that the adapter cannot meet, or
// nullopt when they all fit. A limit equal to the adapter's passes. A new field in Limits needs
// its own line in the list, or a request for it goes unchecked.
std::optional<std::string> limits_exceed(const Limits& want, const Limits& have) {
    auto check_max = [](const char* name, uint64_t w, uint64_t h) -> std::optional<std::string> {
        if (w > h) return fmt::format("the requested limit {} = {} is above the adapter's {}", name, w, h);
        return std::nullopt;
    };
    // Alignments compare the other way round, since a smaller one asks more of the adapter: with
    // an adapter at 64, a request for 256 passes and one for 16 is refused.
    auto check_min = [](const char* name, uint64_t w, uint64_t h) -> std::optional<std::string> {
        if (w < h) return fmt::format("the requested alignment {} = {} is below the adapter's {}", name, w, h);
        return std::nullopt;
    };
    // The braces build the whole list first, so each check runs even if an early one fails; the
    // loop then picks the first failure.
    for (auto r : {check_max("max_bind_groups", want.max_bind_groups, have.max_bind_groups),
                   check_max("max_bindings_per_bind_group", want.max_bindings_per_bind_group,
                             have.max_bindings_per_bind_group),
                   check_max("max_storage_buffers_per_shader_stage", want.max_storage_buffers_per_shader_stage,
                             have.max_storage_buffers_per_shader_stage),
                   check_max("max_uniform_buffers_per_shader_stage", want.max_uniform_buffers_per_shader_stage,
                             have.max_uniform_buffers_per_shader_stage),
                   check_max("max_uniform_buffer_binding_size", want.max_uniform_buffer_binding_size,
                             have.max_uniform_buffer_binding_size),
                   check_max("max_storage_buffer_binding_size", want.max_storage_buffer_binding_size,
                             have.max_storage_buffer_binding_size),
                   check_min("min_uniform_buffer_offset_alignment", want.min_uniform_buffer_offset_alignment,
                             have.min_uniform_buffer_offset_alignment),
                   check_min("min_storage_buffer_offset_alignment", want.min_storage_buffer_offset_alignment,
                             have.min_storage_buffer_offset_alignment),
                   check_max("max_buffer_size", want.max_buffer_size, have.max_buffer_size),
                   check_max("max_compute_workgroup_storage_size", want.max_compute_workgroup_storage_size,
                             have.max_compute_workgroup_storage_size),
                   check_max("max_compute_invocations_per_workgroup", want.max_compute_invocations_per_workgroup,
                             have.max_compute_invocations_per_workgroup),
                   check_max("max_compute_workgroup_size_x", want.max_compute_workgroup_size_x,
                             have.max_compute_workgroup_size_x),
                   check_max("max_compute_workgroup_size_y", want.max_compute_workgroup_size_y,
                             have.max_compute_workgroup_size_y),
                   check_max("max_compute_workgroup_size_z", want.max_compute_workgroup_size_z,
                             have.max_compute_workgroup_size_z),
                   check_max("max_compute_workgroups_per_dimension", want.max_compute_workgroups_per_dimension,
                             have.max_compute_workgroups_per_dimension),
                   check_max("max_texture_dimension_2d", want.max_texture_dimension_2d,
                             have.max_texture_dimension_2d)}) {
        if (r) return r;
    }
    return std::nullopt;
}

// Lower ranks are preferred. Only the first two places depend on the preference: HighPerformance
// puts discrete at 0 and integrated at 1, and every other preference value swaps them. Virtual,
// CPU and other devices follow in that order either way.
int type_rank(DeviceType t, PowerPreference p) {
    switch (t) {
    case DeviceType::DiscreteGpu: return p == PowerPreference::HighPerformance ? 0 : 1;
    case DeviceType::IntegratedGpu: return p == PowerPreference::HighPerformance ? 1 : 0;
    case DeviceType::VirtualGpu: return 2;
    case DeviceType::Cpu: return 3;
    case DeviceType::Other: return 4;
    }
    return 5;
}

// The window-system surface extensions the loader offers; none when it has no
// VK_KHR_surface (a machine without any display support).
std::vector<const char*> surface_extensions() {
    // Wayland's surface only in a Wayland session: enabling it elsewhere makes the
    // driver look for a compositor and complain on stderr.
    std::vector<const char*> wanted = {"VK_KHR_xcb_surface", "VK_KHR_xlib_surface", "VK_KHR_win32_surface",
                                       "VK_EXT_metal_surface"};
    // This tests only that the variable exists, so one set to an empty string also counts as a
    // Wayland session.
    if (std::getenv("WAYLAND_DISPLAY")) wanted.push_back("VK_KHR_wayland_surface");
    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> offered(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data());
    auto has = [&](const char* name) {
        return std::any_of(offered.begin(), offered.end(),
                           [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
    };
    std::vector<const char*> out;
    // The platform extensions all build on VK_KHR_surface, so without it none of them is returned.
    // Instance::create reads an empty list as "no surfaces".
    if (!has(VK_KHR_SURFACE_EXTENSION_NAME)) return out;
    out.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    // Filtering matters because vkCreateInstance fails with VK_ERROR_EXTENSION_NOT_PRESENT if
    // asked for one the loader does not offer. The pointers returned are to string literals, not
    // into the local vector offered, so they stay valid after the return.
    for (const char* name : wanted)
        if (has(name)) out.push_back(name);
    return out;
}

}  // namespace

// Gives either a ready Instance or a message with the Vulkan result. The extensions vector, app
// and info must live until vkCreateInstance returns, because info only points to them.
std::expected<Instance, std::string> Instance::create() {
    auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "Kestrum";
    app.pEngineName = "Kestrum";
    app.apiVersion = VK_API_VERSION_1_2;
    const auto extensions = surface_extensions();
    auto info = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    auto state = std::make_shared<detail::InstanceState>();
    // Remembered for describe_adapter, which reports swapchain support only when this is true.
    state->surfaces = !extensions.empty();
    const VkResult r = vkCreateInstance(&info, nullptr, &state->instance);
    if (r != VK_SUCCESS) {
        // The handle is set back to null so that the state dropped on return does not carry
        // whatever the failed call may have left in it.
        state->instance = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("Vulkan instance creation failed: {}", detail::vk_result_text(r)));
    }
    Instance out;
    out.state_ = std::move(state);
    return out;
}

// Lists the usable adapters in the driver's order. An Instance without state, or a failed count
// query, gives an empty list and no error.
std::vector<Adapter> Instance::enumerate_adapters() const {
    std::vector<Adapter> out;
    if (!state_) return out;
    uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(state_->instance, &count, nullptr) != VK_SUCCESS) return out;
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(state_->instance, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // Versions are packed with major above minor above patch, so a plain comparison works:
        // 1.1.200 is below 1.2.0 and is skipped, 1.3.0 is kept. The check has to come before
        // describe_adapter, which relies on the 1.2 structures.
        if (p.apiVersion < VK_API_VERSION_1_2) continue;
        uint32_t ts = 0;
        // Only whether a family exists matters here; ts is discarded, and describe_adapter looks
        // the bits up again.
        if (!compute_queue_family(d, &ts)) continue;
        if (auto a = describe_adapter(state_, d)) out.emplace_back(std::move(a));
    }
    return out;
}

// Picks the best-ranked adapter, or nullopt when none is left. The adapters are listed and
// described afresh on each call, so two calls give handles with separate AdapterState objects even
// for the same physical device.
std::optional<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
    auto adapters = enumerate_adapters();
    if (options.compatible_surface) {
        const auto& surface = *options.compatible_surface->state({});
        // Presentation is a hard requirement and is applied before ranking: a discrete GPU that
        // cannot present to the surface loses to an integrated one that can.
        std::erase_if(adapters, [&](const Adapter& a) { return !detail::adapter_can_present(*a.state({}), surface); });
    }
    if (adapters.empty()) return std::nullopt;
    // A stable sort keeps the driver's order among equals, so of two discrete GPUs the one
    // enumerated first is chosen.
    std::stable_sort(adapters.begin(), adapters.end(), [&](const Adapter& a, const Adapter& b) {
        return type_rank(a.info().device_type, options.power_preference) <
               type_rank(b.info().device_type, options.power_preference);
    });
    return adapters.front();
}

// The reference points into the shared state and is valid only while something still holds that
// state; features and limits return copies.
const AdapterInfo& Adapter::info() const { return state_->info; }
Features Adapter::features() const { return state_->features; }
Limits Adapter::limits() const { return state_->limits; }

// Entry i describes Vulkan queue family i, since the order is kept and none is left out.
std::vector<QueueFamilyInfo> Adapter::queue_families() const {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(state_->physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(state_->physical, &count, families.data());
    std::vector<QueueFamilyInfo> out;
    for (const auto& f : families)
        out.push_back({(f.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0, (f.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0});
    return out;
}

namespace detail {

// Explains why a request cannot be met, or gives nullopt when it can. Features are checked before
// limits, so a request wrong in both reports the feature.
std::optional<std::string> device_request_error(const AdapterState& adapter, const DeviceDescriptor& descriptor) {
    for (Feature f : all_features) {
        if (descriptor.required_features.contains(f) && !adapter.features.contains(f))
            return fmt::format("the adapter \"{}\" does not offer the feature {}", adapter.info.name,
                               feature_name(f));
    }
    // This tests the request, not the adapter: asking for the rounding feature alone is refused
    // even where the adapter offers both.
    if (descriptor.required_features.contains(Feature::ShaderF16RoundToNearestEven) &&
        !descriptor.required_features.contains(Feature::ShaderF16))
        return fmt::format("the feature {} needs the feature {}", feature_name(Feature::ShaderF16RoundToNearestEven),
                           feature_name(Feature::ShaderF16));
    // Without required_limits there is nothing to compare, and the request passes.
    if (descriptor.required_limits) return limits_exceed(*descriptor.required_limits, adapter.limits);
    return std::nullopt;
}

}  // namespace detail

// The check comes first, so an unmet request returns its reason before create_device_state is
// called. Both kinds of failure reach the caller as the error string.
std::expected<Device, std::string> Adapter::request_device(const DeviceDescriptor& descriptor) const {
    if (auto why = detail::device_request_error(*state_, descriptor)) return std::unexpected(*why);
    auto made = detail::create_device_state(state_, descriptor);
    if (!made) return std::unexpected(made.error());
    return Device(std::move(*made));
}

}  // namespace kestrum::gpu
