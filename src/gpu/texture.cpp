/*
 * Creates textures, texture views and samplers on Vulkan, and maps the public enums to Vulkan's. A
 * texture's descriptor is checked first; then the image gets its own memory, and a layout change
 * and a clear to zero are recorded into the device state's pending writes, so the contents are
 * only zero once those commands have run. Views are made later from a valid texture, with its
 * format or one of its listed view formats. Failures don't throw: they are reported to the device
 * state, and the caller gets an object marked invalid that still has its label.
 */
#include "gpu/texture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a format is added. The return after it covers values outside the enum.
const char* format_name(TextureFormat format) {
    switch (format) {
    case TextureFormat::Undefined: return "undefined";
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
    case TextureFormat::Depth32Float: return "Depth32Float";
    }
    return "unknown format";
}

// Derived from linear_form, so a new sRGB format is recognised here only once it has its case
// there.
bool is_srgb(TextureFormat format) { return linear_form(format) != format; }

bool is_depth(TextureFormat format) { return format == TextureFormat::Depth32Float; }

// Formats without an sRGB twin, such as Depth32Float, come back unchanged. Two formats with the
// same linear form differ at most in sRGB encoding, which is the test texture_error applies to
// view formats.
TextureFormat linear_form(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8UnormSrgb: return TextureFormat::Rgba8Unorm;
    case TextureFormat::Bgra8UnormSrgb: return TextureFormat::Bgra8Unorm;
    default: return format;
    }
}

// A single answer works because every defined format here takes four bytes per texel. A format of
// another size needs its own case, or the row sizes computed below would be wrong.
uint32_t bytes_per_texel(TextureFormat format) { return format == TextureFormat::Undefined ? 0 : 4; }

// Adding a - 1 before the integer division rounds up to the next multiple of a. With an alignment
// of 256, 100 Rgba8Unorm texels take 400 bytes and give 512, while 64 texels take exactly 256 and
// stay there. An Undefined format gives 0.
uint32_t padded_bytes_per_row(uint32_t width, TextureFormat format) {
    const uint32_t a = COPY_BYTES_PER_ROW_ALIGNMENT;
    return (width * bytes_per_texel(format) + a - 1) / a * a;
}

namespace detail {

VkFormat vulkan_format(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::Depth32Float: return VK_FORMAT_D32_SFLOAT;
    case TextureFormat::Undefined: break;
    }
    return VK_FORMAT_UNDEFINED;
}

// Records a barrier that moves every mip level and layer of the image from one layout to another.
// It waits for all earlier commands and holds back all later ones, so callers needn't name the
// stages involved, at the cost of less overlap on the GPU. The caller must pass the layout the
// image is really in, or VK_IMAGE_LAYOUT_UNDEFINED when its contents may be lost.
void record_image_layout(VkCommandBuffer cb, VkImage image, TextureFormat format, VkImageLayout from,
                         VkImageLayout to) {
    auto barrier = vk_info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    // Only writes are listed on the source side, since earlier reads leave nothing to flush; the
    // stage masks alone make the barrier wait for them.
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Both indices are ignored because the image stays with its queue family; this changes the
    // layout, not the ownership.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {is_depth(format) ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                                 : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                                0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
}

}  // namespace detail

namespace {

using detail::TextureImpl;

// Returns the first broken rule as a phrase that completes "Texture ... is invalid:", or nullopt
// when the descriptor can be used. It touches no Vulkan object, so create_texture can run it
// before allocating anything.
std::optional<std::string> texture_error(const TextureDescriptor& d, const Limits& limits) {
    if (d.format == TextureFormat::Undefined) return "its format is undefined";
    if (d.usage == 0) return "its usage is empty";
    if (d.usage & ~TextureUsage::ALL) return fmt::format("its usage has unknown bits {:#x}", d.usage & ~TextureUsage::ALL);
    if (d.usage & TextureUsage::STORAGE_BINDING) return "storage textures are not offered";
    if (d.size.width == 0 || d.size.height == 0 || d.size.depth_or_array_layers != 1)
        return fmt::format("its size {}×{}×{} is not that of one non-empty 2D image", d.size.width, d.size.height,
                           d.size.depth_or_array_layers);
    const uint32_t max = limits.max_texture_dimension_2d;
    if (d.size.width > max || d.size.height > max)
        return fmt::format("its size {}×{} is above the largest 2D texture side of {}", d.size.width, d.size.height,
                           max);
    if (d.sample_count != 1 && d.sample_count != 4)
        return fmt::format("its sample count {} is neither 1 nor 4", d.sample_count);
    // The bit width of the longer side is the number of levels down to 1×1. For 800×600,
    // bit_width(800) is 10: 800, 400, 200, 100, 50, 25, 12, 6, 3, 1. The zero-size check above
    // keeps this from being 0.
    const uint32_t full_chain = std::bit_width(std::max(d.size.width, d.size.height));
    if (d.mip_level_count == 0 || d.mip_level_count > full_chain)
        return fmt::format("{} mip levels do not fit a {}×{} texture", d.mip_level_count, d.size.width, d.size.height);
    // Vulkan itself allows just one mip level on a multisampled image. The copy rule concerns the
    // usage asked for by the caller; the clear at creation still works through the transfer bit
    // that vulkan_usage adds.
    if (d.sample_count == 4) {
        if (d.mip_level_count != 1) return "a multisampled texture has one mip level";
        if (!(d.usage & TextureUsage::RENDER_ATTACHMENT)) return "a multisampled texture must be a render attachment";
        if (d.usage & (TextureUsage::COPY_SRC | TextureUsage::COPY_DST)) return "a multisampled texture cannot be copied";
    }
    // A Bgra8Unorm texture may list Bgra8UnormSrgb, as both have the linear form Bgra8Unorm, but
    // not Rgba8Unorm, whose channel order differs. Listing the texture's own format is allowed and
    // changes nothing.
    for (TextureFormat f : d.view_formats)
        if (f != d.format && linear_form(f) != linear_form(d.format))
            return fmt::format("view format {} is not an sRGB or linear form of {}", format_name(f),
                               format_name(d.format));
    return std::nullopt;
}

VkImageUsageFlags vulkan_usage(const TextureDescriptor& d) {
    // Every texture is a copy target: creation zeroes it with a clear.
    VkImageUsageFlags out = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (d.usage & TextureUsage::COPY_SRC) out |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (d.usage & TextureUsage::TEXTURE_BINDING) out |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // Vulkan has separate attachment bits for depth and colour, so the one public usage bit is
    // split by format.
    if (d.usage & TextureUsage::RENDER_ATTACHMENT)
        out |= is_depth(d.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return out;
}

// Allocates the image and records its clear into the queue's pending writes.
std::optional<std::pair<ErrorFilter, std::string>> allocate(const std::shared_ptr<TextureImpl>& texture,
                                                            detail::DeviceState& state, const TextureDescriptor& d) {
    // Handles are stored in the texture as they are made, so a failure halfway leaves the earlier
    // ones in it. create_texture then drops this object and hands out a fresh one.
    auto& t = *texture;
    auto& core = *t.core;
    auto info = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // Vulkan needs the mutable flag before a view may use a format other than the image's. It can
    // cost the driver some optimisations, so it is set only if a listed format really differs.
    const bool mutable_format = std::any_of(d.view_formats.begin(), d.view_formats.end(),
                                            [&](TextureFormat f) { return f != d.format; });
    if (mutable_format) info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = detail::vulkan_format(d.format);
    info.extent = {d.size.width, d.size.height, 1};
    info.mipLevels = d.mip_level_count;
    info.arrayLayers = 1;
    info.samples = d.sample_count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = vulkan_usage(d);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Failed Vulkan calls in this function are all reported as out of memory, with the actual
    // result code in the text.
    auto oom = [](VkResult r) { return std::pair{ErrorFilter::OutOfMemory, detail::vk_result_text(r)}; };
    VkResult r = vkCreateImage(core.device, &info, nullptr, &t.image);
    if (r != VK_SUCCESS) {
        t.image = VK_NULL_HANDLE;
        return oom(r);
    }
    // The size and usable memory types are known only once the image exists, so creation comes
    // before allocation. Bit i of memoryTypeBits is set when memory type i can back this image.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(core.device, t.image, &req);
    auto type = core.find_memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return std::pair{ErrorFilter::Internal, std::string("no memory type fits the texture")};
    auto alloc = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    r = vkAllocateMemory(core.device, &alloc, nullptr, &t.memory);
    if (r != VK_SUCCESS) {
        t.memory = VK_NULL_HANDLE;
        return oom(r);
    }
    core.record_allocation(t.memory, t.label, req.size);
    // The offset is 0 because each texture has an allocation to itself. Memory must be bound
    // before the commands below may refer to the image.
    r = vkBindImageMemory(core.device, t.image, t.memory, 0);
    if (r != VK_SUCCESS) return oom(r);

    // Every texture lives in the general layout; creation moves it there and zeroes it.
    std::lock_guard lock(state.mutex);
    // The lock stays held to the end of the function, so fetching the command buffer, recording
    // into it and updating the pending fields can't interleave with another holder of the mutex.
    VkCommandBuffer cb = state.pending_writes_locked();
    if (cb == VK_NULL_HANDLE) return std::pair{ErrorFilter::OutOfMemory, std::string("no command buffer")};
    // Starting from the undefined layout lets the driver discard the old contents, which is fine
    // because the clear below overwrites every level. The clear must come second, as it names the
    // general layout.
    detail::record_image_layout(cb, t.image, d.format, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    if (is_depth(d.format)) {
        // Depth starts at 0.0, the near end of Vulkan's usual range, and not at 1.0. With a Less
        // test nothing in 0..1 would pass against it, so a pass that relies on a far value has to
        // clear depth itself.
        const VkClearDepthStencilValue zero{0.0f, 0};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
        vkCmdClearDepthStencilImage(cb, t.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    } else {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
        vkCmdClearColorImage(cb, t.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    }
    // The barrier recorded above precedes the clear and so doesn't cover its writes. This notes in
    // the shared state that one is still due before later work uses the image.
    state.pending_barrier_needed = true;
    state.pending_keep_alive.push_back(texture);  // until the clear has run
    return std::nullopt;
}

// Builds a texture object from the descriptor alone, without any Vulkan handle. create_texture
// uses it both for the object it allocates into and for the invalid one it returns on failure, so
// size, format and label can be read from either.
std::shared_ptr<TextureImpl> describe(const std::shared_ptr<detail::DeviceState>& state, const TextureDescriptor& d) {
    auto t = std::make_shared<TextureImpl>();
    t->core = state->core;
    t->state = state;
    t->label = d.label;
    t->size = d.size;
    t->mip_level_count = d.mip_level_count;
    t->sample_count = d.sample_count;
    t->format = d.format;
    t->usage = d.usage;
    t->view_formats = d.view_formats;
    return t;
}

VkSamplerAddressMode address_mode(AddressMode m) {
    switch (m) {
    case AddressMode::ClampToEdge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    }
    return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkFilter filter(FilterMode m) { return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

}  // namespace

namespace detail {

VkCompareOp vulkan_compare(CompareFunction f) {
    switch (f) {
    case CompareFunction::Never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::Less: return VK_COMPARE_OP_LESS;
    case CompareFunction::Equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::LessEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::Greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::GreaterEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::Always: return VK_COMPARE_OP_ALWAYS;
    }
    return VK_COMPARE_OP_ALWAYS;
}

}  // namespace detail

Texture Device::create_texture(const TextureDescriptor& d) const {
    auto t = describe(state_, d);
    // Reports the error, then describes the texture anew instead of returning t, which may already
    // own an image or memory from a failed allocation.
    auto fail = [&](ErrorFilter type, const std::string& why) {
        state_->report(type, fmt::format("Texture \"{}\" is invalid: {}", d.label, why));
        return Texture(describe(state_, d));
    };
    if (auto why = texture_error(d, state_->core->limits)) return fail(ErrorFilter::Validation, *why);
    if (auto failed = allocate(t, *state_, d)) return fail(failed->first, failed->second);
    // Set last, so a valid texture is one whose image is bound to memory and whose clear has been
    // recorded.
    t->valid = true;
    return Texture(t);
}

bool Texture::valid() const { return impl_ && impl_->valid; }
// This getter and those below read through impl_ unchecked, so they need a non-empty handle. An
// invalid texture will do, since it keeps its description.
const std::string& Texture::label() const { return impl_->label; }
uint32_t Texture::width() const { return impl_->size.width; }
uint32_t Texture::height() const { return impl_->size.height; }
uint32_t Texture::mip_level_count() const { return impl_->mip_level_count; }
uint32_t Texture::sample_count() const { return impl_->sample_count; }
TextureFormat Texture::format() const { return impl_->format; }
uint32_t Texture::usage() const { return impl_->usage; }

// Checks the request against the texture's description, then creates a 2D view over a range of its
// mip levels. The handle must not be empty.
TextureView Texture::create_view(const TextureViewDescriptor& d) const {
    auto v = std::make_shared<detail::TextureViewImpl>();
    v->core = impl_->core;
    v->texture = impl_;
    v->label = d.label.empty() ? impl_->label : d.label;
    v->format = d.format.value_or(impl_->format);
    v->base_mip_level = d.base_mip_level;
    // The texture refers to the device state weakly, so if the device state is already gone the
    // error is dropped, but the caller still gets an invalid view. That view has the label and
    // texture but none of the format or level values worked out so far.
    auto fail = [&](ErrorFilter type, const std::string& why) {
        if (auto state = impl_->state.lock())
            state->report(type, fmt::format("Texture view \"{}\" is invalid: {}", v->label, why));
        auto invalid = std::make_shared<detail::TextureViewImpl>();
        invalid->core = impl_->core;
        invalid->texture = impl_;
        invalid->label = v->label;
        return TextureView(invalid);
    };
    if (!impl_->valid) return fail(ErrorFilter::Validation, "its texture is invalid");
    if (d.base_mip_level >= impl_->mip_level_count)
        return fail(ErrorFilter::Validation, fmt::format("mip level {} is not in the texture's {}", d.base_mip_level,
                                                         impl_->mip_level_count));
    if (v->format != impl_->format &&
        std::find(impl_->view_formats.begin(), impl_->view_formats.end(), v->format) == impl_->view_formats.end())
        return fail(ErrorFilter::Validation, fmt::format("format {} is neither texture \"{}\"'s format nor one of its "
                                                         "view formats",
                                                         format_name(v->format), impl_->label));
    // Without a count the view runs to the last level: base 3 of 10 levels gives 7. The check on
    // base_mip_level above keeps the subtraction from going below zero.
    v->mip_level_count = d.mip_level_count.value_or(impl_->mip_level_count - d.base_mip_level);
    if (v->mip_level_count == 0 || d.base_mip_level + v->mip_level_count > impl_->mip_level_count)
        return fail(ErrorFilter::Validation,
                    fmt::format("mip levels {}..{} are not in the texture's {}", d.base_mip_level,
                                d.base_mip_level + v->mip_level_count, impl_->mip_level_count));
    // Each level halves the size, rounding down but never below 1. For an 800×300 texture, level 3
    // is 100×37; at level 9 the shift turns 300 into 0, and max restores it to 1.
    v->width = std::max(1u, impl_->size.width >> d.base_mip_level);
    v->height = std::max(1u, impl_->size.height >> d.base_mip_level);
    auto info = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    info.image = impl_->image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = detail::vulkan_format(v->format);
    // The view's format can decide the aspect because a depth texture has no other view format:
    // Depth32Float is its own linear form and shares it with no other format.
    const bool depth = is_depth(v->format);
    info.subresourceRange = {depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                   : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                             d.base_mip_level, v->mip_level_count, 0, 1};
    const VkResult r = vkCreateImageView(impl_->core->device, &info, nullptr, &v->view);
    if (r != VK_SUCCESS) {
        v->view = VK_NULL_HANDLE;
        return fail(ErrorFilter::OutOfMemory, detail::vk_result_text(r));
    }
    v->valid = true;
    return TextureView(v);
}

bool TextureView::valid() const { return impl_ && impl_->valid; }
const std::string& TextureView::label() const { return impl_->label; }

// Checks the level-of-detail range, notes how the sampler filters and compares, and creates it.
// Bad ranges are reported as validation errors, Vulkan failures as out of memory.
Sampler Device::create_sampler(const SamplerDescriptor& d) const {
    auto s = std::make_shared<detail::SamplerImpl>();
    s->core = state_->core;
    s->label = d.label;
    auto fail = [&](const std::string& why) {
        state_->report(ErrorFilter::Validation, fmt::format("Sampler \"{}\" is invalid: {}", d.label, why));
        auto invalid = std::make_shared<detail::SamplerImpl>();
        invalid->core = state_->core;
        invalid->label = d.label;
        return Sampler(invalid);
    };
    // The comparisons are negated so that NaN is refused too: every comparison with NaN is false,
    // so a plain "less than 0" test would let it through. A range of 4..4 passes, 2..1 does not.
    if (!(d.lod_min_clamp >= 0.0f) || !(d.lod_max_clamp >= d.lod_min_clamp))
        return fail(fmt::format("its level-of-detail clamp {}..{} is not an ordered range from 0", d.lod_min_clamp,
                                d.lod_max_clamp));
    s->comparison = d.compare.has_value();
    // One linear filter among the three is enough to count as filtering, even if the other two are
    // nearest.
    s->filtering = d.mag_filter == FilterMode::Linear || d.min_filter == FilterMode::Linear ||
                   d.mipmap_filter == FilterMode::Linear;
    auto info = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    info.magFilter = filter(d.mag_filter);
    info.minFilter = filter(d.min_filter);
    info.mipmapMode = d.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                            : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address_mode(d.address_mode_u);
    info.addressModeV = address_mode(d.address_mode_v);
    info.addressModeW = address_mode(d.address_mode_w);
    info.minLod = d.lod_min_clamp;
    info.maxLod = d.lod_max_clamp;
    info.compareEnable = d.compare.has_value();
    // Vulkan ignores the operator while compareEnable is false, so the value used without a
    // comparison has no effect.
    info.compareOp = d.compare ? detail::vulkan_compare(*d.compare) : VK_COMPARE_OP_ALWAYS;
    const VkResult r = vkCreateSampler(state_->core->device, &info, nullptr, &s->sampler);
    if (r != VK_SUCCESS) {
        s->sampler = VK_NULL_HANDLE;
        state_->report(ErrorFilter::OutOfMemory, fmt::format("Out of memory: sampler \"{}\": {}", d.label,
                                                             detail::vk_result_text(r)));
        s->valid = false;
        return Sampler(s);
    }
    s->valid = true;
    return Sampler(s);
}

bool Sampler::valid() const { return impl_ && impl_->valid; }

}  // namespace kestrum::gpu
