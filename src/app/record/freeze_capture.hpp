#pragma once
// Freeze capture: the operations the frame runs on the Freeze loop. A capture reduces the
// run's current field of every level into the capture slot of the level's GPU frames and
// copies it into a staging buffer; after the frame's submission the staging buffers are
// mapped, and a later frame copies the mapped words into the ring slot the capture reserved.
// Nothing waits for the GPU. Also the Freeze requests and the stop when memory runs out.
#include <cstdint>
#include <utility>
#include <vector>

#include "amr/model_advance.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;
struct FreezeLoop;

// Staging buffers a level may have at once.
inline constexpr std::uint64_t kFreezeMostStaging = 3;

// Performs and clears the pending Freeze request.
void freeze_apply_action(AppState& app);

// Empties the loop for a new recording; the levels keep their word lists for reuse.
void freeze_empty_loop(FreezeLoop& loop);

// Which of a level's two field buffers holds the run's fields at `step`.
std::uint32_t freeze_field_copy(std::uint64_t step, std::size_t level);

// Whether the run at `step` is due for a capture. Counts the steps since the last check and,
// when due, takes one interval off them (carrying at most one interval).
bool freeze_capture_due(FreezeLoop& loop, std::uint64_t step, bool playing, bool live_view);

// Captures the run's fields at `step` when Freeze recording or a disk recording is on and
// the record interval has passed. The passes and copies go into the encoder.
void freeze_capture_frame(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                          gpu::CommandEncoder& encoder, std::uint64_t step, const ModelViews& run);

// After the frame's submission: asks for the mapping of every capture's staging buffers.
void freeze_request_readbacks(FreezeLoop& loop);

// Polls the device once without waiting and stores the finished captures in their slots;
// (slot, step) of every capture completed now, in completion order.
std::vector<std::pair<std::uint64_t, std::int64_t>> freeze_collect_readbacks(AppState& app,
                                                                             const gpu::Device& device);

// Ends Freeze recording with a message when a slot's memory could not be reserved; a disk
// recording, which then gets no more frames, is marked and shows the same message.
void freeze_memory_stop(AppState& app);

}  // namespace kestrum
