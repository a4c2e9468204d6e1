#pragma once
// Small GPU operations shared by the solver models, the GPU voxeliser and the Precise
// solver: blocking read-back, staging segments for one large read-back, buffers created
// with contents, and the population storage width of a device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gpu/device.hpp"

namespace kestrum::gpu {

// Every buffer made here is at least 16 bytes and a whole number of 32-bit words.
std::uint64_t padded_buffer_size(std::uint64_t requested);

// A byte range of a buffer; size 0 means "to the end".
struct BufferSlice {
    Buffer buffer;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The map completion was dropped without ever being called.
struct ReadbackLost {
    bool operator==(const ReadbackLost&) const = default;
};

// The work before the mapping did not finish within the read-back's time limit.
struct ReadbackTimedOut {
    bool operator==(const ReadbackTimedOut&) const = default;
};

// Why a blocking read-back failed; callers turn it into text with `message`.
using ReadbackError = std::variant<PollError, BufferMapError, MappedRangeError, ReadbackLost, ReadbackTimedOut>;
std::string message(const ReadbackError& error);

// Maps the slice, waits until the device is idle and the mapping done, and returns a copy
// of exactly the slice's bytes. Blocks: never call it on the window thread.
std::expected<std::vector<std::byte>, ReadbackError> read_buffer_blocking(
    const Device& device, const BufferSlice& slice, std::source_location site = std::source_location::current());

// The same with a time limit on the device wait: work that does not finish within it fails
// the read-back with ReadbackTimedOut.
std::expected<std::vector<std::byte>, ReadbackError> read_buffer_blocking_within(
    const Device& device, const BufferSlice& slice, std::chrono::nanoseconds limit,
    std::source_location site = std::source_location::current());

// One staging buffer of a read-back made of several parts, and where its bytes begin in
// the whole read-back image (the running sum of the requested sizes before it).
struct ReadbackSegment {
    std::uint64_t offset = 0;
    Buffer buffer;
};

std::vector<ReadbackSegment> create_readback_segments(const Device& device, std::string_view label,
                                                      std::span<const std::uint64_t> sizes);

// A buffer of the usage plus COPY_DST with `bytes` written at offset 0 (nothing written
// when empty).
Buffer create_buffer_with_data(const Device& device, const Queue& queue, std::string_view label,
                               std::span<const std::byte> bytes, std::uint32_t usage);

}  // namespace kestrum::gpu
