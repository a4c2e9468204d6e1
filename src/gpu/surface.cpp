/*
 * Shows a device's drawing in a window through a Vulkan swapchain. An Instance makes the surface,
 * configure checks the wanted settings against what the adapter and window report and builds a
 * swapchain, and each frame then takes a texture, draws to it and calls present. These calls share
 * one SurfaceState under its mutex, with at most one acquired texture at a time. A texture holds
 * its Swapchain, which holds the SurfaceHandle, which holds the instance, so Vulkan objects go in
 * the reverse order of their making. After an Outdated status the caller has to configure again.
 */
#include "gpu/surface.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/vulkan/vulkan_state.hpp"
#include "platform/window.hpp"

namespace kestrum::gpu {

// There is no default case, so a compiler can warn when a new mode lacks a name; a value outside
// the enum reaches the last return.
const char* present_mode_name(PresentMode mode) {
    switch (mode) {
    case PresentMode::AutoVsync: return "AutoVsync";
    case PresentMode::AutoNoVsync: return "AutoNoVsync";
    case PresentMode::Fifo: return "Fifo";
    case PresentMode::FifoRelaxed: return "FifoRelaxed";
    case PresentMode::Immediate: return "Immediate";
    case PresentMode::Mailbox: return "Mailbox";
    }
    return "unknown present mode";
}

const char* status_name(SurfaceStatus status) {
    switch (status) {
    case SurfaceStatus::Good: return "good";
    case SurfaceStatus::Suboptimal: return "suboptimal";
    case SurfaceStatus::Timeout: return "timeout";
    case SurfaceStatus::Outdated: return "outdated";
    case SurfaceStatus::Lost: return "lost";
    case SurfaceStatus::OutOfMemory: return "out of memory";
    }
    return "unknown status";
}

namespace detail {

// The Vulkan surface and the window it shows; outlives every swapchain made on it.
struct SurfaceHandle {
    std::shared_ptr<InstanceState> instance;
    platform::Window window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // The body runs before the members are released, so the instance still exists when its surface
    // is destroyed.
    ~SurfaceHandle() {
        if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
    }
};

// One configuration's swapchain; surface textures and work in flight hold it.
struct Swapchain {
    std::shared_ptr<SurfaceHandle> surface;
    std::shared_ptr<DeviceCore> core;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    // These belong to the swapchain and go with it, so the destructor does not destroy them one by
    // one.
    std::vector<VkImage> images;
    std::vector<VkSemaphore> rendered;  // per image: its last submission finished
    // One fence is enough for all images, because get_current_texture waits for it and resets it
    // before it gives up the surface mutex.
    VkFence acquired = VK_NULL_HANDLE;
    // Also cleans up a half-built object: make_swapchain can return early, and then just the
    // handles made so far are destroyed. The swapchain goes before the members, while core and
    // surface are still held.
    ~Swapchain() {
        for (VkSemaphore s : rendered) vkDestroySemaphore(core->device, s, nullptr);
        if (acquired != VK_NULL_HANDLE) vkDestroyFence(core->device, acquired, nullptr);
        if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
    }
};

// The state behind a Surface. The mutex guards what configure, get_current_texture and present
// change; handle is filled in by create_surface before the state is shared, and get_capabilities
// reads it without the lock.
struct SurfaceState {
    std::shared_ptr<SurfaceHandle> handle;
    std::mutex mutex;
    // Set together with swapchain by a successful configure and cleared together with it by a
    // refused one.
    std::shared_ptr<DeviceState> device;
    std::shared_ptr<Swapchain> swapchain;
    SurfaceConfiguration config;
    // The place of the acquired image in both images and rendered; it is set and cleared together
    // with acquired.
    std::optional<uint32_t> acquired_index;
    std::shared_ptr<TextureImpl> acquired;
    // A failed acquire sets this too. Only a successful configure clears it, and until then
    // get_current_texture answers Outdated without asking the driver for an image.
    bool outdated = false;  // the last present found the swapchain out of date
};

}  // namespace detail

namespace {

using detail::SurfaceState;
using detail::Swapchain;

// One second, in nanoseconds. When it runs out, the caller gets a Timeout status instead of a
// thread that blocks for good.
constexpr uint64_t acquire_timeout_ns = 1'000'000'000;

// A format without a case gives none and is left out of the capabilities, so configure refuses it.
std::optional<TextureFormat> format_of(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
    case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
    case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
    case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
    default: return std::nullopt;
    }
}

std::optional<PresentMode> present_mode_of(VkPresentModeKHR m) {
    switch (m) {
    case VK_PRESENT_MODE_FIFO_KHR: return PresentMode::Fifo;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::FifoRelaxed;
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::Immediate;
    case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::Mailbox;
    default: return std::nullopt;
    }
}

// Fifo takes the default. The two Auto modes would as well, but swapchain_info passes in the mode
// that resolve_present_mode chose.
VkPresentModeKHR vulkan_present_mode(PresentMode m) {
    switch (m) {
    case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    default: return VK_PRESENT_MODE_FIFO_KHR;
    }
}

VkCompositeAlphaFlagBitsKHR vulkan_alpha(CompositeAlphaMode m) {
    switch (m) {
    case CompositeAlphaMode::PreMultiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::PostMultiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::Inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    default: return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    }
}

// The reverse of the mapping at the end of capabilities; a usage added to one must be added to the
// other, or it is offered and then silently dropped.
VkImageUsageFlags vulkan_usage(uint32_t usage) {
    VkImageUsageFlags out = 0;
    if (usage & TextureUsage::RENDER_ATTACHMENT) out |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (usage & TextureUsage::COPY_SRC) out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (usage & TextureUsage::COPY_DST) out |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (usage & TextureUsage::TEXTURE_BINDING) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
    return out;
}

// A failed query counts as no support. The result of the call is tested first, so supported is
// read after it has been written.
bool can_present(const detail::AdapterState& adapter, VkSurfaceKHR surface) {
    VkBool32 supported = VK_FALSE;
    return vkGetPhysicalDeviceSurfaceSupportKHR(adapter.physical, adapter.queue_family, surface, &supported) ==
               VK_SUCCESS &&
           supported == VK_TRUE;
}

// Gives the default, empty capabilities when the adapter cannot present or the query fails. raw,
// when given, is filled from the same query, so the caller can compare sizes and image counts
// without asking again.
SurfaceCapabilities capabilities(const detail::AdapterState& adapter, VkSurfaceKHR surface,
                                 VkSurfaceCapabilitiesKHR* raw = nullptr) {
    SurfaceCapabilities out;
    if (!adapter.has_swapchain_extension || !can_present(adapter, surface)) return out;
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(adapter.physical, surface, &caps) != VK_SUCCESS) return out;
    if (raw) *raw = caps;
    uint32_t count = 0;
    // The first call gets the count and the second fills the list; if the first fails, count stays
    // 0 and the loop below sees nothing.
    vkGetPhysicalDeviceSurfaceFormatsKHR(adapter.physical, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(adapter.physical, surface, &count, formats.data());
    // A driver may list one format under several colour spaces. Only the sRGB one counts, because
    // swapchain_info asks for that space, and each format is kept once, in the driver's order.
    for (const auto& f : formats) {
        auto format = format_of(f.format);
        if (format && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
            std::find(out.formats.begin(), out.formats.end(), *format) == out.formats.end())
            out.formats.push_back(*format);
    }
    count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(adapter.physical, surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(adapter.physical, surface, &count, modes.data());
    for (auto m : modes)
        if (auto mode = present_mode_of(m)) out.present_modes.push_back(*mode);
    // The order matters: CompositeAlphaMode::Auto takes the first mode found. A surface with
    // Opaque and Inherit gives that order, so Auto becomes Opaque.
    const std::pair<VkCompositeAlphaFlagBitsKHR, CompositeAlphaMode> alphas[] = {
        {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, CompositeAlphaMode::Opaque},
        {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, CompositeAlphaMode::PreMultiplied},
        {VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, CompositeAlphaMode::PostMultiplied},
        {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, CompositeAlphaMode::Inherit}};
    for (auto [bit, mode] : alphas)
        if (caps.supportedCompositeAlpha & bit) out.alpha_modes.push_back(mode);
    const auto usage = caps.supportedUsageFlags;
    if (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) out.usages |= TextureUsage::RENDER_ATTACHMENT;
    if (usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) out.usages |= TextureUsage::COPY_SRC;
    if (usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) out.usages |= TextureUsage::COPY_DST;
    if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) out.usages |= TextureUsage::TEXTURE_BINDING;
    return out;
}

bool offers(const std::vector<PresentMode>& modes, PresentMode m) {
    return std::find(modes.begin(), modes.end(), m) != modes.end();
}

// The mode the swapchain really gets, or none when the surface lacks it.
std::optional<PresentMode> resolve_present_mode(PresentMode wanted, const std::vector<PresentMode>& modes) {
    switch (wanted) {
    // Needs no lookup, since Vulkan requires every presentable surface to support FIFO.
    case PresentMode::AutoVsync: return PresentMode::Fifo;
    case PresentMode::AutoNoVsync:
        // Mailbox comes first because it does not wait in a queue and yet does not tear; Immediate
        // may tear.
        for (auto m : {PresentMode::Mailbox, PresentMode::Immediate})
            if (offers(modes, m)) return m;
        return PresentMode::Fifo;
    default: return offers(modes, wanted) ? std::optional(wanted) : std::nullopt;
    }
}

// Checks the configuration and fills in the create info, stopping at the first problem. It makes
// no Vulkan object, so a refusal leaves nothing to undo. oldSwapchain is left for make_swapchain
// to set.
std::expected<VkSwapchainCreateInfoKHR, std::string> swapchain_info(const SurfaceState& s, const detail::DeviceCore& core,
                                                                    const SurfaceConfiguration& c) {
    const auto& adapter = *core.adapter;
    if (!adapter.has_swapchain_extension) return std::unexpected("the device cannot present (no swapchain support)");
    const VkSurfaceKHR surface = s.handle->surface;
    if (!can_present(adapter, surface)) return std::unexpected("the device's queue cannot present to this window");
    VkSurfaceCapabilitiesKHR raw{};
    const auto caps = capabilities(adapter, surface, &raw);
    if (std::find(caps.formats.begin(), caps.formats.end(), c.format) == caps.formats.end())
        return std::unexpected(fmt::format("the surface does not offer the format {}", format_name(c.format)));
    // The mask keeps the wanted bits that the surface lacks: with 0b0011 offered and 0b0110
    // wanted, 0b0100 remains and is refused. Zero would pass that test, so it has its own.
    if (c.usage == 0 || (c.usage & ~caps.usages))
        return std::unexpected(fmt::format("the surface does not offer the usage {:#x}", c.usage));
    // A view in another format needs a swapchain made for mutable formats, which the info below
    // does not ask for.
    for (TextureFormat f : c.view_formats)
        if (f != c.format) return std::unexpected(fmt::format("view format {} is not offered", format_name(f)));
    if (c.width == 0 || c.height == 0 || c.width > core.limits.max_texture_dimension_2d ||
        c.height > core.limits.max_texture_dimension_2d)
        return std::unexpected(fmt::format("the size {}×{} is not a valid texture size", c.width, c.height));
    // The range is the one at this moment. Where the window dictates the size, minimum and maximum
    // are equal, so a size measured before a resize is refused.
    if (c.width < raw.minImageExtent.width || c.height < raw.minImageExtent.height ||
        c.width > raw.maxImageExtent.width || c.height > raw.maxImageExtent.height)
        return std::unexpected(fmt::format("the size {}×{} is outside the window's current range {}×{} to {}×{}",
                                           c.width, c.height, raw.minImageExtent.width, raw.minImageExtent.height,
                                           raw.maxImageExtent.width, raw.maxImageExtent.height));
    const auto mode = resolve_present_mode(c.present_mode, caps.present_modes);
    if (!mode)
        return std::unexpected(fmt::format("the surface does not offer the present mode {}",
                                           present_mode_name(c.present_mode)));
    if (c.alpha_mode != CompositeAlphaMode::Auto &&
        std::find(caps.alpha_modes.begin(), caps.alpha_modes.end(), c.alpha_mode) == caps.alpha_modes.end())
        return std::unexpected("the surface does not offer the alpha mode");
    if (c.desired_maximum_frame_latency == 0) return std::unexpected("the frame latency must be at least 1");
    const CompositeAlphaMode alpha = c.alpha_mode == CompositeAlphaMode::Auto
                                         ? (caps.alpha_modes.empty() ? CompositeAlphaMode::Opaque : caps.alpha_modes[0])
                                         : c.alpha_mode;
    // One image more than the frames of latency, so that one can be on the screen while the others
    // wait. With a minimum of 2 and a latency of 2 this gives 3; a latency of 5 gives 6, which a
    // maximum of 4 cuts to 4.
    uint32_t images = std::max(raw.minImageCount, c.desired_maximum_frame_latency + 1);
    // A maximum of 0 means that there is no limit; without this test the count would become 0.
    if (raw.maxImageCount != 0) images = std::min(images, raw.maxImageCount);
    auto info = vk_info<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    info.surface = surface;
    info.minImageCount = images;
    info.imageFormat = detail::vulkan_format(c.format);
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = {c.width, c.height};
    info.imageArrayLayers = 1;
    info.imageUsage = vulkan_usage(c.usage);
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Keeping the current transform asks the presentation engine for no extra rotation.
    info.preTransform = raw.currentTransform;
    info.compositeAlpha = vulkan_alpha(alpha);
    info.presentMode = vulkan_present_mode(*mode);
    // Lets the driver skip pixels that other windows hide, so their contents cannot be relied on.
    info.clipped = VK_TRUE;
    return info;
}

// Builds the swapchain with its semaphores and fence. Each early return drops out, whose
// destructor frees what was already made. The old swapchain stays in s until configure replaces
// it.
std::expected<std::shared_ptr<Swapchain>, std::string> make_swapchain(SurfaceState& s, detail::DeviceState& device,
                                                                      VkSwapchainCreateInfoKHR info) {
    auto& core = device.core;
    auto out = std::make_shared<Swapchain>();
    out->surface = s.handle;
    out->core = core;
    // The old swapchain's images may still be in use by submitted work.
    {
        // The device's mutex comes before the queue's, as in present; taking them in the other
        // order somewhere could deadlock. vkQueueWaitIdle needs the queue to itself.
        std::lock_guard lock(device.mutex);
        std::lock_guard queue_lock(core->native_queue->mutex);
        vkQueueWaitIdle(core->queue);
    }
    // Lets the driver reuse the old swapchain's resources. A swapchain from another device may not
    // be passed, so changing devices starts from none. The old one still has to be destroyed by
    // its own Swapchain.
    info.oldSwapchain = s.swapchain && s.swapchain->core == core ? s.swapchain->swapchain : VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(core->device, &info, nullptr, &out->swapchain);
    if (r != VK_SUCCESS) {
        out->swapchain = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("the swapchain could not be made: {}", detail::vk_result_text(r)));
    }
    uint32_t count = 0;
    // The driver may make more images than minImageCount asked for, so the count is read back and
    // not assumed.
    vkGetSwapchainImagesKHR(core->device, out->swapchain, &count, nullptr);
    out->images.resize(count);
    vkGetSwapchainImagesKHR(core->device, out->swapchain, &count, out->images.data());
    // One semaphore for each image, not for each frame: once an image is acquired again, its
    // earlier present has finished waiting, so its semaphore can be signalled anew.
    for (uint32_t i = 0; i < count; ++i) {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        auto sem_info = vk_info<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        if (vkCreateSemaphore(core->device, &sem_info, nullptr, &semaphore) != VK_SUCCESS)
            return std::unexpected("out of memory for the swapchain's semaphores");
        out->rendered.push_back(semaphore);
    }
    auto fence_info = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (vkCreateFence(core->device, &fence_info, nullptr, &out->acquired) != VK_SUCCESS) {
        out->acquired = VK_NULL_HANDLE;
        return std::unexpected("out of memory for the swapchain's fence");
    }
    return out;
}

// Drops the acquired texture; later uses of it are validation errors.
void release_acquired(SurfaceState& s) {
    // The caller may still hold this texture, so dropping the pointer alone would leave it looking
    // usable.
    if (s.acquired) s.acquired->valid = false;
    s.acquired.reset();
    s.acquired_index.reset();
}

}  // namespace

std::expected<Surface, std::string> Instance::create_surface(const platform::Window& window) const {
    if (!state_->surfaces) return std::unexpected("the Vulkan loader offers no window-system surfaces");
    auto made = window.create_vulkan_surface(state_->instance);
    if (!made) return std::unexpected(made.error());
    // From here the handle owns the raw surface and destroys it with its last user. The surface
    // has no swapchain until configure is called.
    auto handle = std::make_shared<detail::SurfaceHandle>();
    handle->instance = state_;
    handle->window = window;
    handle->surface = *made;
    auto state = std::make_shared<SurfaceState>();
    state->handle = std::move(handle);
    return Surface(std::move(state));
}

bool detail::adapter_can_present(const AdapterState& adapter, const SurfaceState& surface) {
    return adapter.has_swapchain_extension && can_present(adapter, surface.handle->surface);
}

SurfaceCapabilities Surface::get_capabilities(const Adapter& adapter) const {
    return capabilities(*adapter.state({}), state_->handle->surface);
}

// Replaces the configuration. A texture acquired earlier becomes invalid even when the new
// settings are refused. A refusal is reported to the device and leaves the surface unconfigured,
// so get_current_texture then answers Outdated.
void Surface::configure(const Device& device, const SurfaceConfiguration& config) const {
    auto& s = *state_;
    auto& d = *device.state({});
    std::lock_guard lock(s.mutex);
    release_acquired(s);
    auto info = swapchain_info(s, *d.core, config);
    auto fail = [&](const std::string& why) {
        d.report(ErrorFilter::Validation, fmt::format("Surface configuration refused: {}", why));
        s.swapchain.reset();
        s.device.reset();
    };
    if (!info) return fail(info.error());
    auto swapchain = make_swapchain(s, d, *info);
    if (!swapchain) return fail(swapchain.error());
    // The old swapchain is let go here, after the new one was made from it; textures or submitted
    // work that hold it keep it alive a while longer.
    s.swapchain = std::move(*swapchain);
    s.device = device.state({});
    s.config = config;
    s.outdated = false;
}

SurfaceTexture Surface::get_current_texture() const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.swapchain) {
        if (s.device) s.device->report(ErrorFilter::Validation, "get_current_texture on an unconfigured surface");
        return {SurfaceStatus::Outdated, {}};
    }
    // Asking again before present gives the same texture, so one frame never takes two images.
    if (s.acquired) return {SurfaceStatus::Good, Texture(s.acquired)};
    if (s.outdated) return {SurfaceStatus::Outdated, {}};
    auto& core = *s.swapchain->core;
    // The window system may report a resize only through the surface's extent.
    VkSurfaceCapabilitiesKHR caps{};
    const VkResult caps_result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(core.adapter->physical, s.handle->surface, &caps);
    if (caps_result == VK_ERROR_SURFACE_LOST_KHR) return {SurfaceStatus::Lost, {}};
    // A width of 0xFFFFFFFF means that the window takes its size from the swapchain, so there is
    // nothing to compare. Otherwise a window now 1024×768 with a configuration of 800×600 is
    // Outdated. If the query failed for another reason, the acquire below decides.
    if (caps_result == VK_SUCCESS && caps.currentExtent.width != 0xFFFFFFFFu &&
        (caps.currentExtent.width != s.config.width || caps.currentExtent.height != s.config.height))
        return {SurfaceStatus::Outdated, {}};
    uint32_t index = 0;
    // Passes a fence and no semaphore, so the wait happens here on the CPU and the caller's
    // submissions need not wait for the image themselves.
    const VkResult r = vkAcquireNextImageKHR(core.device, s.swapchain->swapchain, acquire_timeout_ns, VK_NULL_HANDLE,
                                             s.swapchain->acquired, &index);
    switch (r) {
    case VK_SUCCESS:
    // A suboptimal swapchain still hands over a usable image, so the frame goes on and the status
    // at the end tells the caller.
    case VK_SUBOPTIMAL_KHR: break;
    case VK_TIMEOUT:
    case VK_NOT_READY: return {SurfaceStatus::Timeout, {}};
    case VK_ERROR_OUT_OF_DATE_KHR: s.outdated = true; return {SurfaceStatus::Outdated, {}};
    case VK_ERROR_SURFACE_LOST_KHR: return {SurfaceStatus::Lost, {}};
    case VK_ERROR_DEVICE_LOST:
        s.device->mark_lost(DeviceLostReason::Unknown, "the driver reported the device lost");
        return {SurfaceStatus::Lost, {}};
    default: return {SurfaceStatus::OutOfMemory, {}};
    }
    // The image is ready for drawing once the presentation engine lets go of it.
    vkWaitForFences(core.device, 1, &s.swapchain->acquired, VK_TRUE, UINT64_MAX);
    // Vulkan requires the fence to be unsignalled when the next acquire is given it.
    vkResetFences(core.device, 1, &s.swapchain->acquired);
    auto t = std::make_shared<detail::TextureImpl>();
    t->core = s.swapchain->core;
    t->state = s.device;
    t->label = "surface texture";
    t->size = {s.config.width, s.config.height, 1};
    t->format = s.config.format;
    t->usage = s.config.usage;
    t->image = s.swapchain->images[index];
    // The image belongs to the swapchain, so the texture holds the swapchain for as long as it
    // lives.
    t->owner = s.swapchain;
    t->valid = true;
    {
        std::lock_guard device_lock(s.device->mutex);
        VkCommandBuffer cb = s.device->pending_writes_locked();
        if (cb == VK_NULL_HANDLE) return {SurfaceStatus::OutOfMemory, {}};
        // UNDEFINED as the old layout lets the driver discard what the image held, so a frame must
        // not count on the previous pixels. GENERAL is the layout that present later changes from.
        detail::record_image_layout(cb, t->image, t->format, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        s.device->pending_barrier_needed = true;
        // The recorded barrier names the swapchain's image, which must exist until that work has
        // run.
        s.device->pending_keep_alive.push_back(s.swapchain);
    }
    s.acquired = t;
    s.acquired_index = index;
    return {r == VK_SUBOPTIMAL_KHR ? SurfaceStatus::Suboptimal : SurfaceStatus::Good, Texture(t)};
}

// Moves the image to the layout for presenting, submits that after the frame's drawing, and queues
// the present behind the submission's semaphore. The acquired texture is released whether or not
// this succeeds, so the next frame has to get a new one.
void Surface::present() const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.acquired || !s.swapchain) {
        if (s.device) s.device->report(ErrorFilter::Validation, "present without an acquired surface texture");
        return;
    }
    auto& device = *s.device;
    auto& core = *device.core;
    const uint32_t index = *s.acquired_index;
    auto cb = core.acquire_command_buffer();
    if (cb.buffer == VK_NULL_HANDLE) {
        device.report(ErrorFilter::OutOfMemory, "Out of memory: no command buffer to present with");
        release_acquired(s);
        return;
    }
    detail::begin_command_buffer(cb.buffer);
    // vkQueuePresentKHR accepts the image only in a presentable layout, so this must be submitted
    // before it.
    detail::record_image_layout(cb.buffer, s.acquired->image, s.acquired->format, VK_IMAGE_LAYOUT_GENERAL,
                                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    vkEndCommandBuffer(cb.buffer);
    VkResult r = VK_SUCCESS;
    {
        std::lock_guard device_lock(device.mutex);
        const SubmissionIndex before = device.last_submitted;
        const VkSemaphore rendered = s.swapchain->rendered[index];
        const SubmissionIndex after = device.submit_locked({cb}, {s.swapchain, s.acquired}, rendered);
        // An unchanged index means that nothing was submitted. The semaphore would then not be
        // signalled, and a present waiting for it could not proceed, so it is skipped.
        if (after != before) {
            auto info = vk_info<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
            info.waitSemaphoreCount = 1;
            info.pWaitSemaphores = &rendered;
            info.swapchainCount = 1;
            info.pSwapchains = &s.swapchain->swapchain;
            info.pImageIndices = &index;
            std::lock_guard queue_lock(core.native_queue->mutex);
            r = vkQueuePresentKHR(core.queue, &info);
        }
    }
    // Called outside the block above, so the device's mutex is no longer held.
    device.after_submit_unlocked();
    release_acquired(s);
    // A lost surface is remembered as outdated as well. A suboptimal present counts as success and
    // raises no error.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) s.outdated = true;
    else if (r == VK_ERROR_DEVICE_LOST) device.mark_lost(DeviceLostReason::Unknown, "the driver reported the device lost");
    else if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR)
        device.report(ErrorFilter::OutOfMemory, fmt::format("Presentation failed: {}", detail::vk_result_text(r)));
}

}  // namespace kestrum::gpu
