/*
 * Hands recorded command buffers and buffer writes to the device. Writes are copied into staging
 * memory and gathered in a pending command buffer, while submit checks a whole batch before it
 * takes anything from it. Shared device state is touched under state.mutex, and a buffer's map
 * state under that buffer's own mutex.
 */
#include "gpu/queue.hpp"

#include <fmt/format.h>

#include <cstring>

#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace {

using detail::BufferImpl;
using detail::CommandBufferImpl;

// Gives the first reason why a command buffer cannot be submitted, or none. The null test comes
// first because the later ones read through the pointer. Each used buffer is locked just long
// enough to read its map state.
std::optional<std::string> submission_error(const detail::DeviceState& state, const CommandBufferImpl* cb) {
    if (!cb) return "an empty command buffer handle was submitted";
    if (cb->state.get() != &state) return fmt::format("command buffer \"{}\" belongs to another device", cb->label);
    if (cb->submitted) return fmt::format("command buffer \"{}\" was already submitted", cb->label);
    if (cb->error) return fmt::format("command buffer \"{}\" is invalid: {}", cb->label, *cb->error);
    for (BufferImpl* b : cb->recording.used_buffers) {
        std::lock_guard lock(b->mutex);
        if (b->map_state != detail::MapState::Unmapped)
            return fmt::format("buffer \"{}\" is used by command buffer \"{}\" while it is mapped", b->label,
                               cb->label);
    }
    return std::nullopt;
}

}  // namespace

// The first loop changes nothing, so after a refusal the good command buffers of the batch can
// still be submitted. With three buffers of which the second was already submitted, none runs, and
// the index returned is that of the last earlier submission.
SubmissionIndex Queue::submit(std::span<const CommandBuffer> command_buffers) const {
    auto& state = *state_;
    for (const auto& c : command_buffers) {
        if (auto why = submission_error(state, c.impl({}).get())) {
            // A submission with one bad command buffer runs none of them.
            state.report(ErrorFilter::Validation, fmt::format("Queue submission refused: {}", *why));
            std::lock_guard lock(state.mutex);
            return state.last_submitted;
        }
    }
    std::vector<detail::PooledCommandBuffer> cbs;
    std::vector<std::shared_ptr<void>> keep;
    for (const auto& c : command_buffers) {
        auto& impl = *c.impl({});
        // From here on submission_error refuses this command buffer.
        impl.submitted = true;
        cbs.push_back(impl.cb);
        impl.cb = {};
        // Queries count as written at submission, not at recording, since a command buffer that is
        // never submitted writes none.
        for (auto& w : impl.recording.query_writes) {
            std::lock_guard lock(w.set->mutex);
            w.set->written[w.index] = 1;
        }
        // The first non-empty list is taken over whole; later ones are appended to it.
        if (keep.empty()) {
            keep = std::move(impl.recording.keep_alive);
        } else {
            for (auto& k : impl.recording.keep_alive) keep.push_back(std::move(k));
        }
        impl.recording = {};
    }
    SubmissionIndex index = 0;
    // On a lost device the command buffers go back for reuse, and the objects in `keep` are
    // released on return. The batch still counts as submitted.
    if (state.lost) {
        for (auto& cb : cbs) state.core->recycle_command_buffer(cb);
        std::lock_guard lock(state.mutex);
        return state.last_submitted;
    }
    {
        std::lock_guard lock(state.mutex);
        index = state.submit_locked(std::move(cbs), std::move(keep));
    }
    state.after_submit_unlocked();
    state.retire_finished();
    return index;
}

// Checks the write, copies the data into a staging chunk and records a copy from there to the
// buffer. The caller's data is no longer needed after the return.
void Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const {
    auto& state = *state_;
    const auto& b = buffer.impl({});
    auto fail = [&](const std::string& why) {
        state.report(ErrorFilter::Validation,
                     fmt::format("write_buffer to \"{}\" refused: {}", b ? b->label : std::string(), why));
    };
    if (!b || !b->valid) return fail("the buffer is invalid");
    if (b->core != state.core) return fail("the buffer belongs to another device");
    if (!(b->usage & BufferUsage::COPY_DST)) return fail("the buffer lacks the COPY_DST usage");
    if (offset % 4 != 0 || data.size() % 4 != 0) return fail("offset and size must be multiples of 4");
    // Testing the offset first keeps the subtraction from wrapping. In a 16-byte buffer, 8 bytes
    // at offset 12 are refused because 4 are left.
    if (offset > b->size || data.size() > b->size - offset)
        return fail(fmt::format("{} bytes at offset {} do not fit in {} bytes", data.size(), offset, b->size));
    {
        std::lock_guard lock(b->mutex);
        if (b->map_state != detail::MapState::Unmapped) return fail("the buffer is mapped");
    }
    // This comes after the checks, so a bad empty write is still reported.
    if (data.empty() || state.lost) return;
    bool out_of_memory = false;
    {
        std::lock_guard lock(state.mutex);
        auto room = state.staging_locked(data.size());
        VkCommandBuffer cb = room ? state.pending_writes_locked() : VK_NULL_HANDLE;
        // Either missing piece ends the write; the flag carries the failure out of the lock, and
        // it is reported below.
        if (!room || cb == VK_NULL_HANDLE) {
            out_of_memory = true;
        } else {
            auto [chunk, at] = *room;
            std::memcpy(chunk->data + at, data.data(), data.size());
            VkBufferCopy region{at, offset, data.size()};
            vkCmdCopyBuffer(cb, chunk->buffer, b->buffer, 1, &region);
            state.pending_barrier_needed = true;
            // The copy runs later, so the buffer must outlive the caller's handle.
            state.pending_keep_alive.push_back(b);
        }
    }
    if (out_of_memory)
        state.report(ErrorFilter::OutOfMemory,
                     fmt::format("Out of memory: no staging memory for a write of {} bytes", data.size()));
}

void Queue::on_submitted_work_done(std::function<void()> callback) const {
    auto& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        // Writes not yet submitted go out first, so that last_submitted, read under the same lock,
        // covers them and the callback waits for them too.
        if (state.pending_writes) state.submit_locked({}, {});
        state.work_done.push_back(detail::WorkDone{state.last_submitted, std::move(callback)});
    }
    state.after_submit_unlocked();
}

float Queue::get_timestamp_period() const { return state_->core->adapter->properties.limits.timestampPeriod; }

}  // namespace kestrum::gpu
