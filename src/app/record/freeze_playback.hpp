#pragma once
// Freeze playback: the stored frames shown as an endless, smooth loop. Each step advances a
// position in frames, turns it into up to four (ring slot, weight) pairs, linear between
// neighbouring frames and cross-faded over the seam where the loop starts again, keeps the
// needed frames in the four playback GPU slots of every level within an upload budget, and
// records the blend and upsample passes that write every level's display field.
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;
struct FreezeLoop;

// Upload bandwidth of playback, bytes per second of wall time.
inline constexpr double kFreezeUploadBytesPerSecond = 1.6e9;

struct FreezeSeam {
    std::uint64_t overlap = 0;  // k: frames cross-faded over the seam
    std::uint64_t period = 0;   // positions run over [0, period)
};

using FreezePair = std::pair<std::uint64_t, double>;  // (ring slot, weight)

// The seam of a loop of n stored frames.
FreezeSeam freeze_seam(std::uint64_t stored);

// The pairs at `position` of a loop of n ≥ 2 frames whose oldest sits in ring slot `start`;
// pairs of weight 0.0001 or less are left out.
std::vector<FreezePair> freeze_playback_pairs(double position, std::uint64_t stored, std::uint64_t start,
                                              std::uint64_t capacity);

// One playback step: `advance` run steps over `dt` seconds. Uploads go through the queue,
// the passes into the encoder.
void freeze_playback_step(FreezeLoop& loop, const gpu::Queue& queue, gpu::CommandEncoder& encoder, double advance,
                          double dt);

// One compute pass: for every level the blend of the loop's uniform's inputs, then its
// upsample into the level's display field.
void freeze_record_blend_passes(const FreezeLoop& loop, gpu::CommandEncoder& encoder);

// Starting playback: nothing drawn yet, position and budget 0, the GPU slots emptied.
void freeze_start_playback(AppState& app);
// Stopping playback; the loop keeps its position until the next start.
void freeze_stop_playback(AppState& app);

// The playback clock of the redraw while Freeze plays: under 32 ms since the last step
// nothing moves; otherwise a step of at most 0.1 s (0 on the first frame after a start).
// True when a step ran.
bool freeze_playback_clock(AppState& app, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                           std::chrono::steady_clock::time_point now);

}  // namespace kestrum
