#pragma once
// The arithmetic that turns an animation's Blender frames into positions on the run's coarse
// time step: the step's duration, how finely a frame is cut so that no moving part jumps much
// more than half a finest cell, how many still frames let the wind rise from rest first, the
// even step at which playback starts and how many positions a request may pass over while
// building one takes longer than running it. The pure functions take the running flow's
// values; the playback steps below apply them to the job on the window thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "app/link/animation_job.hpp"

namespace kestrum {

struct AppState;

// The most positions a Blender frame is cut into, and the most still frames put in front of
// an animation that starts from rest (a ramp of very short frames must not blow up memory).
inline constexpr std::uint64_t kMaxPositionsPerFrame = 64;
inline constexpr std::uint64_t kMaxRestFrames = 10000;

// Seconds of flow time in one coarse step: the lattice inflow speed times the cell size over
// the physical wind speed. An error text when the result is not a positive finite number.
std::expected<double, std::string> coarse_step_seconds(double lattice_speed, double coarse_cell_mm,
                                                       double speed_kmh);

// The finest cell in metres for a run with `level_count` refinement levels (at least one;
// the halving stops after 16 levels).
double finest_cell_metres(double coarse_cell_mm, std::uint64_t level_count);

struct FrameSubdivision {
    std::uint64_t half_cells = 0;   // half finest cells in the largest step between frames
    std::uint64_t step_spans = 0;   // whole 32-step spans in one Blender frame, at least 1
    std::uint64_t positions = 1;    // positions per Blender frame, 1..64
};

// How many positions one Blender frame becomes: enough that the largest step stays within
// half a finest cell, but never more than the frame's 32-step spans nor 64. No movement
// (a largest step of 0) keeps one position per frame.
FrameSubdivision subdivide_frame(double largest_step_m, double finest_cell_m, double steps_per_frame);

struct RestFrames {
    std::uint64_t needed = 0;  // frames the ramp lasts
    std::uint64_t added = 0;   // the frames put in front, at most kMaxRestFrames
};

// The copies of the first pose that cover what remains of the inflow ramp: ⌈(ramp − current)
// ÷ steps per frame⌉, none once the ramp is over or without a positive frame length.
RestFrames rest_frames_before_motion(std::uint64_t ramp_steps, std::uint64_t current_step, double steps_per_frame);

// The console lines of the start of playback: the still frames of a start from rest, the
// cut of each Blender frame (largest step and finest cell in metres, printed in millimetres)
// and the start with the steps of one position and the coarse step's duration.
std::string rest_frames_line(std::uint64_t ramp_steps, std::uint64_t frames_added);
std::string subdivision_line(std::uint64_t positions_per_frame, double largest_step_m, double finest_cell_m);
std::string playback_start_line(std::uint64_t current_step, double steps_per_position, double step_seconds);

// The step of position 0: the current step plus the steps in flight, rounded up to even.
std::uint64_t playback_start_step(std::uint64_t current_step, std::uint64_t steps_in_flight);

// `step` rounded up to even (the largest even step at the top of the range).
std::uint64_t round_up_to_even(std::uint64_t step);

// Positions a request moves on by: ⌈1.1 × build ÷ position⌉ so that building keeps 10 % ahead
// of the solver, at least 1 and never more than the positions of one Blender frame.
std::uint64_t position_stride(double build_seconds, double position_seconds, std::uint64_t positions_per_frame);

// The console line shown when the stride changes.
std::string stride_line(double build_seconds, double position_seconds, std::uint64_t stride);

// The position to request next: `stride` on from `next_position`, never past the last one.
std::uint64_t position_to_request(std::uint64_t next_position, std::uint64_t stride, std::uint64_t position_count);

// The Blender frames of the job's positions (P − 1) ÷ n + 1, and the Blender frame number of
// a position, `frame_start` + position ÷ n.
std::uint64_t animation_frame_count(const AnimationJob& job);
std::int64_t blender_frame_of(const AnimationJob& job, std::uint64_t position);

// Whether one of the listed moving objects has a matrix after `position` that differs from
// its matrix there (a NaN always differs); objects without a later matrix stand. The indices
// come from the same objects; one beyond them is a fault.
bool any_object_moves_after(std::span<const std::uint64_t> objects, std::span<const MovingObject> moving_objects,
                            std::uint64_t position);

// Whether every moving object has the same matrix at `a` as at `b`; an object without a
// matrix at either stands, one with a matrix at only one of them moved.
bool same_pose_at(std::span<const MovingObject> moving_objects, std::uint64_t a, std::uint64_t b);

// Turns the job's Blender frames into positions on the run's time step, prints the cut and
// the start, and makes the job play from the next even step. An error text when the job must
// fail (the step's duration is unknown); the job is unchanged then.
std::optional<std::string> start_animation_playback(AppState& app, AnimationJob& job);

// One step of a playing job on which nothing is awaited: the next position requested for its
// due step (by matrices, else by the full model route), skipped when nothing moved, or, once
// every position is done and the run has passed the last one's step, the finish. An error
// text when the job must fail.
std::optional<std::string> step_animation_playback(AppState& app, AnimationJob& job);

}  // namespace kestrum
