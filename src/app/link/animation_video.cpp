/*
 * Spaces an animation's video frames in coarse solver steps and words the matching console line.
 */
#include "app/link/animation_video.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/link/animation_playback.hpp"

namespace kestrum {

double animation_video_frame_steps(double steps_per_position, std::uint64_t positions_per_frame, double fps) {
    // With 10 steps per position, 2 positions per frame and 24 fps this gives 10 · 48 / 30 = 16
    // steps; 1, 1 and 24 give 0.8, which is raised to 2.
    const double steps = steps_per_position * (static_cast<double>(positions_per_frame) * fps) / kAnimationVideoFps;
    return std::max(kMinStepsPerVideoFrame, steps);
}

std::uint64_t animation_first_video_step(std::uint64_t playback_start_step, std::uint64_t current_step) {
    return round_up_to_even(std::max(playback_start_step, current_step));
}

std::string animation_video_line(double frame_steps, double steps_per_position) {
    return fmt::format("Animation: video frame every {:.2f} coarse steps (30 frames/s in the file, {:.1f} steps per frame)\n",
                       frame_steps, steps_per_position);
}

}  // namespace kestrum
