#pragma once
// Completion callbacks of the window thread's asynchronous read-backs. The GPU interface
// calls a callback once, later, from whichever thread polls the device; it only stores the
// outcome in a shared record that the owner reads, then lets go of its references. The
// records are reference counted: the last holder frees them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "gpu/gpu.hpp"

namespace kestrum {

// One state byte written by a callback and read by its owner.
using CompletionSlot = std::shared_ptr<std::atomic<std::uint8_t>>;
// The number of buffers of a group still outstanding.
using GroupCounter = std::shared_ptr<std::atomic<std::uint8_t>>;

CompletionSlot make_completion_slot(std::uint8_t value = 0);
GroupCounter make_group_counter(std::uint8_t outstanding);

// States of the Cp histogram's read-back.
inline constexpr std::uint8_t kCpIdle = 0;
inline constexpr std::uint8_t kCpCopyRecorded = 1;
inline constexpr std::uint8_t kCpMapRequested = 2;
inline constexpr std::uint8_t kCpMapped = 3;

// States of a group slot and of a video frame slot.
inline constexpr std::uint8_t kGroupPending = 0;
inline constexpr std::uint8_t kGroupReady = 1;
inline constexpr std::uint8_t kGroupFailed = 2;
inline constexpr std::uint8_t kFrameReady = 1;
inline constexpr std::uint8_t kFrameFailed = 2;

// The Cp histogram: mapped on success, back to idle on failure.
gpu::MapCallback cp_histogram_completion(CompletionSlot slot);

// One buffer of a group: a failure marks the group failed; the success that brings the
// counter to zero marks it ready, unless it has already failed.
gpu::MapCallback grouped_completion(CompletionSlot slot, GroupCounter counter);

// A video frame: ready on success, failed on failure.
gpu::MapCallback video_frame_completion(CompletionSlot slot);

}  // namespace kestrum
