/*
 * Gives a test a texture to draw into, copies its texels through a mappable buffer into a plain
 * byte vector, and picks single texels out of that vector. The steps build on one another:
 * make_target adds the copy usage that read_texture needs, and texel expects the tight layout that
 * read_texture returns.
 */
#pragma once
// Off-screen render targets and their read-back for the drawing tests.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "gpu/gpu.hpp"

namespace kestrum::test {

inline gpu::Texture make_target(const gpu::Device& device, gpu::TextureFormat format, uint32_t width, uint32_t height,
                                uint32_t samples = 1, uint32_t extra_usage = 0) {
    gpu::TextureDescriptor d;
    d.label = "target";
    d.size = {width, height, 1};
    d.sample_count = samples;
    d.format = format;
    d.usage = gpu::TextureUsage::RENDER_ATTACHMENT | extra_usage |
              (samples == 1 ? gpu::TextureUsage::COPY_SRC : 0u);
    return device.create_texture(d);
}

// The texture's stored bytes, rows packed tightly (4 bytes a texel).
inline std::vector<uint8_t> read_texture(const gpu::Device& device, const gpu::Texture& texture) {
    const uint32_t w = texture.width(), h = texture.height();
    // Rows in the buffer start pitch bytes apart, which may be more than w * 4, so the bytes are
    // copied out row by row.
    const uint32_t pitch = gpu::padded_bytes_per_row(w, texture.format());
    auto buffer = device.create_buffer({"texture readback", uint64_t{pitch} * h,
                                        gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    auto encoder = device.create_command_encoder();
    encoder.copy_texture_to_buffer({texture}, {buffer, {0, pitch, std::nullopt}}, {w, h, 1});
    device.queue().submit(encoder.finish());
    bool mapped = false;
    buffer.map_async(gpu::MapMode::Read, [&](auto result) { mapped = result.has_value(); });
    // Blocks until the mapping has finished, so the callback has set mapped before it is read.
    EXPECT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
    std::vector<uint8_t> out(size_t{w} * h * 4);
    EXPECT_TRUE(mapped);
    // A failed read still returns w * h * 4 zero bytes, so later texel lookups stay in bounds.
    if (!mapped) return out;
    {
        auto range = buffer.get_mapped_range();
        EXPECT_TRUE(range.has_value());
        if (range)
            for (uint32_t y = 0; y < h; ++y)
                std::memcpy(out.data() + size_t{y} * w * 4, range->bytes().data() + size_t{y} * pitch, size_t{w} * 4);
    }
    buffer.unmap();
    return out;
}

inline std::array<int, 4> texel(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y) {
    // With width 10, texel (3, 2) starts at (2 * 10 + 3) * 4 = byte 92.
    const size_t at = (size_t{y} * width + x) * 4;
    return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

}  // namespace kestrum::test
