#pragma once
// Worker threads that pose the coming positions of an animation before they are due: one
// builds the complete geometry of the position handed over next, others pose positions
// further ahead at which a heavy object moves, so that the solver side can build their
// geometry in the background. The window thread collects the due position with take_frame,
// or computes it itself when no worker of that position is there.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/link/animation_job.hpp"

namespace kestrum {

inline constexpr std::string_view kWorkerStartFailed = "Animation: could not start a worker thread";

// Starts the worker of position p in the job's slot; a worker already there is left to end on
// its own. Nothing starts at or past the last position or under KESTRUM_NO_AHEAD. The error
// (kWorkerStartFailed) means the system gave no thread; the job cannot go on then.
std::expected<void, std::string> spawn_animation_build_ahead(AnimationJob& job, std::uint64_t position,
                                                             FrameSettings frame);

// The geometry of position p: the slot's worker result when the worker was working on p
// (waited for), else computed here; the slot is empty afterwards.
FrameGeometry take_frame(AnimationJob& job, std::uint64_t position, FrameSettings frame);

// Starts workers for the changing positions ahead of `from`, up to the look-ahead end, while
// the job's prefetch entries and the solver side's positions pending ahead stay below
// prefetch_count() + 2. Error as spawn_animation_build_ahead.
std::expected<void, std::string> spawn_animation_prefetch(AnimationJob& job, std::uint64_t from,
                                                          const FrameSettings& frame);

// Whether some heavy object's pose at position q differs from q - 1 (or its matrices ended
// at q - 1).
bool heavy_pose_changes(const AnimationJob& job, std::uint64_t q);

// The worker bodies.
FrameGeometry animation_build_ahead_worker(std::shared_ptr<const TriangleMesh> base,
                                           std::vector<MovingObject> moving_objects, std::uint64_t position,
                                           FrameSettings frame);
PreparedPosition animation_prefetch_worker(std::shared_ptr<const TriangleMesh> base,
                                           std::vector<MovingObject> moving_objects, std::uint64_t position,
                                           FrameSettings frame);

}  // namespace kestrum
