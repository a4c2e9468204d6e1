#pragma once
// The device's queue: submissions, buffer writes and completion callbacks. Safe to
// use from several threads at once.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "gpu/buffer.hpp"
#include "gpu/command_encoder.hpp"
#include "gpu/texture.hpp"
#include "gpu/types.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct DeviceState;
}

class Queue {
public:
    Queue() = default;
    explicit Queue(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {}

    // Runs the command buffers in order after everything submitted before; returns
    // the index of this submission for Device::poll(Maintain::wait_for(index)).
    SubmissionIndex submit(std::span<const CommandBuffer> command_buffers) const;
    SubmissionIndex submit(std::initializer_list<CommandBuffer> command_buffers) const {
        return submit(std::span<const CommandBuffer>(command_buffers.begin(), command_buffers.size()));
    }
    SubmissionIndex submit(const CommandBuffer& command_buffer) const {
        return submit(std::span<const CommandBuffer>(&command_buffer, 1));
    }
    // Copies `data` now; the GPU sees it before the next submission's commands.
    // Offset and size must be multiples of 4.
    void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const;
    template <class T>
    void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const T> values) const {
        write_buffer(buffer, offset, std::as_bytes(values));
    }
    // Copies `data` (laid out as `layout` says, rows of any pitch) into the texture
    // now; the GPU sees it before the next submission's commands.
    void write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                       const TextureDataLayout& layout, const Extent3d& size) const;
    // Runs `callback` from a Device::poll once all work submitted so far is done.
    void on_submitted_work_done(std::function<void()> callback) const;
    // Nanoseconds per timestamp tick.
    float get_timestamp_period() const;

    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<detail::DeviceState>& state(const detail::Internal&) const { return state_; }

private:
    std::shared_ptr<detail::DeviceState> state_;
};

}  // namespace kestrum::gpu
