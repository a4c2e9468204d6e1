#pragma once
// The spacing of an animation's video frames on simulation time: the file plays at 30 frames
// per second, so a video frame is taken every so many coarse steps that the animation keeps
// its own speed in the file.
#include <cstdint>
#include <string>

namespace kestrum {

inline constexpr double kAnimationVideoFps = 30.0;
// Fewer steps between video frames would only repeat the same flow picture.
inline constexpr double kMinStepsPerVideoFrame = 2.0;

// Coarse steps per video frame: steps per position × positions per Blender frame × the
// animation's frame rate ÷ 30, at least 2.
double animation_video_frame_steps(double steps_per_position, std::uint64_t positions_per_frame, double fps);

// The step of the first video frame: playback's start or the recorder's current step,
// whichever is later, rounded up to even.
std::uint64_t animation_first_video_step(std::uint64_t playback_start_step, std::uint64_t current_step);

// The console line of the video set-up.
std::string animation_video_line(double frame_steps, double steps_per_position);

}  // namespace kestrum
