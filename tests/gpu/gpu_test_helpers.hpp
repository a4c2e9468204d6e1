/*
 * Moves 32-bit words between the host and device buffers. Writing goes through the queue, while
 * reading needs a copy into a mappable buffer and a wait, so read_words blocks until the submitted
 * work is done.
 */
#pragma once
// Small helpers shared by the GPU interface tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.hpp"

namespace kestrum::test {

inline gpu::Buffer make_buffer(const gpu::Device& device, uint64_t size, uint32_t usage, const char* label = "test") {
    return device.create_buffer(gpu::BufferDescriptor{label, size, usage});
}

// Copies `source` into a fresh read-back buffer, waits and returns its bytes.
inline std::vector<uint32_t> read_words(const gpu::Device& device, const gpu::Buffer& source) {
    // The source needs COPY_SRC usage, because it is copied here and not mapped itself.
    auto readback = make_buffer(device, source.size(), gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST,
                                "readback");
    auto encoder = device.create_command_encoder();
    encoder.copy_buffer_to_buffer(source, 0, readback, 0, source.size());
    device.queue().submit(encoder.finish());
    bool mapped = false;
    readback.map_async(gpu::MapMode::Read, [&](auto result) { mapped = result.has_value(); });
    // Waiting lets the map callback run, so `mapped` has its final value afterwards.
    EXPECT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
    EXPECT_TRUE(mapped);
    std::vector<uint32_t> words(source.size() / 4);
    // A failed map has already been recorded as a test failure; the caller gets zeros of the right
    // length.
    if (!mapped) return words;
    {
        // The inner block ends the range's lifetime before unmap().
        auto range = readback.get_mapped_range();
        EXPECT_TRUE(range.has_value());
        if (range) std::memcpy(words.data(), range->bytes().data(), words.size() * 4);
    }
    readback.unmap();
    return words;
}

inline void write_words(const gpu::Queue& queue, const gpu::Buffer& buffer, const std::vector<uint32_t>& words,
                        uint64_t offset = 0) {
    queue.write_buffer(buffer, offset, std::span<const uint32_t>(words));
}

}  // namespace kestrum::test
