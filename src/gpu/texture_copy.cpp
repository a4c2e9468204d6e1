// Copies between textures and buffers, in an encoder and through the queue.
#include <fmt/format.h>

#include <cstring>

#include "gpu/command_encoder.hpp"
#include "gpu/queue.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace {

using detail::EncoderImpl;
using detail::TextureImpl;

enum class Side { Source, Destination };

// Gives the text of the first rule broken, or nullopt when the texture can take part in the copy.
// The null check has to come first, since the later checks read through `impl`.
std::optional<std::string> texture_side_error(const std::shared_ptr<detail::DeviceCore>& core,
                                              const ImageCopyTexture& t, const Extent3d& size, Side side) {
    const auto& impl = t.texture.impl();
    if (!impl || !impl->valid) return fmt::format("texture \"{}\" is invalid", impl ? impl->label : std::string());
    // Compares cores, not VkDevices: a device made by open_second_device has a core of its own, so
    // a texture of the first device is refused here although both share one VkDevice.
    if (impl->core != core) return fmt::format("texture \"{}\" belongs to another device", impl->label);
    const bool source = side == Side::Source;
    if (!(impl->usage & (source ? TextureUsage::COPY_SRC : TextureUsage::COPY_DST)))
        return fmt::format("texture \"{}\" lacks the {} usage", impl->label, source ? "COPY_SRC" : "COPY_DST");
    if (impl->sample_count != 1) return fmt::format("texture \"{}\" is multisampled and cannot be copied", impl->label);
    if (t.mip_level >= impl->mip_level_count)
        return fmt::format("mip level {} is not in texture \"{}\"", t.mip_level, impl->label);
    // The size halves with each level but stays at least 1: a 1000×4 texture at level 3 is 125×1,
    // since 4 >> 3 is 0. The level check above must come first because it bounds the shift.
    const uint32_t w = std::max(1u, impl->size.width >> t.mip_level);
    const uint32_t h = std::max(1u, impl->size.height >> t.mip_level);
    if (size.depth_or_array_layers != 1 || t.origin.z != 0) return "a copy of a 2D texture covers one layer";
    // The sums are 64-bit because an origin of 4294967295 plus a width of 2 would wrap to 1 in 32
    // bits and pass.
    if (uint64_t{t.origin.x} + size.width > w || uint64_t{t.origin.y} + size.height > h)
        return fmt::format("the copy box ({}, {}) + {}×{} leaves mip level {} ({}×{}) of texture \"{}\"", t.origin.x,
                           t.origin.y, size.width, size.height, t.mip_level, w, h, impl->label);
    if (is_depth(impl->format)) {
        if (!source) return fmt::format("depth texture \"{}\" cannot be a copy destination", impl->label);
        // A level is at least 1×1, so this also turns down an empty copy of a depth texture.
        if (t.origin.x || t.origin.y || size.width != w || size.height != h)
            return fmt::format("a copy of depth texture \"{}\" must cover the whole mip level", impl->label);
    }
    return std::nullopt;
}

// The layout of a texture's data in a buffer of `buffer_size` bytes.
std::optional<std::string> data_layout_error(const TextureDataLayout& layout, TextureFormat format,
                                             const Extent3d& size, uint64_t buffer_size, bool aligned_rows) {
    const uint64_t row = uint64_t{size.width} * bytes_per_texel(format);
    // The pitch may be left out only when there is at most one row. At 4 bytes per texel, 100
    // texels make a row of 400 bytes: a pitch of 256 is too small, 400 will do for write_texture,
    // and an encoder copy needs 512.
    if (layout.bytes_per_row) {
        if (aligned_rows && *layout.bytes_per_row % COPY_BYTES_PER_ROW_ALIGNMENT != 0)
            return fmt::format("bytes per row {} is not a multiple of {}", *layout.bytes_per_row,
                               COPY_BYTES_PER_ROW_ALIGNMENT);
        if (*layout.bytes_per_row < row)
            return fmt::format("bytes per row {} is less than a row of {} bytes", *layout.bytes_per_row, row);
    } else if (size.height > 1) {
        return "a copy of more than one row needs bytes per row";
    }
    if (layout.rows_per_image && *layout.rows_per_image < size.height)
        return fmt::format("rows per image {} is less than the copy's {} rows", *layout.rows_per_image, size.height);
    if (layout.offset % bytes_per_texel(format) != 0)
        return fmt::format("the buffer offset {} is not a multiple of the texel size", layout.offset);
    // The last row counts only its own texels, not its padding: 3 rows of 400 bytes at a pitch of
    // 512 need 512 * 2 + 400 = 1424 bytes, not 1536. Without a pitch the height is at most 1, so
    // the 0 used in its place adds nothing.
    const uint64_t needed =
        size.height == 0 || size.width == 0 ? 0 : uint64_t{layout.bytes_per_row.value_or(0)} * (size.height - 1) + row;
    // The first test keeps the subtraction from wrapping below 0. It also refuses an offset past
    // the end when the copy is empty.
    if (layout.offset > buffer_size || needed > buffer_size - layout.offset)
        return fmt::format("the copy needs {} bytes from offset {}, more than the buffer's {}", needed, layout.offset,
                           buffer_size);
    return std::nullopt;
}

// Checks handle, device and usage only. Whether the data fit is left to data_layout_error, which
// needs the texture's format and so runs after both sides have passed.
std::optional<std::string> buffer_side_error(const std::shared_ptr<detail::DeviceCore>& core, const ImageCopyBuffer& b,
                                             Side side) {
    const auto& impl = b.buffer.impl();
    if (!impl || !impl->valid) return fmt::format("buffer \"{}\" is invalid", impl ? impl->label : std::string());
    if (impl->core != core) return fmt::format("buffer \"{}\" belongs to another device", impl->label);
    const bool source = side == Side::Source;
    if (!(impl->usage & (source ? BufferUsage::COPY_SRC : BufferUsage::COPY_DST)))
        return fmt::format("buffer \"{}\" lacks the {} usage", impl->label, source ? "COPY_SRC" : "COPY_DST");
    return std::nullopt;
}

VkBufferImageCopy region(const ImageCopyTexture& t, const TextureDataLayout& layout, const Extent3d& size) {
    const auto& impl = *t.texture.impl();
    VkBufferImageCopy r{};
    r.bufferOffset = layout.offset;
    // Vulkan counts the row length in texels and reads 0 as tightly packed: 512 bytes at 4 bytes
    // per texel become 128. The division is exact because encoder copies align the pitch to 256
    // bytes and write_texture passes its packed row.
    r.bufferRowLength = layout.bytes_per_row ? *layout.bytes_per_row / bytes_per_texel(impl.format) : 0;
    r.bufferImageHeight = layout.rows_per_image.value_or(0);
    r.imageSubresource = {is_depth(impl.format) ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                                : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                          t.mip_level, 0, 1};
    r.imageOffset = {static_cast<int32_t>(t.origin.x), static_cast<int32_t>(t.origin.y), 0};
    r.imageExtent = {size.width, size.height, 1};
    return r;
}

// Tells whether a copy can be recorded now; a null command buffer gives false without a message
// from here. An error already set on the encoder is not looked at, so such a copy is still
// validated and stops just before recording.
bool open_for_copy(EncoderImpl& e) {
    if (e.finished) {
        e.state->report(ErrorFilter::Validation, fmt::format("Command encoder \"{}\" is used after finish()", e.label));
        return false;
    }
    if (e.pass || e.render) {
        e.fail("a texture copy came while a pass was open");
        return false;
    }
    return e.cb.buffer != VK_NULL_HANDLE;
}

}  // namespace

void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                            const Extent3d& size) {
    auto& e = *impl_;
    if (!open_for_copy(e)) return;
    auto fail = [&](const std::string& why) { e.fail(fmt::format("copy_texture_to_buffer: {}", why)); };
    if (auto why = texture_side_error(e.core, source, size, Side::Source)) return fail(*why);
    if (auto why = buffer_side_error(e.core, destination, Side::Destination)) return fail(*why);
    const auto& t = source.texture.impl();
    const auto& b = destination.buffer.impl();
    if (auto why = data_layout_error(destination.layout, t->format, size, b->size, true)) return fail(*why);
    e.keep(t);
    e.use_buffer(b);
    // An empty copy has been checked and its resources registered by now, but it must not reach
    // Vulkan, which requires a nonzero extent. An encoder in error records nothing either.
    if (size.width == 0 || size.height == 0 || e.error) return;
    // Has to precede the copy, so that the copy is ordered after earlier writes; the flag set
    // below asks the same for whatever is recorded next.
    e.barrier_if_needed();
    const auto r = region(source, destination.layout, size);
    vkCmdCopyImageToBuffer(e.cb.buffer, t->image, VK_IMAGE_LAYOUT_GENERAL, b->buffer, 1, &r);
    e.barrier_needed = true;
}

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                            const Extent3d& size) {
    auto& e = *impl_;
    if (!open_for_copy(e)) return;
    auto fail = [&](const std::string& why) { e.fail(fmt::format("copy_buffer_to_texture: {}", why)); };
    if (auto why = buffer_side_error(e.core, source, Side::Source)) return fail(*why);
    if (auto why = texture_side_error(e.core, destination, size, Side::Destination)) return fail(*why);
    const auto& t = destination.texture.impl();
    const auto& b = source.buffer.impl();
    if (auto why = data_layout_error(source.layout, t->format, size, b->size, true)) return fail(*why);
    e.keep(t);
    e.use_buffer(b);
    if (size.width == 0 || size.height == 0 || e.error) return;
    e.barrier_if_needed();
    const auto r = region(destination, source.layout, size);
    vkCmdCopyBufferToImage(e.cb.buffer, b->buffer, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    e.barrier_needed = true;
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination,
                                             const Extent3d& size) {
    auto& e = *impl_;
    if (!open_for_copy(e)) return;
    auto fail = [&](const std::string& why) { e.fail(fmt::format("copy_texture_to_texture: {}", why)); };
    if (auto why = texture_side_error(e.core, source, size, Side::Source)) return fail(*why);
    if (auto why = texture_side_error(e.core, destination, size, Side::Destination)) return fail(*why);
    const auto& s = source.texture.impl();
    const auto& d = destination.texture.impl();
    // Texels are copied as raw bytes, so formats that differ only in sRGB encoding may be mixed:
    // Rgba8UnormSrgb to Rgba8Unorm passes, Rgba8Unorm to Bgra8Unorm does not.
    if (linear_form(s->format) != linear_form(d->format))
        return fail(fmt::format("formats {} and {} differ", format_name(s->format), format_name(d->format)));
    if (s == d && source.mip_level == destination.mip_level)
        return fail(fmt::format("mip level {} of texture \"{}\" is copied onto itself", source.mip_level, s->label));
    e.keep(s);
    e.keep(d);
    if (size.width == 0 || size.height == 0 || e.error) return;
    e.barrier_if_needed();
    VkImageCopy r{};
    // The colour aspect fits both sides: a depth destination was refused above, and a depth source
    // cannot match a colour format.
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, source.mip_level, 0, 1};
    r.srcOffset = {static_cast<int32_t>(source.origin.x), static_cast<int32_t>(source.origin.y), 0};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, destination.mip_level, 0, 1};
    r.dstOffset = {static_cast<int32_t>(destination.origin.x), static_cast<int32_t>(destination.origin.y), 0};
    r.extent = {size.width, size.height, 1};
    vkCmdCopyImage(e.cb.buffer, s->image, VK_IMAGE_LAYOUT_GENERAL, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    e.barrier_needed = true;
}

// Copies the bytes into staging memory and records the upload in the state's pending command
// buffer, so the caller may release `data` on return.
void Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                          const TextureDataLayout& layout, const Extent3d& size) const {
    auto& state = *state_;
    auto fail = [&](const std::string& why) {
        const auto& t = destination.texture.impl();
        state.report(ErrorFilter::Validation,
                     fmt::format("write_texture to \"{}\" refused: {}", t ? t->label : std::string(), why));
    };
    if (auto why = texture_side_error(state.core, destination, size, Side::Destination)) return fail(*why);
    const auto& t = destination.texture.impl();
    if (auto why = data_layout_error(layout, t->format, size, data.size(), false)) return fail(*why);
    if (size.width == 0 || size.height == 0 || state.lost) return;
    // The rows go into staging memory packed tightly, whatever the caller's pitch.
    const uint64_t row = uint64_t{size.width} * bytes_per_texel(t->format);
    // Without a pitch there is only one row, so the fallback is multiplied by y = 0 alone.
    const uint64_t pitch = layout.bytes_per_row.value_or(static_cast<uint32_t>(row));
    // Only noted while the lock is held; the report is made after the mutex is released.
    bool out_of_memory = false;
    {
        std::lock_guard lock(state.mutex);
        auto room = state.staging_locked(row * size.height);
        VkCommandBuffer cb = room ? state.pending_writes_locked() : VK_NULL_HANDLE;
        if (!room || cb == VK_NULL_HANDLE) {
            out_of_memory = true;
        } else {
            auto [chunk, at] = *room;
            // With 12-byte rows, a pitch of 16 and an offset of 4, row 2 is read at 4 + 32 = 36
            // and written at `at` + 24, which drops the padding.
            for (uint32_t y = 0; y < size.height; ++y)
                std::memcpy(chunk->data + at + y * row, data.data() + layout.offset + y * pitch, row);
            const auto r = region(destination, TextureDataLayout{at, static_cast<uint32_t>(row), std::nullopt}, size);
            vkCmdCopyBufferToImage(cb, chunk->buffer, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
            state.pending_barrier_needed = true;
            // The recorded command only refers to the image, so the texture must outlive this call
            // even if the caller drops its handle.
            state.pending_keep_alive.push_back(t);
        }
    }
    if (out_of_memory)
        state.report(ErrorFilter::OutOfMemory,
                     fmt::format("Out of memory: no staging memory for a texture write of {} bytes", row * size.height));
}

}  // namespace kestrum::gpu
