/*
 * Reads GPU buffers back to the CPU and creates buffers that start with given contents. Both
 * blocking reads run through read_slice and differ in the wait function they pass: it maps the
 * slice, waits for the device, collects the map result through a future, copies the bytes and
 * unmaps. The buffer helpers round sizes up to whole words, because queue writes accept nothing
 * else.
 */
#include "gpu/readback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

#include "gpu/bounded_wait.hpp"

namespace kestrum::gpu {
namespace {

using MapResult = std::expected<void, BufferMapError>;

// Shared by message() and the line that read_slice prints.
constexpr const char* lost_completion_text = "receiving on a closed channel";

// Waits for the map completion. A completion that is dropped without being called breaks
// its promise, which is how a lost read-back shows.
std::expected<MapResult, ReadbackLost> receive_map_result(std::future<MapResult>& result) {
    // get() throws future_error when the promise was destroyed without a value.
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::unexpected(ReadbackLost{});
    }
}

}  // namespace

// Rounds up to a multiple of 4 with a floor of 16: 0 and 10 give 16, and 18 gives 20.
std::uint64_t padded_buffer_size(std::uint64_t requested) {
    return std::max<std::uint64_t>(16, (requested + 3) / 4 * 4);
}

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it has a text here.
std::string message(const ReadbackError& error) {
    struct Text {
        std::string operator()(PollError e) const { return std::string(gpu::message(e)); }
        std::string operator()(BufferMapError e) const { return std::string(gpu::message(e)); }
        std::string operator()(MappedRangeError e) const { return std::string(gpu::message(e)); }
        std::string operator()(ReadbackLost) const { return lost_completion_text; }
        std::string operator()(ReadbackTimedOut) const { return "the GPU did not finish the read-back in time"; }
    };
    return std::visit(Text{}, error);
}

namespace {

// The wait gives the error that ends the read-back, none once the work is done.
using DeviceWait = std::optional<ReadbackError> (*)(const Device&, std::chrono::nanoseconds);

// Ignores the duration, which is there so that both waits fit DeviceWait.
std::optional<ReadbackError> wait_without_limit(const Device& device, std::chrono::nanoseconds) {
    if (auto polled = device.poll(Maintain::wait()); !polled) return polled.error();
    return std::nullopt;
}

std::optional<ReadbackError> wait_with_limit(const Device& device, std::chrono::nanoseconds limit) {
    switch (wait_within(device, limit)) {
    case BoundedWait::Done: return std::nullopt;
    case BoundedWait::TimedOut: return ReadbackTimedOut{};
    case BoundedWait::DeviceLost: return PollError::DeviceLost;
    }
    // Reached just for a value outside the enumerators; it ends the read-back as a lost device
    // would.
    return PollError::DeviceLost;
}

// Failures come back in the order of the steps: the wait, a dropped completion, a refused mapping,
// then the mapped range. Bytes are returned after all four have passed.
std::expected<std::vector<std::byte>, ReadbackError> read_slice(const Device& device, const BufferSlice& slice,
                                                                DeviceWait wait, std::chrono::nanoseconds limit,
                                                                std::source_location site) {
    // A promise cannot be copied, so the completion holds it through a shared pointer.
    auto promise = std::make_shared<std::promise<MapResult>>();
    std::future<MapResult> result = promise->get_future();
    slice.buffer.map_async(MapMode::Read, slice.offset, slice.size,
                           [promise](MapResult mapped) { promise->set_value(mapped); });
    // With a second owner left here, a dropped completion would not break the promise and get()
    // would block forever.
    promise.reset();  // from here on only the completion keeps the promise alive

    if (auto failed = wait(device, limit)) return std::unexpected(*failed);

    auto received = receive_map_result(result);
    if (!received) {
        fmt::print("GPU readback lost ({}) in {}:{}\n", lost_completion_text, site.file_name(), site.line());
        return std::unexpected(received.error());
    }
    if (!*received) return std::unexpected(received->error());

    std::vector<std::byte> bytes;
    {
        auto view = slice.buffer.get_mapped_range(slice.offset, slice.size);
        if (!view) {
            slice.buffer.unmap();  // our own mapping; leaving it would refuse every later read
            return std::unexpected(view.error());
        }
        // The bytes are copied because the mapped memory is gone after unmap().
        bytes.assign(view->bytes().begin(), view->bytes().end());
    }  // the view must be gone before the buffer is unmapped
    slice.buffer.unmap();
    return bytes;
}

}  // namespace

std::expected<std::vector<std::byte>, ReadbackError> read_buffer_blocking(const Device& device,
                                                                          const BufferSlice& slice,
                                                                          std::source_location site) {
    return read_slice(device, slice, wait_without_limit, {}, site);
}

std::expected<std::vector<std::byte>, ReadbackError> read_buffer_blocking_within(const Device& device,
                                                                                 const BufferSlice& slice,
                                                                                 std::chrono::nanoseconds limit,
                                                                                 std::source_location site) {
    return read_slice(device, slice, wait_with_limit, limit, site);
}

// Offsets add up the requested sizes, not the padded ones. Sizes 10 and 6 give offsets 0 and 10,
// though each buffer has 16 bytes; whoever joins the parts must leave out the padding.
std::vector<ReadbackSegment> create_readback_segments(const Device& device, std::string_view label,
                                                      std::span<const std::uint64_t> sizes) {
    std::vector<ReadbackSegment> segments;
    segments.reserve(sizes.size());
    std::uint64_t offset = 0;
    for (std::uint64_t size : sizes) {
        Buffer buffer = device.create_buffer(
            {std::string(label), padded_buffer_size(size), BufferUsage::MAP_READ | BufferUsage::COPY_DST});
        segments.push_back({offset, std::move(buffer)});
        offset += size;
    }
    return segments;
}

// COPY_DST is added because Queue::write_buffer refuses a buffer without it. For 10 bytes the
// buffer has 16 and 12 are written, the last two of them zero. The padded write fits, since the
// buffer size is rounded up in the same way.
Buffer create_buffer_with_data(const Device& device, const Queue& queue, std::string_view label,
                               std::span<const std::byte> bytes, std::uint32_t usage) {
    const std::uint64_t size = padded_buffer_size(bytes.size());
    Buffer buffer = device.create_buffer({std::string(label), size, usage | BufferUsage::COPY_DST});
    if (bytes.empty()) return buffer;
    if (bytes.size() % 4 == 0) {
        queue.write_buffer(buffer, 0, bytes);
    } else {
        // Queue writes move whole words; the tail word is padded with zeros.
        std::vector<std::byte> padded(bytes.begin(), bytes.end());
        padded.resize((bytes.size() + 3) / 4 * 4, std::byte{0});
        queue.write_buffer(buffer, 0, std::span<const std::byte>(padded));
    }
    return buffer;
}

}  // namespace kestrum::gpu
